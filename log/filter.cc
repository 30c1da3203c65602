/*
 * Parses directive text and answers which level a target may log at. parse_filter splits the text
 * and hands each piece to parse_directive, and Filter::add keeps the results ordered by target
 * length. Lookups rely on that order: the first directive whose target is a prefix of the event's
 * target decides.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>

#include "log/escape.h"

namespace qel::log {
namespace {

// Indexed by the numeric value of LogLevel, and parse_level turns an index back into a level, so
// the order must follow the enum, from least to most verbose.
constexpr std::array<std::string_view, 5> kLevelNames = {"error", "warn", "info", "debug", "trace"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::none_of(target, [](char c) {
    return c == '=' || c == ',' || c == '"' || static_cast<unsigned char>(c) <= ' ';
  });
}

}  // namespace

std::string_view level_name(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<std::optional<LogLevel>> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (equals_ignoring_case(text, kLevelNames[i])) return std::optional(LogLevel(i));
  }
  if (equals_ignoring_case(text, "off") || text == "0") {
    // `in_place` fills the outer optional with an empty inner one. Returning nullopt here would
    // mean "not a level" instead of "off".
    return std::optional<std::optional<LogLevel>>(std::in_place);  // present: logging off
  }
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '5') {
    // Digits are one above the enum values because 0 means off: "1" is error (0) and "5" is trace
    // (4).
    return std::optional(LogLevel(text[0] - '1'));
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Text of blanks alone ends here, before `first` is used as a position.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

Result<Directive> parse_directive(std::string_view text) {
  const auto invalid = [](std::string_view why) { return fail(std::string(why)); };
  if (text.empty()) return invalid("empty directive");
  const auto eq = text.find('=');
  // Without "=", a level name wins over a target: "debug" sets the level for every target, while
  // "qel_app" is no level and becomes a target at trace.
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text)) return Directive{"", *level};
  }
  std::string_view target = text.substr(0, eq);
  Directive directive;
  directive.level = LogLevel::Trace;
  if (eq != std::string_view::npos) {
    // Blanks around "=" are not trimmed, so "qel_app= debug" is refused, as is "qel_app=" with
    // nothing after it.
    const auto level = parse_level(text.substr(eq + 1));
    if (!level) return invalid("expected one of off, error, warn, info, debug, trace");
    directive.level = *level;
  }
  if (const auto bracket = target.find('['); bracket != std::string_view::npos) {
    // The only closing bracket must be the last character. The part before the opening one may be
    // empty, unlike a target without brackets.
    if (target.back() != ']' || target.find(']') != target.size() - 1) {
      return invalid("unbalanced span filter");
    }
    directive.span_scoped = true;
    target = target.substr(0, bracket);
    if (!target.empty() && !valid_target(target)) return invalid("invalid target");
  } else if (!valid_target(target)) {
    return invalid("invalid target");
  }
  directive.target = std::string(target);
  return directive;
}

void Filter::add(Directive directive) {
  if (directive.span_scoped) return;
  // Erase first, since this can move elements and would invalidate a position found earlier. The
  // new directive then goes before the first shorter target: adding "qel_app" to "qel_app::ui" and
  // "" puts it between them.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  const auto at = std::ranges::find_if(
      directives_, [&](const Directive& d) { return d.target.size() < directive.target.size(); });
  directives_.insert(at, std::move(directive));
}

std::optional<LogLevel> Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    // An empty level (off) is returned too and ends the search, so "qel_app::ui=off" silences that
    // target even when "qel_app=debug" is held.
    if (target.starts_with(d.target)) return d.level;
  }
  return std::nullopt;
}

bool Filter::enabled(std::string_view target, LogLevel level) const {
  const auto max = level_for(target);
  return max && level <= *max;
}

std::optional<LogLevel> Filter::max_level() const {
  std::optional<LogLevel> max;
  for (const auto& d : directives_) {
    if (d.level && (!max || *d.level > *max)) max = d.level;
  }
  return max;
}

// Stops at the first invalid piece and returns no partial filter. Empty text gives a filter
// without directives, which passes nothing.
Result<Filter> parse_filter(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const auto piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) {
        return std::unexpected(
            directive.error().prefixed("invalid filter directive " + debug_quoted(piece)));
      }
      filter.add(std::move(*directive));
    }
    start = comma + 1;
  }
  return filter;
}

}  // namespace qel::log
