// HTTP requests (enrollment, registries, probes): the seam callers take by reference.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace qel::agent {

struct HttpHeader {
  std::string name{};
  std::string value{};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};
  // The whole exchange, connection to last body byte; zero means no limit.
  std::chrono::milliseconds time_limit{0};
};

struct HttpResponse {
  int status = 0;
  // As the server sent it; empty over HTTP/2, which has none.
  std::string reason{};
  // Names in lower case, in the order received (the final response's headers only).
  std::vector<HttpHeader> headers{};
  // Raw bytes as received.
  std::string body{};
  // Set when the status and headers arrived but reading the body failed; `body` then holds
  // what arrived before the failure.
  std::optional<std::string> body_error{};

  // The first header of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request and reads the whole reply. Redirects are returned as responses, never
  // followed. A reply of any status is a response; an error names what failed (bad URL or
  // header, connection, TLS, time limit). Error texts never contain header values.
  // Cancellation (Asio per-operation cancellation, as in `a || b`) ends the transfer at once
  // and throws system_error(operation_aborted). Thread-safe.
  virtual boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;
};

struct HttpClientOptions {
  // The built-in set of trusted roots: Debian's CA bundle.
  std::filesystem::path ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
  // PEM certificates trusted in addition to the bundle (tests add their own authority).
  std::vector<std::string> extra_ca_pem{};
};

// The libcurl client: HTTP/1.1 and HTTP/2 (over TLS by negotiation), http and https only.
// One background thread drives all of its transfers; destroying the client ends any transfer
// still running with an error.
std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options = {});

// Process-wide set-up of the HTTP library. Call once in main before any thread starts.
Result<> init_http_library();

// The standard reason phrase of a status code, or nothing for a code without one.
std::optional<std::string_view> standard_reason_phrase(int status);

}  // namespace qel::agent
