#include "agent/apps/converge_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/apps/endpoint_store.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "tests/support/eventually.h"
#include "tests/support/io_thread.h"
#include "tests/support/log_recorder.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::eventually_blocking;

// The loop's apps as a script: each pass takes the next scripted outcome (done with nothing
// started when the script is empty) and every call is recorded in order.
class ScriptedApps final : public ConvergeApps {
 public:
  asio::awaitable<PassOutcome> run_pass(NodeSummary summary,
                                        rt::CancellationToken stop) override {
    if (until_stopped_) {
      // A pass that waits on something only the stop ends (a server that never answers).
      {
        std::lock_guard lock(mu_);
        calls_.push_back("pass " + std::to_string(summary.version) + " waits");
        ++passes_;
      }
      co_await stop.cancelled();
      co_return PassOutcome::stopped();
    }
    PassOutcome outcome = PassOutcome::done({});
    {
      std::unique_lock lock(mu_);
      calls_.push_back("pass " + std::to_string(summary.version));
      ++passes_;
      changed_.notify_all();
      // A held pass blocks its (only) io thread until the test lets it go: nothing else of
      // the loop can run meanwhile, which is what the loop's own task would see.
      changed_.wait(lock, [this] { return !hold_; });
      if (!script_.empty()) {
        outcome = std::move(script_.front());
        script_.pop_front();
      }
    }
    co_return outcome;
  }
  asio::awaitable<void> reap_exited() override {
    std::lock_guard lock(mu_);
    ++reaps_;
    co_return;
  }
  asio::awaitable<void> stop_all() override {
    std::lock_guard lock(mu_);
    calls_.push_back("stop");
    co_return;
  }

