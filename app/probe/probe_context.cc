/*
 * Builds the target list of a network check: the host comes first, so the list is never empty, and
 * duplicates are found by exact text, not by address value.
 */
#include "app/probe/probe_context.h"

#include <algorithm>

namespace qel::app {

std::vector<std::string> probe_targets(const ProbeContext& context, const std::string& endpoint) {
  std::vector<std::string> targets{context.host.value_or("127.0.0.1")};
  if (!context.delivered_on) return targets;
  for (auto& address : context.delivered_on(endpoint)) {
    if (std::find(targets.begin(), targets.end(), address) == targets.end()) {
      targets.push_back(std::move(address));
    }
  }
  return targets;
}

}  // namespace qel::app
