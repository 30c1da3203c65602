// The outcome of a failed server call, independent of the gRPC library: a status code, its
// message text and the metadata the server sent with it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/server/metadata.h"
#include "rt/result.h"

namespace qel::agent {

// gRPC status codes, with gRPC's numbering.
enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Ok", "Cancelled", ... "Unauthenticated"; "Unknown" for a number outside the table.
std::string_view code_name(StatusCode code);

struct [[nodiscard]] CallStatus {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  // The server's initial metadata followed by its trailing metadata.
  Metadata metadata;
};

template <class T>
using CallResult = Expected<T, CallStatus>;

// "Unavailable: connection refused": the code name, ": ", the message.
std::string describe(const CallStatus& status);

// The gRPC code an HTTP status maps to when a response carries no grpc-status.
StatusCode code_for_http_status(int http_status);

// The start of the message of a response that carried no grpc-status; the HTTP status follows.
inline constexpr std::string_view kMissingGrpcStatusPrefix =
    "grpc-status header missing, mapped from HTTP status code ";

// Rewrites the statuses that the gRPC library words differently from the rest of the agent:
// an HTTP response without grpc-status becomes "grpc-status header missing, mapped from HTTP
// status code N" with the mapped code, and an over-large inbound message becomes OUT_OF_RANGE.
// Every other status is returned unchanged.
CallStatus normalize_status(CallStatus status);

// The inbound message size limit of every call, in bytes.
inline constexpr std::size_t kMaxInboundMessage = 4 * 1024 * 1024;

// The status of a received message larger than kMaxInboundMessage.
CallStatus message_too_large(std::size_t size);

}  // namespace qel::agent
