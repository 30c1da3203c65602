// What the probe tasks of one app share: where probe commands run and with which variables,
// and which hosts the network checks reach.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/phase_command.h"

namespace qel::app {

// Further targets of one endpoint (by name), as address texts. Called from probe tasks, maybe
// several at once: it must be thread-safe and must not block for long.
using DeliveredOn = std::function<std::vector<std::string>(const std::string& endpoint)>;

// Read-only once the tasks start: shared by them without a lock.
struct ProbeContext {
  std::filesystem::path work_dir;    // working directory of a probe command
  std::optional<std::string> host;   // the first target; "127.0.0.1" when absent
  PhaseVars env;                     // a probe command's added variables and ${NAME} values
  DeliveredOn delivered_on;          // empty: no further targets
};

// The host (or "127.0.0.1"), then each text `delivered_on` gives for the endpoint, in its
// order, leaving out one already listed. Asked anew for each check.
std::vector<std::string> probe_targets(const ProbeContext& context, const std::string& endpoint);

}  // namespace qel::app
