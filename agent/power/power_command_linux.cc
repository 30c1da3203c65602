// Linux: shutdown(8) refuses the "/s /f /t 5" form; "-P now" powers off at once.
#include "agent/power/power_command.h"

namespace qel::agent {

PowerCommand power_off_command() { return {"shutdown", {"-P", "now"}}; }

}  // namespace qel::agent
