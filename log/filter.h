// Per-target level filters in directive syntax: "warn,qel_agent=debug,noisy_lib=off".
//
// A directive is a target with "=" and a level (or "off"), a target alone (every level), or a
// level alone (every target). A target matches every event target that begins with it (plain
// text prefix); of several matching directives the longest target wins; a later directive for
// the same target replaces the earlier one. An event no directive matches is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/options.h"
#include "rt/result.h"

namespace qel::log {

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(LogLevel level);
// A level name in any letter case, "off", or a digit 0 (off) to 5 (trace). The outer optional
// is empty when the text is no level; the inner one is empty for "off".
std::optional<std::optional<LogLevel>> parse_level(std::string_view text);

struct Directive {
  std::string target;             // empty: every target
  std::optional<LogLevel> level;  // empty: off
  // Scoped to spans ("target[span{field}]=level"). Accepted for compatibility, but no span is
  // ever entered here, so such a directive matches nothing.
  bool span_scoped = false;
};

Result<Directive> parse_directive(std::string_view text);

class Filter {
 public:
  // Adds a directive after those already held (replacing one with the same target).
  void add(Directive directive);
  bool enabled(std::string_view target, LogLevel level) const;
  // The most verbose level the filter passes for `target`; empty when the target is off.
  std::optional<LogLevel> level_for(std::string_view target) const;
  // The most verbose level any directive passes; empty when all are off.
  std::optional<LogLevel> max_level() const;

 private:
  std::vector<Directive> directives_;  // longest target first
};

// Every comma-separated, trimmed, non-empty piece must be a valid directive.
Result<Filter> parse_filter(std::string_view text);

std::string_view trim(std::string_view text);

}  // namespace qel::log
