#include "agent/apps/converge_loop.h"

#include "log/log.h"
#include "rt/time.h"

namespace qel::agent {

namespace {
constexpr std::string_view kTarget = "qel_agent::apps::converge";
}

boost::asio::awaitable<void> converge_loop(ConvergeInputs inputs) {
  using rt::operator||;
  std::uint64_t converged_version = 0;
  for (;;) {
    auto woke = co_await (inputs.converge.cancelled() || inputs.summaries.changed());
    if (woke.index() == 0 || !std::get<1>(woke)) co_return;
    auto summary = inputs.summaries.borrow_and_update();
    // The same version again (a reconnect) leaves the apps as they are.
    if (!summary || summary->version == converged_version) continue;
    converged_version = summary->version;
    QEL_DEBUG(kTarget, "new summary version", {"version", converged_version},
              {"apps", summary->assignments.size()},
              {"malformed", summary->malformed.size()});
    if (inputs.on_new_version) co_await inputs.on_new_version(std::move(*summary));
  }
}

}  // namespace qel::agent