  void script(PassOutcome outcome) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(outcome));
  }
  void wait_until_stopped() {
    std::lock_guard lock(mu_);
    until_stopped_ = true;
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    changed_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int passes() const {
    std::lock_guard lock(mu_);
    return passes_;
  }
  int reaps() const {
    std::lock_guard lock(mu_);
    return reaps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::deque<PassOutcome> script_;
  int passes_ = 0;
  int reaps_ = 0;
  bool hold_ = false;
  bool until_stopped_ = false;
};

NodeSummary summary(std::uint64_t version) {
  NodeSummary s;
  s.version = version;
  return s;
}

class ConvergeLoop : public ::testing::Test {
 protected:
  void start(ConvergeTimings timings = {.sweep_interval = 5ms,
                                        .retry_base = 20ms,
                                        .retry_max = 200ms}) {
    auto [sender, receiver] = rt::watch_channel<std::optional<NodeSummary>>(std::nullopt);
    sender_.emplace(std::move(sender));
    NodeServices node;
    node.endpoint_store = endpoints_;
    node.certificates_issued = issued_;
    ConvergeInputs inputs{
        .summaries = std::move(receiver),
        .node = std::move(node),
        .converge = token_,
        .make_apps = [this](const NodeServices&) -> std::shared_ptr<ConvergeApps> { return apps_; },
        .timings = timings,
    };
    task_ = rt::spawn(io_.io().get_executor(), converge_loop(std::move(inputs)));
  }

  void publish(std::uint64_t version) { sender_->send(summary(version)); }
  bool ended() { return task_.is_finished(); }
  bool passes_reach(int n) {
    return eventually_blocking([&] { return apps_->passes() >= n; });
  }
  // Lets the loop go round a few times (its sweep ticks every 5 ms).
  void let_it_idle() {
    const int reaps = apps_->reaps();
    ASSERT_TRUE(eventually_blocking([&] { return apps_->reaps() >= reaps + 5; }));
  }

  test::LogRecorder logs_{"qel_agent::apps::converge=debug"};
  std::shared_ptr<ScriptedApps> apps_ = std::make_shared<ScriptedApps>();
  std::shared_ptr<EndpointStore> endpoints_ = EndpointStore::create();
  std::shared_ptr<rt::Notify> issued_ = std::make_shared<rt::Notify>();
  rt::CancellationToken token_;
  std::optional<rt::WatchSender<std::optional<NodeSummary>>> sender_;
  test::IoThread io_;
  rt::TaskHandle<void> task_;
};

TEST_F(ConvergeLoop, VersionZeroStartsNoPassAndANewVersionDoes) {
  start();
  publish(0);
  let_it_idle();
  EXPECT_EQ(apps_->passes(), 0);
  publish(5);
  ASSERT_TRUE(passes_reach(1));
  EXPECT_EQ(apps_->calls(), (std::vector<std::string>{"stop", "pass 5"}));
}

TEST_F(ConvergeLoop, RepublishedVersionKeepsTheAppsAndANewOneStopsThemFirst) {
  start();
  publish(3);
  ASSERT_TRUE(passes_reach(1));
  publish(3);  // a reconnect
  let_it_idle();
  publish(3);
  let_it_idle();
  EXPECT_EQ(apps_->calls(), (std::vector<std::string>{"stop", "pass 3"}));
  publish(4);
  ASSERT_TRUE(passes_reach(2));
  EXPECT_EQ(apps_->calls(), (std::vector<std::string>{"stop", "pass 3", "stop", "pass 4"}));
}

TEST_F(ConvergeLoop, AFailedPassIsNotRetriedUntilANewVersion) {
  apps_->script(PassOutcome::blocked());
  start();
  publish(7);
  ASSERT_TRUE(passes_reach(1));
  publish(7);
  let_it_idle();
  EXPECT_EQ(apps_->passes(), 1);
  EXPECT_EQ(logs_.count("certificate renewal pass failed; retrying"), 0u);
  publish(8);
  ASSERT_TRUE(passes_reach(2));
}

TEST_F(ConvergeLoop, RenewalRetriesGrowAndADonePassResetsThem) {
  // Renewal due at once after the first pass; then three failed renewal passes, a done one
  // (due again at once), and a last failure that starts the count again.
  apps_->script(PassOutcome::done({"web"}, 0ns));
  apps_->script(PassOutcome::blocked());
  apps_->script(PassOutcome::blocked());
  apps_->script(PassOutcome::blocked());
  apps_->script(PassOutcome::done({"web"}, 0ns));
  apps_->script(PassOutcome::blocked());
  apps_->script(PassOutcome::done({"web"}));
  start({.sweep_interval = 5ms, .retry_base = 10ms, .retry_max = 10ms});
  publish(1);
  ASSERT_TRUE(passes_reach(7));
  std::vector<std::string> strikes;
  for (const auto& e : logs_.events()) {
    if (e.message == "certificate renewal pass failed; retrying") {
      strikes.push_back(e.fields.at("strikes"));
    }
  }
  EXPECT_EQ(strikes, (std::vector<std::string>{"1", "2", "3", "1"}));
  EXPECT_EQ(logs_.count("tls leaf renewal due; re-converging apps onto fresh certificates"), 6u);
  let_it_idle();
  EXPECT_EQ(apps_->passes(), 7);  // the last done pass armed no deadline
}

TEST_F(ConvergeLoop, ACertificatePushRunsAWaitingPassAtOnce) {
  apps_->script(PassOutcome::blocked("web.example"));
  start({.sweep_interval = 5ms, .retry_base = 1h, .retry_max = 1h});
  publish(2);
  ASSERT_TRUE(passes_reach(1));
  ASSERT_TRUE(logs_.wait_for("waiting for a public certificate before starting apps"));
  // A push reaches the loop only while it waits (it keeps no permit), so push until it lands.
  ASSERT_TRUE(eventually_blocking([&] {
    issued_->notify_waiters();
    return apps_->passes() >= 2;
  }));
  // Done now: the certificate branch is no longer waited on, so pushes are lost.
  const int reaps = apps_->reaps();
  ASSERT_TRUE(eventually_blocking([&] {
    issued_->notify_waiters();
    return apps_->reaps() >= reaps + 10;
  }));
  EXPECT_EQ(apps_->passes(), 2);
}

TEST_F(ConvergeLoop, CancellingDuringAPassActsAfterIt) {
  apps_->hold(true);
  start();
  publish(1);
  ASSERT_TRUE(passes_reach(1));
  token_.cancel();
  EXPECT_FALSE(ended());
  apps_->hold(false);
  ASSERT_TRUE(eventually_blocking([&] { return ended(); }));
  EXPECT_EQ(apps_->calls(), (std::vector<std::string>{"stop", "pass 1", "stop"}));
}

// The loop's token is the pass's stop: a pass stuck on its waits ends when the loop is told to,
// and the loop stops the apps and ends; a newer summary meanwhile waits for the pass.
TEST_F(ConvergeLoop, CancellingStopsAPassThatWaitsAndEndsTheLoop) {
  apps_->wait_until_stopped();
  start();
  publish(1);
  ASSERT_TRUE(passes_reach(1));
  publish(2);
  std::this_thread::sleep_for(rt::testing::kQuiet);
  EXPECT_EQ(apps_->passes(), 1);
  token_.cancel();
  ASSERT_TRUE(eventually_blocking([&] { return ended(); }));
  EXPECT_EQ(apps_->calls(), (std::vector<std::string>{"stop", "pass 1 waits", "stop"}));
}

TEST_F(ConvergeLoop, APublisherGoneStopsTheApps) {
  start();
  publish(1);
  ASSERT_TRUE(passes_reach(1));
  sender_.reset();
  ASSERT_TRUE(eventually_blocking([&] { return ended(); }));
  EXPECT_EQ(apps_->calls(), (std::vector<std::string>{"stop", "pass 1", "stop"}));
}

TEST_F(ConvergeLoop, EndpointsOfAppsThePassDidNotStartAreDropped) {
  endpoints_->record("web", "http", app::Readiness::Ready, "");
  endpoints_->record("old", "http", app::Readiness::Ready, "");
  apps_->script(PassOutcome::done({"web"}));
  apps_->script(PassOutcome::blocked());
  start();
  publish(1);
  ASSERT_TRUE(passes_reach(1));
  ASSERT_TRUE(eventually_blocking([&] { return endpoints_->snapshot().size() == 1; }));
  EXPECT_EQ(endpoints_->snapshot().front().app, "web");
  publish(2);
  ASSERT_TRUE(eventually_blocking([&] { return endpoints_->snapshot().empty(); }));
}

// The retry table: a failed renewal pass and a pass waiting for a certificate both wait
// 30 s shifted left by the strikes below 5, then 900 s; a failed first pass schedules nothing.
TEST(ScheduleCertificateRetry, DelaysGrowThenStay) {
  const ConvergeTimings timings;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  for (const std::optional<std::string>& service :
       {std::optional<std::string>(), std::optional<std::string>("svc")}) {
    SCOPED_TRACE(service.value_or("failed renewal"));
    RetryState state;
    const std::vector<std::int64_t> expected = {30, 60, 120, 240, 480, 900, 900};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      schedule_certificate_retry(service, true, state, timings, now);
      ASSERT_TRUE(state.retry_deadline);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*state.retry_deadline - now)
                    .count(),
                expected[i]);
      EXPECT_EQ(state.strikes, i + 1);
    }
    EXPECT_EQ(state.blocked, !service);
    EXPECT_EQ(state.waiting_for_certificate, service.has_value());
  }

  RetryState first;
  schedule_certificate_retry(std::nullopt, false, first, timings, now);
  EXPECT_TRUE(first.blocked);
  EXPECT_FALSE(first.retry_deadline);
  EXPECT_EQ(first.strikes, 0u);

  RetryState full;
  full.strikes = std::numeric_limits<std::uint32_t>::max();
  schedule_certificate_retry("svc", false, full, timings, now);
  EXPECT_EQ(full.strikes, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace qel::agent
