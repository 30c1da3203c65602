/*
 * Wraps base64 text in labelled BEGIN and END lines, building the result in one string.
 */
#include "app/tls/pem.h"

#include "rt/base64.h"

namespace qel::app {

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
  constexpr std::size_t kLine = 64;
  const std::string body = rt::base64_encode(der);
  std::string out;
  // Besides the labels, the marker lines take 34 characters and a short last body line needs 2 for
  // its CR LF, so 40 covers both without a reallocation.
  out.reserve(body.size() + body.size() / kLine * 2 + 2 * label.size() + 40);
  out += "-----BEGIN ";
  out += label;
  out += "-----\r\n";
  for (std::size_t at = 0; at < body.size(); at += kLine) {
    out.append(body, at, kLine);
    out += "\r\n";
  }
  out += "-----END ";
  out += label;
  out += "-----\r\n";
  return out;
}

}  // namespace qel::app
