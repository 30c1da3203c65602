/*
 * Repeats enroll_attempt until an outcome settles the matter, racing each attempt against the
 * cancellation token. An accepted id is written to disk before it is returned, and a rejection
 * ends the loop with the server's text. After a 404 the stored identity is dropped first; then, as
 * after a failed attempt, the loop sleeps for the backoff's next delay. File work runs as blocking
 * jobs that the loop awaits one at a time.
 */
#include "agent/enroll/enroll.h"

#include <utility>
#include <variant>

#include "agent/logs/log_buffer.h"
#include "agent/node/state.h"
#include "log/log.h"
#include "rt/blocking.h"
#include "rt/retry_delay.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::runtime";

// The attempt, or nothing when the token fired first (the attempt is then ended at once).
boost::asio::awaitable<std::optional<EnrollOutcome>> attempt_unless_cancelled(
    const EnrollContext& context, const std::optional<std::string>& previous_id) {
  using rt::operator||;
  auto attempt = enroll_attempt(context, previous_id);
  auto cancelled = context.cancel.cancelled();
  auto raced = co_await (std::move(attempt) || std::move(cancelled));
  // The index follows the operand order above: 0 holds the attempt's outcome, 1 means the token
  // fired.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

boost::asio::awaitable<EnrollResult> enroll(const EnrollContext& context, rt::Backoff& backoff,
                                            std::optional<std::string> previous_id) {
  // enroll_attempt asserts that a token is present; with asserts compiled out it would send an
  // empty bearer value.
  if (!context.token) co_return std::unexpected(AgentError::RegistrationTokenRequired{});
  // The jobs below capture this path by value, so they do not depend on the coroutine's frame
  // while they run on another thread.
  const std::filesystem::path dir = context.data_dir;

  for (;;) {
    if (context.cancel.is_cancelled()) co_return std::unexpected(AgentError::Cancelled{});
    std::optional<EnrollOutcome> outcome = co_await attempt_unless_cancelled(context, previous_id);
    if (!outcome) co_return std::unexpected(AgentError::Cancelled{});

    std::chrono::nanoseconds delay{};
    if (auto* enrolled = std::get_if<EnrollOutcome::Enrolled>(&outcome->result)) {
      std::string id = std::move(enrolled->node_id);
      // Named jobs (g++ 12 coroutine rule 2, ARCHITECTURE.md).
      auto write_id = [dir, id] { return write_node_id(dir, id); };
      auto written = co_await rt::spawn_blocking(std::move(write_id));
      // Without a stored id the node would lose its identity at the next start, so a failed write
      // ends enrollment although the server accepted the node.
      if (!written) co_return std::unexpected(std::move(written.error()));
      if (const auto interval = enrolled->heartbeat_interval_secs) {
        auto write_interval = [dir, interval] { write_heartbeat_interval(dir, *interval); };
        co_await rt::spawn_blocking(std::move(write_interval));
      }
      QEL_INFO(kTarget, "enrolled", {"node_id", id});
      backoff.reset();
      co_return id;
    } else if (std::holds_alternative<EnrollOutcome::NotFound>(outcome->result)) {
      QEL_WARN(kTarget, "enrolled node no longer exists; enrolling fresh");
      context.log_buffer->reset();
      auto remove_id = [dir] { return remove_node_id(dir); };
      auto removed = co_await rt::spawn_blocking(std::move(remove_id));
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      // Cleared only once the file is gone. enroll_attempt puts node_id in the body when this is
      // set, so keeping it would send the refused id again.
      previous_id.reset();
      // A 404 waits too, so a server that gives this answer repeatedly is not asked in a tight
      // loop.
      delay = backoff.next_delay();
      QEL_WARN(kTarget, "enrolling fresh; retrying", {"retrying_in", rt::format_retry_delay(delay)});
    } else if (auto* rejected = std::get_if<EnrollOutcome::Rejected>(&outcome->result)) {
      co_return std::unexpected(AgentError::Message{std::move(rejected->message)});
    } else {
      delay = backoff.next_delay();
      QEL_WARN(kTarget, "enrollment attempt failed; retrying",
               {"error", std::get<EnrollOutcome::Failed>(outcome->result).message},
               {"retrying_in", rt::format_retry_delay(delay)});
    }
    // True when the whole delay passed.
    if (!co_await rt::sleep_or_cancel(delay, context.cancel)) {
      co_return std::unexpected(AgentError::Cancelled{});
    }
  }
}

}  // namespace qel::agent
