// Sending one registry request and following its redirects, with the authorization kept to
// the origin it belongs to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "http/url.h"
#include "rt/result.h"

namespace qel::app {

inline constexpr int kMaxRedirects = 10;

struct OutgoingRequest {
  std::string method{};
  std::string url{};
  std::vector<http::HttpHeader> headers{};
  // Borrowed until the call returns; copied into each request that carries it.
  std::optional<std::string_view> body{};
  // The Authorization value, sent only to URLs of `authorization_origin`.
  std::optional<std::string> authorization{};
  std::optional<http::UrlOrigin> authorization_origin{};
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds stall_limit{0};
  std::uint64_t stall_floor = 1;  // bytes a second
};

// Sends the request and follows 301, 302 and 303 as GET (HEAD stays HEAD, the body is
// dropped) and 307 and 308 with method and body, at most `kMaxRedirects` times; a Location may
// be relative. A redirect without Location is returned as it is. Fails on the HTTP client's
// error, an unusable Location, a redirect from https to http, or one redirect too many; no
// error text holds a URL or a header value.
boost::asio::awaitable<Result<http::StreamedResponse>> send_following_redirects(
    http::HttpClient& http, OutgoingRequest request);

}  // namespace qel::app
