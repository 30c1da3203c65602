#include "rt/base64.h"

#include "rt/detail/base64_codec.h"

namespace qel::rt {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return detail::base64_encode(bytes, kAlphabet, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const auto data = text.substr(0, text.size() - pad);
  // One "=" stands for a last group of three characters, two for a group of two; a full
  // group takes none. A third "=" is left in `data` and refused there.
  if (pad > 0 && data.size() % 4 != 4 - pad) return std::nullopt;
  return detail::base64_decode_unpadded(data, kAlphabet);
}

}  // namespace qel::rt
