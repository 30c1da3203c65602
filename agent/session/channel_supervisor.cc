/*
 * Runs the channel again and again, one run at a time, with a backoff delay after each; the loop
 * has no exit of its own.
 */
#include "agent/session/channel_supervisor.h"

#include "log/log.h"
#include "rt/retry_delay.h"
#include "rt/time.h"

namespace qel::agent {

boost::asio::awaitable<void> run_channel_supervisor(ChannelInputs inputs,
                                                    ChannelSupervisorOptions options) {
  const std::string node_id = inputs.client.node_id();
  for (;;) {
    const auto started = options.now();
    const auto ended = co_await run_channel(inputs);
    const bool ok = ended.has_value();
    // The reset comes before next_delay: with the default long_life, a run that failed after 40 s
    // waits the first delay, while one that failed after 5 s waits the next one in the sequence.
    if (ok || options.now() - started >= options.long_life) options.backoff.reset();
    const auto delay = options.backoff.next_delay();
    // The error itself is the channel's to log.
    QEL_DEBUG("qel_agent::runtime", "reopening bidirectional channel", {"node_id", node_id},
              {"retry_in", rt::format_retry_delay(delay)}, {"ok", ok});
    if (options.sleep) {
      co_await options.sleep(delay);
    } else {
      co_await rt::sleep_for(delay);
    }
  }
}

}  // namespace qel::agent
