// The session runtime's cancellable wait between retries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace qel::rt {
class CancellationToken;
}

namespace qel::agent {

enum class SleepResult { Elapsed, Cancelled };

// Waits for `delay` unless `token` fires first; Cancelled at once when it already has. A
// cancellation during the wait ends it without waiting for the rest of the delay. When both
// are ready at the same moment either result may come back.
boost::asio::awaitable<SleepResult> sleep_or_cancel(std::chrono::nanoseconds delay,
                                                    const rt::CancellationToken& token);

}  // namespace qel::agent
