/*
 * Shortens a log target to a component word and at most one further segment. Exact names and "::"
 * prefixes are tried for the agent first, then for the table, and what matches neither is returned
 * unchanged.
 */
#include "log/target_label.h"

#include <array>
#include <utility>

namespace qel::log {
namespace {

// The other components' targets and their short words; this program never emits them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOtherComponents = {{
    {"qel_server", "server"},
    {"qel_gateway", "gateway"},
    {"qel_store", "store"},
    {"qel_sched", "sched"},
    {"qel_relay", "relay"},
    {"qel_web", "web"},
}};

std::string with_segment(std::string_view word, std::string_view rest) {
  // Without a further "::", find gives npos and substr keeps everything; "runtime::x" becomes
  // "runtime".
  rest = rest.substr(0, rest.find("::"));
  std::string out;
  out.reserve(word.size() + 1 + rest.size());
  out += word;
  out += '/';
  out += rest;
  return out;
}

}  // namespace

std::string target_label(std::string_view target) {
  if (target.size() <= 5) return std::string(target);
  if (target == "qel_agent") return "agent";
  if (target.starts_with("qel_agent::")) return with_segment("agent", target.substr(11));
  for (const auto& [component, word] : kOtherComponents) {
    if (target == component) return std::string(word);
    // Requiring "::" after the name keeps a longer name such as "qel_storefront" from matching
    // "qel_store".
    if (target.starts_with(component) && target.substr(component.size()).starts_with("::")) {
      return with_segment(word, target.substr(component.size() + 2));
    }
  }
  return std::string(target);
}

}  // namespace qel::log
