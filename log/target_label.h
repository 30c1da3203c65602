// The short label of a log target, shown on the console and stored in captured records.
#pragma once

#include <string>
#include <string_view>

namespace qel::log {

// Targets of up to five characters stay as they are; "qel_agent" gives "agent";
// "qel_agent::runtime" and "qel_agent::runtime::x" give "agent/runtime"; the other component
// targets give their own short word, or word "/" second segment for sub-targets; everything
// else stays as it is ("qel_app::registry").
std::string target_label(std::string_view target);

}  // namespace qel::log
