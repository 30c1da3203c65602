// Escaping rules of the console and JSON outputs. Malformed UTF-8 never passes through: each
// bad byte is treated as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qel::log {

// C0 controls, DEL and C1 controls (codes 0 to 31 and 127 to 159).
bool is_control(char32_t c);
bool has_control(std::string_view text);
// Unicode white space, or a control character: the value must be quoted on the console.
bool has_space_or_control(std::string_view text);

// Appends `text` with tab, carriage return, line feed, NUL, backslash and quotation mark (and,
// when asked, apostrophe) as backslash escapes and every other non-printable character (controls,
// format characters, separators other than the blank, private-use and non-characters) as
// "\u{hex}". No quotation marks around it.
void append_escaped(std::string& out, std::string_view text, bool escape_apostrophe);
// `text` in double quotes, escaped as above with apostrophes kept.
void append_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

enum class JsonEscape {
  Standard,  // backspace and form feed in their short forms too
  Capture,   // only tab, line feed and carriage return in short form
};
// Appends `text` as a JSON string, quotation marks included. Characters from DEL up are copied.
void append_json_string(std::string& out, std::string_view text,
                        JsonEscape mode = JsonEscape::Standard);

}  // namespace qel::log
