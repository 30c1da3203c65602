/*
 * Names and prints call statuses, and rewrites two errors that the gRPC library reports only
 * through its message wording. normalize_status recognises them by prefix and reads the number
 * that follows; any other status passes through unchanged.
 */
#include "agent/server/call_status.h"

#include <array>
#include <charconv>

namespace qel::agent {
namespace {

// Indexed by the numeric status code, so the order must follow the enum; entry 2, "Unknown", also
// serves codes outside the table.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",          "Unknown",      "InvalidArgument", "DeadlineExceeded",
    "NotFound", "AlreadyExists",      "PermissionDenied", "ResourceExhausted",
    "FailedPrecondition", "Aborted",  "OutOfRange",   "Unimplemented",   "Internal",
    "Unavailable", "DataLoss",        "Unauthenticated"};

// The gRPC library's own wording for a response whose HTTP status is not 200.
constexpr std::string_view kHttpStatusPrefix = "Received http2 header with status: ";
constexpr std::string_view kTooLargePrefix = "Received message larger than max (";

// Stops at the first non-digit, so "12 vs" gives 12; no digits at the start, or a value that
// overflows, gives nullopt.
std::optional<unsigned long long> leading_number(std::string_view text) {
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return n;
}

}  // namespace

std::string_view code_name(StatusCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < kCodeNames.size() ? kCodeNames[i] : kCodeNames[2];
}

std::string describe(const CallStatus& status) {
  std::string out(code_name(status.code));
  out += ": ";
  out += status.message;
  return out;
}

StatusCode code_for_http_status(int http_status) {
  switch (http_status) {
    case 400: return StatusCode::Internal;
    case 401: return StatusCode::Unauthenticated;
    case 403: return StatusCode::PermissionDenied;
    case 404: return StatusCode::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::Unavailable;
    default: return StatusCode::Unknown;
  }
}

CallStatus normalize_status(CallStatus status) {
  std::string_view msg = status.message;
  if (msg.starts_with(kHttpStatusPrefix)) {
    auto rest = msg.substr(kHttpStatusPrefix.size());
    auto n = leading_number(rest);
    // The length test accepts only a bare number: "502" passes, while "502 x" and "0502" do not
    // and leave the status as it was.
    if (n && *n <= 999 && std::to_string(*n).size() == rest.size()) {
      status.code = code_for_http_status(static_cast<int>(*n));
      // `msg` and `rest` view the string replaced here and must not be read afterwards; `n` is a
      // copy.
      status.message = std::string(kMissingGrpcStatusPrefix) + std::to_string(*n);
    }
  } else if (status.code == StatusCode::ResourceExhausted && msg.starts_with(kTooLargePrefix)) {
    // The first number is taken as the message's size: "(5000 vs. 4000)" yields 5000. The code
    // then changes from ResourceExhausted to OutOfRange, while a ResourceExhausted with other
    // wording keeps its code.
    if (auto n = leading_number(msg.substr(kTooLargePrefix.size()))) {
      return message_too_large(*n);
    }
  }
  return status;
}

CallStatus message_too_large(std::size_t size) {
  return CallStatus{StatusCode::OutOfRange,
                    "received message of " + std::to_string(size) +
                        " bytes exceeds the limit of " + std::to_string(kMaxInboundMessage) +
                        " bytes",
                    {}};
}

}  // namespace qel::agent
