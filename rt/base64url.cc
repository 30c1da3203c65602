/*
 * Binds the shared base64 codec to the URL alphabet, without padding in either direction.
 */
#include "rt/base64url.h"

#include "rt/detail/base64_codec.h"

namespace qel::rt {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return detail::base64_encode(bytes, kAlphabet, false);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // The alphabet passed has no "=", so padded text is refused as a foreign character.
  return detail::base64_decode_unpadded(text, kAlphabet);
}

}  // namespace qel::rt
