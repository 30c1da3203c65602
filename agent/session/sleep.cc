/*
 * Turns the runtime's bool from a cancellable sleep, true when the whole delay passed, into a
 * SleepResult that names the outcome.
 */
#include "agent/session/sleep.h"

#include "rt/cancel.h"
#include "rt/time.h"

namespace qel::agent {

boost::asio::awaitable<SleepResult> sleep_or_cancel(std::chrono::nanoseconds delay,
                                                    const rt::CancellationToken& token) {
  const bool slept = co_await rt::sleep_or_cancel(delay, token);
  co_return slept ? SleepResult::Elapsed : SleepResult::Cancelled;
}

}  // namespace qel::agent
