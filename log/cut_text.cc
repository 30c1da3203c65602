#include "log/cut_text.h"

#include <fmt/format.h>

namespace qel::log {

std::string_view cut_text(std::string_view text, std::string& storage, std::size_t limit) {
  return cut_text(text, text.size(), storage, limit);
}

std::string_view cut_text(std::string_view text, std::size_t source_bytes, std::string& storage,
                          std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::string marker = fmt::format(" \u2026 [cut from {} bytes]", source_bytes);
  std::size_t keep = limit > marker.size() ? limit - marker.size() : 0;
  // Back to the first byte of the character the cut would split (continuation bytes are
  // 10xxxxxx), so that the kept text stays whole characters.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  storage.clear();
  storage.reserve(keep + marker.size());
  storage.append(text.substr(0, keep));
  storage += marker;
  return storage;
}

}  // namespace qel::log
