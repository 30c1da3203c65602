/*
 * Runs the channel supervisor against a test server and checks how long it waits before it opens
 * the channel again. Clock and sleep are replaced: time moves when the test calls advance(), and a
 * sleep records its length and returns at once. The supervisor runs on the runtime's threads, so
 * delays and log events reach the test through lists under a mutex. Log events give a second view
 * of the same waits, with the outcome that led to each.
 */
#include "agent/session/channel_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "log/dispatch.h"
#include "log/filter.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/fixed_random.h"
#include "tests/support/signing_key.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using test::AgentTestServer;
using test::Reply;

// Every factor comes out as exactly 1: the delays are the nominal ones.
// The supervisor's reopen events, as "<retry_in> <ok>".
class ReopenEvents : public log::Layer {
 public:
  void on_event(const log::Event& e) override {
    if (e.message != "reopening bidirectional channel") return;
    std::string line;
    for (const auto& f : e.fields) {
      // The node id is the same throughout and would only clutter the expected lines.
      if (f.name == "node_id") continue;
      if (!line.empty()) line += ' ';
      line += f.value.to_text();
    }
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  // Returns a copy, since the supervisor's threads may add lines meanwhile.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // The log dispatch is in place before the runtime is created, so the supervisor's events reach
  // events_.
  SupervisorTest() {
    auto d = std::make_shared<log::Dispatch>();
    d->add_layer(*log::parse_filter("qel_agent::runtime=debug"), events_);
    scope_.emplace(d);
    runtime_.emplace(2);
  }
  ~SupervisorTest() override {
    // The task is aborted and joined before the runtime goes, and both before the server and the
    // random source it was started with.
    if (task_) {
      task_->abort();
      static_cast<void>(runtime_->block_on(task_->join()));  // the abort is the join's result
    }
    runtime_.reset();
  }

  // Starts the supervisor; it stops after `attempts` waits.
  void start(std::size_t attempts) {
    ChannelSupervisorOptions options;
    options.backoff = rt::channel_backoff(random_);
    // The callbacks own shares of the clock and the list, so they do not depend on the fixture's
    // members staying in place.
    options.now = [clock = clock_] {
      return std::chrono::steady_clock::time_point() + std::chrono::nanoseconds(clock->load());
    };
    options.sleep = [delays = delays_, attempts](std::chrono::nanoseconds d)
        -> boost::asio::awaitable<void> {
      std::size_t n = 0;
      {
        // The lock ends with this block; it must not be held across the co_await below.
        std::lock_guard lock(delays->mu);
        delays->list.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        n = delays->list.size();
      }
      // With attempts = 6 the first five sleeps return at once and the sixth parks the supervisor,
      // so the list stops at six entries.
      if (n >= attempts) co_await rt::sleep_for(std::chrono::hours(1));  // till aborted
    };
    ChannelInputs inputs{AgentServiceClient(server_.channel(), ProofSigner(test::signing_key(9)), "n1"),
                         nullptr, {}, nullptr, {}};
    task_.emplace(rt::spawn(runtime_->executor(), run_channel_supervisor(inputs, options)));
  }

  // Waits until at least n delays are recorded, then returns a copy of the list.
  std::vector<std::chrono::milliseconds> delays_after(std::size_t n) {
    EXPECT_TRUE(rt::testing::eventually_blocking([&] {
      std::lock_guard lock(delays_->mu);
      return delays_->list.size() >= n;
    }));
    std::lock_guard lock(delays_->mu);
    return delays_->list;
  }

  void advance(std::chrono::nanoseconds d) { *clock_ += d.count(); }

  struct Delays {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> list;
  };

  test::MidpointRandom random_;
  std::shared_ptr<ReopenEvents> events_ = std::make_shared<ReopenEvents>();
  std::optional<log::ScopedDispatch> scope_;
  AgentTestServer server_;
  std::optional<rt::Runtime> runtime_;
  // Nanoseconds of a steady clock that only the test moves.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<Delays> delays_ = std::make_shared<Delays>();
  std::optional<rt::TaskHandle<void>> task_;
};

// The delay doubles from 1 s, and the fifth would be 16 s but is held at 15 s.
TEST_F(SupervisorTest, ARefusedOpenIsRetriedWithGrowingDelaysUpTo15s) {
  for (int i = 0; i < 6; ++i) server_.reply_once("OpenChannel", Reply::status(14, "down"));
  start(6);
  EXPECT_EQ(delays_after(6),
            (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 15s, 15s}));
  EXPECT_EQ(events_->lines(),
            (std::vector<std::string>{"1.0s false", "2.0s false", "4.0s false", "8.0s false",
                                      "15.0s false", "15.0s false"}));
}

// Two refusals give 1 s and 2 s. A life of 29.9 s still counts as a failure in the row, hence 4 s,
// while 30 s starts over at 1 s. The clean end starts over too, so it waits 1 s and the refusal
// after it 2 s.
TEST_F(SupervisorTest, ACleanEndOrALongLifeRestartsTheBackoff) {
  server_.reply_once("OpenChannel", Reply::status(14, "down"));
  server_.reply_once("OpenChannel", Reply::status(14, "down"));
  start(6);

  auto ch = server_.next_channel();  // the third attempt fails after 29.9 s: no setback
  ASSERT_TRUE(ch);
  // The clock moves before the channel ends, so that the supervisor sees this as the channel's
  // age.
  advance(29900ms);
  ch->finish(14, "lost");
  ch = server_.next_channel();  // the fourth fails after 30 s: set back
  ASSERT_TRUE(ch);
  advance(30s);
  ch->finish(14, "lost");
  ch = server_.next_channel();  // the fifth ends cleanly at once: set back
  ASSERT_TRUE(ch);
  // Queued before the channel ends, so that the next open already meets it.
  server_.reply_once("OpenChannel", Reply::status(14, "down"));  // and the sixth is refused
  ch->finish(0);

  EXPECT_EQ(delays_after(6),
            (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 1s, 1s, 2s}));
  EXPECT_EQ(events_->lines(),
            (std::vector<std::string>{"1.0s false", "2.0s false", "4.0s false", "1.0s false",
                                      "1.0s true", "2.0s false"}));
}

}  // namespace
}  // namespace qel::agent
