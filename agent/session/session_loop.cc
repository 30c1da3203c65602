/*
 * Runs the agent's life with the server as nested loops: run_sessions_until_end holds the node id
 * and connects, and keep_session beats inside one open session until something ends it. The
 * helpers answer with outcome enums, which the outer loop turns into the next step: connect again,
 * enroll again, disconnect or terminate. They share one SessionContext by reference, with a single
 * backoff that failed connects and failed heartbeats advance and a successful connect resets. The
 * converge loop started for the first summary outlives single sessions and is stopped only on the
 * way out.
 */
#include "agent/session/session_loop.h"

#include <algorithm>

#include "agent/node/state.h"
#include "agent/power/power_off.h"
#include "agent/session/session_opened.h"
#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/blocking.h"
#include "rt/retry_delay.h"
#include "rt/time.h"

namespace qel::agent {

namespace {

using rt::operator||;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "qel_agent::runtime";
constexpr std::uint64_t kDefaultIntervalSecs = 15;
// Far beyond any real interval, and small enough that the jittered wait fits a duration.
constexpr std::uint64_t kMaxIntervalSecs = 1'000'000'000;

// Retry covers both a failure whose backoff has been waited out and a shutdown; the outer loop
// tells them apart by checking the token.
enum class ConnectOutcome { Opened, Retry, Reenroll };
enum class SessionEnd { Reconnect, Terminated, Shutdown };
enum class BeatOutcome { Continue, Reconnect, Terminated, Shutdown };

struct Session {
  v1::ConnectResponse response{};
  AgentServiceClient client;  // with the node id
  std::chrono::nanoseconds interval{};
  std::chrono::nanoseconds beat_limit{};
  std::uint64_t converged_version = 0;
  // Shared with the channel supervisor, whose signal cuts short the wait in keep_session.
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  rt::TaskHandle<void> supervisor{};
};

// Plain functions, so that the jobs' captures are written in no co_await expression (g++ 12
// coroutine rule 2, ARCHITECTURE.md).
boost::asio::awaitable<std::optional<std::string>> read_node_id_off_thread(
    const std::filesystem::path& dir) {
  // The job owns a copy of the path, since it runs on another thread and must not depend on the
  // caller's reference.
  return rt::spawn_blocking([dir] { return read_node_id(dir); });
}
boost::asio::awaitable<StateResult<>> remove_node_id_off_thread(const std::filesystem::path& dir) {
  return rt::spawn_blocking([dir] { return remove_node_id(dir); });
}

struct ConnectResult {
  ConnectOutcome outcome;
  std::optional<v1::ConnectResponse> response;
};

// One Connect attempt. The client itself corrects the clock after a skew refusal and repeats
// the call once; a second refusal arrives here as a FAILED_PRECONDITION, which never leads to
// re-enrollment.
boost::asio::awaitable<ConnectResult> connect_once(SessionContext& ctx,
                                                   const std::string& node_id) {
  if (ctx.node.shutdown.is_cancelled()) co_return ConnectResult{ConnectOutcome::Retry, {}};
  v1::ConnectRequest request;
  request.set_node_id(node_id);
  // Connect has no deadline; only cancellation may cut it short.
  auto raced =
      co_await (ctx.node.client.connect(std::move(request)) || ctx.node.shutdown.cancelled());
  if (raced.index() == 1) co_return ConnectResult{ConnectOutcome::Retry, {}};
  auto& reply = std::get<0>(raced);
  if (reply) co_return ConnectResult{ConnectOutcome::Opened, std::move(*reply)};

  const CallStatus& status = reply.error();
  // Enrolling again takes a registration token; without one this refusal is retried after the
  // backoff like any other failure.
  if (status.code == StatusCode::Unauthenticated && ctx.token) {
    QEL_WARN(kTarget, "connect refused; re-enrolling", {"error", status.message});
    co_return ConnectResult{ConnectOutcome::Reenroll, {}};
  }
  const auto delay = ctx.backoff.next_delay();
  QEL_WARN(kTarget, "connect failed; retrying", {"code", code_name(status.code)},
           {"error", status.message}, {"retrying_in", rt::format_retry_delay(delay)});
  // A cancellation shows at the next check.
  co_await rt::sleep_or_cancel(delay, ctx.node.shutdown);
  co_return ConnectResult{ConnectOutcome::Retry, {}};
}

boost::asio::awaitable<Session> open_session(SessionContext& ctx, SessionHooks& hooks,
                                             const std::string& node_id,
                                             v1::ConnectResponse response) {
  // A successful Connect clears the delays built up by earlier failures, including the heartbeat
  // failures of the session before.
  ctx.backoff.reset();
  const std::uint64_t version = co_await handle_session_opened(ctx, response, node_id);
  Session s{.response = {}, .client = ctx.node.client.with_node_id(node_id)};
  s.supervisor = hooks.start_channel_supervisor(ctx, node_id, s.wake);
  std::uint64_t secs = response.heartbeat_interval_secs();
  if (secs == 0) secs = kDefaultIntervalSecs;
  secs = std::min(secs, kMaxIntervalSecs);
  // With the default second, 15 gives 15 s, and the cap of 1,000,000,000 gives 10^18 ns, below the
  // signed 64-bit limit of about 9.2 * 10^18.
  s.interval = ctx.timings.second * static_cast<std::int64_t>(secs);
  // With the default timings an interval of 5 s limits a beat to 5 s, and one of 15 s to 10 s.
  s.beat_limit = std::min(ctx.timings.limit_second * static_cast<std::int64_t>(secs),
                          ctx.timings.beat_limit);
  s.converged_version = version;
  // Moved last, since the summary and the interval are read from it above.
  s.response = std::move(response);
  co_return s;
}

// One heartbeat, sent again at once after a clock correction (at most a few times in a row,
// and never once the agent is stopping).
boost::asio::awaitable<BeatOutcome> beat(SessionContext& ctx, const Session& s) {
  for (int corrections = 0;;) {
    // Two layers of result: the outer one is empty on a timeout, the inner one holds the reply or
    // the call's status.
    auto reply = co_await rt::timeout(s.beat_limit, s.client.heartbeat(s.response.session()));
    if (!reply) {
      QEL_WARN(kTarget, "heartbeat timed out; reconnecting");
      co_return BeatOutcome::Reconnect;
    }
    if (*reply) {
      const v1::HeartbeatResponse& r = **reply;
      if (r.terminate()) co_return BeatOutcome::Terminated;
      // A version of 0 asks for nothing. After an ignored summary converged_version is 0, so a
      // server version such as 7 ends the session and a new Connect fetches the summary again.
      if (r.request_version() == 0 || r.request_version() == s.converged_version) {
        co_return BeatOutcome::Continue;
      }
      QEL_INFO(kTarget, "request version changed; reconnecting for fresh summary",
               {"server_version", r.request_version()},
               {"converged_version", s.converged_version});
      co_return BeatOutcome::Reconnect;
    }
    const CallStatus& status = reply->error();
    // Tested before the plain status codes: a skew refusal can carry FAILED_PRECONDITION too, and
    // would then end the session instead of being sent again.
    if (is_clock_skew_refusal(status)) {
      // The client has corrected the clock already.
      if (ctx.node.shutdown.is_cancelled()) co_return BeatOutcome::Shutdown;
      // With the limit of 3, the first and second skew refusals resend at once and the third falls
      // through to the backoff below, so one call sends at most three heartbeats.
      if (++corrections < kHeartbeatSkewCorrections) continue;
    } else if (status.code == StatusCode::FailedPrecondition ||
               status.code == StatusCode::Unauthenticated) {
      QEL_INFO(kTarget, "session ended; reconnecting", {"code", code_name(status.code)},
               {"error", status.message});
      co_return BeatOutcome::Reconnect;
    }
    const auto delay = ctx.backoff.next_delay();
    QEL_WARN(kTarget, "heartbeat failed; reconnecting", {"code", code_name(status.code)},
             {"error", status.message}, {"retrying_in", rt::format_retry_delay(delay)});
    if (co_await rt::sleep_or_cancel(delay, ctx.node.shutdown)) co_return BeatOutcome::Reconnect;
    co_return BeatOutcome::Shutdown;
  }
}

// Waits and beats until the session ends. The first beat follows the first wait.
boost::asio::awaitable<SessionEnd> keep_session(SessionContext& ctx, const Session& s) {
  for (;;) {
    const auto wait = rt::jittered_heartbeat_interval(s.interval);
    auto woke =
        co_await (rt::sleep_for(wait) || s.wake->notified() || ctx.node.shutdown.cancelled());
    // Index 0 is the elapsed wait and 1 the supervisor's signal; both lead to a beat, whose reply
    // is what tells of a termination.
    if (woke.index() == 2) co_return SessionEnd::Shutdown;
    switch (co_await beat(ctx, s)) {
      case BeatOutcome::Continue: break;
      case BeatOutcome::Reconnect: co_return SessionEnd::Reconnect;
      case BeatOutcome::Terminated: co_return SessionEnd::Terminated;
      case BeatOutcome::Shutdown: co_return SessionEnd::Shutdown;
    }
  }
}

// Best effort: a timeout or a refusal is logged and the agent goes on stopping. The converge loop
// is cancelled before the call, so it can wind down while the reply is awaited.
boost::asio::awaitable<void> disconnect(SessionContext& ctx, const Session& s,
                                        const std::string& node_id) {
  QEL_INFO(kTarget, "shutting down", {"node_id", node_id});
  stop_converge_loop(ctx);
  v1::DisconnectRequest request;
  request.set_session(s.response.session());
  request.set_reason("agent shutdown");
  auto reply = co_await rt::timeout(ctx.timings.disconnect_limit,
                                    s.client.disconnect(std::move(request)));
  if (!reply) {
    QEL_WARN(kTarget, "disconnect timed out; heartbeat sweep remains fallback");
  } else if (!*reply) {
    QEL_WARN(kTarget, "disconnect failed; heartbeat sweep remains fallback",
             {"code", code_name(reply->error().code)}, {"error", reply->error().message});
  } else {
    QEL_INFO(kTarget, "disconnect acknowledged");
  }
}

// A baking node keeps its id and goes to the power-off hook; any other node removes its id, so
// that the next start enrolls it without a previous one.
boost::asio::awaitable<Expected<void, AgentError>> terminate(SessionContext& ctx,
                                                             SessionHooks& hooks,
                                                             const std::string& node_id) {
  QEL_INFO(kTarget, "node terminated by server; exiting", {"node_id", node_id});
  stop_converge_loop(ctx);
  if (ctx.baking) {
    // The production hook does not return; the node id stays for the image.
    co_await hooks.power_off();
    co_return Expected<void, AgentError>{};
  }
  ctx.log_buffer->reset();
  auto removed = co_await remove_node_id_off_thread(ctx.node.data_dir);
  // A failed removal is an error, since the id left on disk would be used to connect again at the
  // next start.
  if (!removed) co_return std::unexpected(AgentError(std::move(removed.error())));
  co_return Expected<void, AgentError>{};
}

}  // namespace

namespace {

boost::asio::awaitable<Expected<void, AgentError>> run_sessions_until_end(SessionContext& ctx,
                                                                          SessionHooks& hooks) {
  const Expected<void, AgentError> done{};
  if (ctx.node.shutdown.is_cancelled()) co_return done;
  std::optional<std::string> stored = co_await read_node_id_off_thread(ctx.node.data_dir);

  std::string node_id;
  // Set when the next step is an enrollment, holding the id to name as the previous one.
  std::optional<std::optional<std::string>> enroll_with;
  if (stored) {
    node_id = std::move(*stored);
  } else {
    // Engages only the outer optional: an enrollment is due, with no previous id to name. A
    // refused id is stored below as the inner value.
    enroll_with.emplace();
  }

  for (;;) {
    if (enroll_with) {
      auto enrolled = co_await hooks.enroll(ctx, std::move(*enroll_with));
      // A moved-from optional stays engaged, so without this reset each later pass would enroll
      // again.
      enroll_with.reset();
      if (!enrolled) {
        if (enrolled.error().is<AgentError::Cancelled>()) co_return done;
        co_return std::unexpected(std::move(enrolled.error()));
      }
      node_id = std::move(*enrolled);
    }
    // Ends the loop after a Retry that shutdown caused, and keeps a newly enrolled node from
    // connecting once the agent is stopping.
    if (ctx.node.shutdown.is_cancelled()) co_return done;

    ConnectResult connected = co_await connect_once(ctx, node_id);
    if (connected.outcome == ConnectOutcome::Retry) continue;
    if (connected.outcome == ConnectOutcome::Reenroll) {
      ctx.log_buffer->reset();
      enroll_with.emplace(node_id);
      continue;
    }

    Session session = co_await open_session(ctx, hooks, node_id, std::move(*connected.response));
    const SessionEnd end = co_await keep_session(ctx, session);
    // The supervisor does not return by itself, so it is aborted however the session ended, before
    // a Disconnect or a new Connect.
    session.supervisor.abort();
    QEL_DEBUG(kTarget, "bidirectional channel task aborted", {"node_id", node_id});
    if (end == SessionEnd::Shutdown) {
      co_await disconnect(ctx, session, node_id);
      co_return done;
    }
    if (end == SessionEnd::Terminated) co_return co_await terminate(ctx, hooks, node_id);
  }
}

}  // namespace

// Takes both arguments by value, so the references handed to the inner coroutines stay valid for
// as long as this frame lives.
boost::asio::awaitable<Expected<void, AgentError>> run_sessions(SessionContext ctx,
                                                                SessionHooks hooks) {
  auto result = co_await run_sessions_until_end(ctx, hooks);
  // Every way out stops the converge loop; the caller waits for it through `stopped_loops`.
  stop_converge_loop(ctx);
  co_return result;
}

boost::asio::awaitable<void> power_off_on_blocking_pool() {
  co_await rt::spawn_blocking([] { power_off_baking_node(); });
}

}  // namespace qel::agent
