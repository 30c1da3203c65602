#include "agent/server/transport/unreachable.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace qel::agent {
namespace {


std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::optional<std::uint16_t> mapped_http_status(std::string_view message) {
  if (!message.starts_with(kMissingGrpcStatusPrefix)) return std::nullopt;
  auto rest = trim(message.substr(kMissingGrpcStatusPrefix.size()));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::uint16_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return value;
}

// The gRPC library's texts when it could not make a connection at all.
bool is_connect_failure_text(std::string_view message) {
  if (message.starts_with("DNS resolution failed")) return true;
  if (!message.starts_with("failed to connect to all addresses")) return false;
  // The operating system's texts (strerror) of the error kinds that mean "not reachable", and
  // "timed out", which covers the system's "Connection timed out" and the library's own
  // connect, handshake and HTTP/2 SETTINGS time-outs: a server that has not answered yet.
  constexpr std::string_view kinds[] = {
      "Connection refused",        "No route to host",     "Network is unreachable",
      "Cannot assign requested address", "Network is down", "timed out",
      "No such file or directory", "Domain name not found", "DNS resolution failed"};
  for (auto kind : kinds) {
    if (message.find(kind) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_unreachable(const CallStatus& status) {
  if (auto http = mapped_http_status(status.message)) {
    return *http == 429 || *http == 502 || *http == 503 || *http == 504;
  }
  if (status.code == StatusCode::DeadlineExceeded) return true;
  return is_connect_failure_text(status.message);
}

}  // namespace qel::agent
