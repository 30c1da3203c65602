/*
 * Maps a name to plain ASCII, one output character per decoded input character.
 */
#include "app/names.h"

#include "rt/utf8.h"

namespace qel::app {

std::string sanitize_name(std::string_view name) {
  std::string out;
  // A lower bound: a UTF-8 character takes at most 4 bytes, so 5 bytes hold at least 2.
  out.reserve((name.size() + 3) / 4);
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = rt::next_scalar(name, pos);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

}  // namespace qel::app
