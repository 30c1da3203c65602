// The transport probe's own connection check. The gRPC library reports every failure before
// the HTTP/2 handshake as "failed to connect", so a server that does not speak HTTP/2 looks like
// an unreachable one there; this check tells the two apart: when it fails, nothing answered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/server/transport/server_url.h"
#include "rt/result.h"

namespace qel::agent {

// Resolves the authority's host, connects TCP to each address in turn and, for "https", makes
// a TLS handshake with the operating system's trusted roots, the host as server name and the
// ALPN protocol "h2", which the server must select. Closes the connection again.
boost::asio::awaitable<Result<void>> check_connection(const ServerTarget& target);

}  // namespace qel::agent
