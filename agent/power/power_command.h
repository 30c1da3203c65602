// The host's power-off command: what the baking power-off runs to switch the machine off.
#pragma once

#include <string>
#include <vector>

namespace qel::agent {

struct PowerCommand {
  std::string program;  // looked up on PATH
  std::vector<std::string> args;
};

// Powers the machine off at once, forcing what still runs to end.
PowerCommand power_off_command();

}  // namespace qel::agent
