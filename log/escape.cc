/*
 * Turns text into forms fit for a console line or a JSON string. Each loop decodes one character
 * with rt::next_scalar, which moves `pos` forward, and compares `pos` with the remembered `start`
 * to learn how many bytes were read. That length separates a malformed byte from a real U+FFFD,
 * and it lets unescaped characters be copied as their source bytes instead of being encoded again.
 */
#include "log/escape.h"

#include <fmt/format.h>

#include "rt/utf8.h"

namespace qel::log {
namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool is_unicode_space(char32_t c) {
  return in(c, 0x09, 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         in(c, 0x2000, 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters a terminal would not show as themselves: controls, format characters (bidi
// overrides among them), separators other than the blank, private use and non-characters.
bool is_printable(char32_t c) {
  if (c == rt::kReplacementChar) return true;
  if (is_control(c)) return false;
  if (c != 0x20 && is_unicode_space(c)) return false;
  if (c == 0xAD || in(c, 0x600, 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
      in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x206F) || c == 0xFEFF ||
      in(c, 0xFFF9, 0xFFFB) || in(c, 0xE0000, 0xE0FFF)) {
    return false;
  }
  // Private use: one block in the basic plane, then everything from plane 15 up.
  if (in(c, 0xE000, 0xF8FF) || c >= 0xF0000) return false;
  // The mask ignores the plane and the lowest bit, so it catches the last two codes of each plane,
  // such as U+FFFE, U+FFFF and U+1FFFE.
  if (in(c, 0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void append_escaped_impl(std::string& out, std::string_view text, bool escape_apostrophe) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = rt::next_scalar(text, pos);
    // In this switch `continue` moves on to the next character of the text, while `break` leads to
    // the general handling below.
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\'':
        out += escape_apostrophe ? "\\'" : "'";
        continue;
      default:
        break;
    }
    const bool malformed = c == rt::kReplacementChar && pos - start == 1;
    if (malformed || !is_printable(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

}  // namespace

bool is_control(char32_t c) { return c <= 31 || in(c, 127, 159); }

// Works on decoded characters, not bytes: the pair C2 85 is the control U+0085, but a stray 0x85
// reads as U+FFFD and does not count.
bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control(rt::next_scalar(text, pos))) return true;
  }
  return false;
}

bool has_space_or_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = rt::next_scalar(text, pos);
    if (is_control(c) || is_unicode_space(c)) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text, bool escape_apostrophe) {
  append_escaped_impl(out, text, escape_apostrophe);
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped_impl(out, text, false);
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// ASCII from the blank up, other than quotation mark and backslash: copied as is by every
// JSON mode.
static bool is_plain_json_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

// Bytes from 0x80 up are never taken as plain, so every multi-byte sequence passes through the
// decoder and a malformed one cannot slip into the output with a copied run.
void append_json_string(std::string& out, std::string_view text, JsonEscape mode) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Runs of plain bytes are copied at once; everything else goes one character at a time.
    while (pos < text.size() && is_plain_json_byte(text[pos])) ++pos;
    if (pos != start) {
      out.append(text.substr(start, pos - start));
      // Back to the loop condition, because the run may have reached the end of the text, where
      // there is no character left to decode.
      continue;
    }
    const char32_t c = rt::next_scalar(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\b':
        if (mode == JsonEscape::Standard) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (mode == JsonEscape::Standard) {
          out += "\\f";
          continue;
        }
        break;
      default:
        break;
    }
    if (c < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    } else if (c == rt::kReplacementChar && pos - start == 1) {
      out += "\xEF\xBF\xBD";  // keep the output valid UTF-8
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

}  // namespace qel::log
