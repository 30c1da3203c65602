// Writing DER bytes as PEM text, the form the node hands out for the keys and certification
// requests it makes. OpenSSL's own writer ends its lines with LF alone; peers of this system
// expect CR LF.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::app {

// "-----BEGIN {label}-----", the standard padded base64 of `der` in lines of 64 characters
// (the last may be shorter; none for empty bytes), "-----END {label}-----"; every line, the
// last one included, ends with CR LF.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace qel::app
