// Whether a failed transport probe means "server not reachable now" (retry) or "a server
// answered but does not speak native gRPC" (use the tunnel).
#pragma once

#include "agent/server/call_status.h"

namespace qel::agent {

// `status` as the client reports it (an HTTP answer without grpc-status already rewritten).
// True for:
//  1. "grpc-status header missing, mapped from HTTP status code N" with N 429, 502, 503 or 504
//     (any other N that parses: false);
//  2. DEADLINE_EXCEEDED;
//  3. a connection the gRPC library could not make because of name resolution or an OS error
//     of kind not-found, refused, host or network unreachable, address not available, network
//     down or timed out, read from the library's own connect-failure text; a connection
//     attempt the library itself timed out (before the server's HTTP/2 SETTINGS, say) too.
// A connection that was made and then closed or reset (an HTTP/1.1 server reading the HTTP/2
// preface, for example) is not unreachable: the server answered. The probe runs its own
// connection check (resolve, TCP, TLS with "h2") first, so TLS failures never get here.
bool is_unreachable(const CallStatus& status);

}  // namespace qel::agent
