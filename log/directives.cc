/*
 * Builds the console filter from fixed defaults and an optional user value. The defaults are
 * written as directive text and go through the same parser as user input; the user's valid pieces
 * are then added on top, so one with the same target replaces the default. The value is read
 * twice: first to decide which "=off" defaults to leave out, then to add its directives.
 */
#include "log/directives.h"

#include <cstdlib>

#include "log/escape.h"
#include "log/journal.h"
#include "rt/utf8.h"

namespace qel::log {
namespace {

template <class F>
void for_each_piece(std::string_view text, F f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const auto piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) f(piece);
    start = comma + 1;
  }
}

// Whether a valid `piece` covers `off_target`, by whole path segments: "consensus=debug" covers
// "consensus::replication" because "::" follows the shared start, while "consensus::rep=debug"
// does not. An invalid piece covers nothing.
bool names_target(std::string_view piece, std::string_view off_target) {
  if (!parse_directive(piece)) return false;
  std::string_view target = piece.substr(0, piece.find('='));
  target = trim(target.substr(0, target.find('[')));
  // A level name alone applies to every target ("off" and the digits are not names).
  if (const auto level = parse_level(target); level && *level && target.size() > 1) return true;
  if (target.empty()) return false;
  return target == off_target ||
         (off_target.starts_with(target) && off_target.substr(target.size()).starts_with("::"));
}

}  // namespace

std::string default_directives(LogLevel level, std::optional<std::string_view> variable) {
  std::string text = "warn";
  for (auto target : kComponentTargets) {
    text += ',';
    text += target;
    text += '=';
    text += level_name(level);
  }
  for (auto off_target : kSwitchedOffTargets) {
    bool named = false;
    if (variable) {
      for_each_piece(*variable, [&](std::string_view piece) {
        named = named || names_target(piece, off_target);
      });
    }
    // The longest matching target wins in a Filter, so "consensus::replication=off" would beat a
    // user's shorter "consensus=debug" or plain "debug". It has to be left out, as adding the
    // user's directive later would not override it.
    if (!named) {
      text += ',';
      text += off_target;
      text += "=off";
    }
  }
  return text;
}

Result<ConsoleFilter> console_filter(LogLevel level, std::optional<std::string_view> variable) {
  // `trim` knows ASCII blanks only. Without the Unicode check, a lone no-break space would pass as
  // a target name and be added at trace level.
  if (variable && (trim(*variable).empty() || (rt::is_valid_utf8(*variable) &&
                                               rt::trim_unicode_whitespace(*variable).empty()))) {
    variable.reset();
  }
  auto base = parse_filter(default_directives(level, variable));
  if (!base) return std::unexpected(base.error().prefixed("invalid base log filter"));
  ConsoleFilter out{std::move(*base), {}};
  if (variable) {
    for_each_piece(*variable, [&](std::string_view piece) {
      if (auto directive = parse_directive(piece)) {
        out.filter.add(std::move(*directive));
      } else {
        out.complaints.push_back("ignoring invalid " + std::string(kDirectiveVariable) +
                                 " directive " + debug_quoted(piece) + ": " +
                                 directive.error().message());
      }
    });
  }
  return out;
}

Result<Filter> console_filter(const LogOptions& options) {
  std::optional<std::string_view> variable;
  if (const char* value = std::getenv(std::string(kDirectiveVariable).c_str())) {
    if (rt::is_valid_utf8(value)) variable = value;
  }
  auto filter = console_filter(options.level, variable);
  if (!filter) return std::unexpected(filter.error());
  std::string complaints;
  for (const auto& line : filter->complaints) complaints += line + "\n";
  write_stderr_lines(LogLevel::Warn, complaints);
  return std::move(filter->filter);
}

Filter default_filter(LogLevel level) {
  auto filter = parse_filter(default_directives(level, std::nullopt));
  if (!filter) std::abort();  // "default log filter is valid": the text is fixed
  return std::move(*filter);
}

}  // namespace qel::log
