// The HTTP and HTTPS attempt of an endpoint probe: does this target answer a GET with a
// success or redirect status?
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "rt/result.h"

namespace qel::app {

// Sends "GET {path} HTTP/1.1" with a Host header alone on a fresh connection to the address
// probe_address() writes, reads the response head only (the body is never read) and closes.
// One deadline covers lookup, connect, TLS handshake, request and head. No proxy, redirects
// not followed: a 3xx is itself the answer.
//
// HTTPS verifies neither the certificate chain nor the name: the probe reads a status from the
// app's own endpoint, whose certificate is often self-signed or issued for a service name while
// the probe reaches it by address. Server name indication is sent for names, not addresses.
//
// Status 200 to 399: success. Failures (HTTPS ones too begin "http probe"):
// "http probe {path} on {host} returned {status}", "... timed out", "... failed: {error}" (an
// address that does not read back as written, refused connection, TLS failure ...), or
// "https probe client unavailable" when the process could not make its TLS client. Never logs.
boost::asio::awaitable<Result<>> http_probe_attempt(std::string host, std::uint16_t port,
                                                    std::string path, bool tls,
                                                    std::chrono::milliseconds timeout);

}  // namespace qel::app
