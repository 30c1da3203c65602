#include "agent/apps/converge_loop.h"

#include <array>
#include <limits>

#include "agent/apps/endpoint_store.h"
#include "log/log.h"
#include "rt/notify.h"
#include "rt/random.h"
#include "rt/time.h"

namespace qel::agent {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "qel_agent::apps::converge";

// Stands in when no app supervisor is given: a pass starts nothing.
class NoApps final : public ConvergeApps {
 public:
  asio::awaitable<PassOutcome> run_pass(NodeSummary summary, rt::CancellationToken) override {
    QEL_DEBUG(kTarget, "no app supervisor; pass starts nothing", {"version", summary.version});
    co_return PassOutcome::done({});
  }
  asio::awaitable<void> reap_exited() override { co_return; }
  asio::awaitable<void> stop_all() override { co_return; }
};

// The branches of the loop's wait, in their order.
enum class Branch { Cancelled, Summary, PublisherGone, Deadline, Certificate, Tick };

asio::awaitable<void> never() {
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

asio::awaitable<void> until(std::optional<Clock::time_point> deadline) {
  if (!deadline) co_await never();
  co_await rt::sleep_for(*deadline - Clock::now());
}

asio::awaitable<void> certificate_push(const std::shared_ptr<rt::Notify>& issued, bool armed) {
  if (!armed || !issued) co_await never();
  co_await issued->notified();
}

struct LoopState {
  std::uint64_t converged_version = 0;
  bool renewal_due = false;
  RetryState retry;
};

// A branch that is ready already, tried from a uniformly random start so that none of them
// starves the others. The certificate push keeps no permit and the tick is never ready here,
// so only the first three can be.
std::optional<Branch> ready_branch(const ConvergeInputs& in, const LoopState& s) {
  const std::array<bool, 5> ready = {
      in.converge.is_cancelled(),
      in.summaries.has_changed(),
      s.retry.retry_deadline && Clock::now() >= *s.retry.retry_deadline,
      false,
      false,
  };
  constexpr std::array<Branch, 5> kinds = {Branch::Cancelled, Branch::Summary, Branch::Deadline,
                                           Branch::Certificate, Branch::Tick};
  const auto start = static_cast<std::size_t>(rt::thread_random().next_u64() % ready.size());
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const std::size_t at = (start + i) % ready.size();
    if (ready[at]) return kinds[at];
  }
  return std::nullopt;
}

asio::awaitable<Branch> wait_branch(const ConvergeInputs& in, const LoopState& s) {
  if (auto ready = ready_branch(in, s)) co_return *ready;
  using rt::operator||;
  const bool armed = s.retry.waiting_for_certificate;
  auto woke = co_await (in.converge.cancelled() || in.summaries.changed() ||
                        until(s.retry.retry_deadline) ||
                        certificate_push(in.node.certificates_issued, armed) ||
                        rt::sleep_for(in.timings.sweep_interval));
  switch (woke.index()) {
    case 0: co_return Branch::Cancelled;
    case 1: co_return std::get<1>(woke) ? Branch::Summary : Branch::PublisherGone;
    case 2: co_return Branch::Deadline;
    case 3: co_return Branch::Certificate;
    default: co_return Branch::Tick;
  }
}

std::chrono::nanoseconds retry_delay(std::uint32_t strikes, const ConvergeTimings& t) {
  if (strikes < 5) return t.retry_base * (1 << strikes);
  return t.retry_max;
}

// `now + delay`, held at the clock's end for a delay it cannot reach.
Clock::time_point deadline_after(Clock::time_point now, std::chrono::nanoseconds delay) {
  if (delay > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(delay);
}

std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Takes in what a pass that ran to its end came to: the endpoint entries of every app it did
// not leave running go; a done pass clears the strikes and arms its renewal, a blocked one
// schedules its retry.
void note_outcome(const ConvergeInputs& inputs, const PassOutcome& outcome, LoopState& s) {
  const bool done = outcome.kind == PassOutcome::Kind::Done;
  if (inputs.node.endpoint_store) {
    std::vector<std::string_view> kept;
    if (done) kept.assign(outcome.started.begin(), outcome.started.end());
    inputs.node.endpoint_store->retain_apps(kept);
  }
  if (done) {
    s.retry.strikes = 0;
    if (outcome.renewal_delay) {
      s.retry.retry_deadline = deadline_after(Clock::now(), *outcome.renewal_delay);
    }
  } else {
    schedule_certificate_retry(outcome.service, s.renewal_due, s.retry, inputs.timings,
                               Clock::now());
  }
  s.renewal_due = false;
}

}  // namespace

void schedule_certificate_retry(const std::optional<std::string>& service, bool renewal_pass,
                                RetryState& state, const ConvergeTimings& timings,
                                Clock::time_point now) {
  auto next_strike = [&state] {
    if (state.strikes < std::numeric_limits<std::uint32_t>::max()) ++state.strikes;
  };
  if (!service) {
    state.blocked = true;
    // A failed pass for a new version waits for the next version; only renewals retry.
    if (!renewal_pass) return;
    const auto delay = retry_delay(state.strikes, timings);
    next_strike();
    QEL_WARN(kTarget, "certificate renewal pass failed; retrying",
             {"retry_in_secs", whole_seconds(delay)}, {"strikes", state.strikes});
    state.retry_deadline = deadline_after(now, delay);
    return;
  }
  state.waiting_for_certificate = true;
  QEL_INFO(kTarget, "waiting for a public certificate before starting apps",
           {"service", *service});
  const auto delay = retry_delay(state.strikes, timings);
  next_strike();
  QEL_DEBUG(kTarget, "waiting on a public certificate; re-checking if no push arrives",
            {"retry_in_secs", whole_seconds(delay)});
  state.retry_deadline = deadline_after(now, delay);
}

asio::awaitable<void> converge_loop(ConvergeInputs inputs) {
  std::shared_ptr<ConvergeApps> apps =
      inputs.make_apps ? inputs.make_apps(inputs.node) : std::make_shared<NoApps>();
  LoopState s;
  for (;;) {
    co_await apps->reap_exited();

    const Branch branch = co_await wait_branch(inputs, s);
    switch (branch) {
      case Branch::Cancelled:
      case Branch::PublisherGone:
        co_await apps->stop_all();
        co_return;
      case Branch::Tick: continue;
      case Branch::Deadline:
      case Branch::Certificate: s.renewal_due = true; break;
      case Branch::Summary: break;
    }

    std::optional<NodeSummary> summary = inputs.summaries.borrow_and_update();
    if (!summary) continue;
    if (summary->version == s.converged_version && !s.renewal_due) {
      // A republished summary (a reconnect) leaves the apps as they are.
      continue;
    }

    const std::uint64_t version = summary->version;
    if (s.renewal_due) {
      QEL_INFO(kTarget, "tls leaf renewal due; re-converging apps onto fresh certificates",
               {"version", version});
    }
    co_await apps->stop_all();
    s.retry.retry_deadline.reset();
    s.converged_version = version;
    s.retry.blocked = false;
    s.retry.waiting_for_certificate = false;

    const PassOutcome outcome = co_await apps->run_pass(std::move(*summary), inputs.converge);
    if (inputs.converge.is_cancelled()) {
      // The pass ended for the loop's end (stopped, or done as the stop came): whatever it
      // started stops with the rest.
      co_await apps->stop_all();
      co_return;
    }
    note_outcome(inputs, outcome, s);
  }
}

}  // namespace qel::agent
