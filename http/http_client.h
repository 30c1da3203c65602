// HTTP requests (enrollment, registries, probes): the seam callers take by reference.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace qel::http {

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
  // Connecting, TLS handshake included; zero means libcurl's default (300 s).
  std::chrono::milliseconds connect_limit{0};
  // The speed floor: the transfer fails when less than `stall_floor` bytes a second moved on
  // average over a window of `stall_limit`. Windows follow one another from the start of the
  // request (the wait for the reply counts) and each is judged alone, so a peer that sends a
  // burst now and then still fails; time while a streamed body is paused for its reader does
  // not count. A zero limit means no floor.
  std::chrono::milliseconds stall_limit{0};
  std::uint64_t stall_floor = 1;  // bytes a second
};

// The first header of that name (any letter case) among received headers.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name);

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

class BodyChannel;  // http_client.cc

// A reply whose body is read while it arrives. Made by `HttpClient::open`; move-only.
// Dropping it before the end of the body aborts the transfer (the connection closes).
class StreamedResponse {
 public:
  int status = 0;
  // As the server sent it; empty over HTTP/2.
  std::string reason{};
  // Names in lower case, in the order received; a repeated header appears once per line.
  std::vector<HttpHeader> headers{};

  // Without a body: reading fails. (Asio's co_spawn needs a default value.)
  StreamedResponse() = default;
  explicit StreamedResponse(std::shared_ptr<BodyChannel> body);
  StreamedResponse(StreamedResponse&&) noexcept;
  StreamedResponse& operator=(StreamedResponse&&) noexcept;
  ~StreamedResponse();

  // The first header of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;

  // The body bytes received since the last read, waiting when none are buffered; an empty
  // text once the body is complete; an error when it broke off (the error repeats on later
  // reads). The transfer pauses while the client's `stream_buffer_bytes` are buffered, so a
  // slow reader holds about that much. One read at a time, on one object. Cancellation ends
  // the wait with system_error(operation_aborted); no byte is lost, and reading may go on.
  boost::asio::awaitable<Result<std::string>> read_some();
  // Everything that remains.
  boost::asio::awaitable<Result<std::string>> read_all();
  // Gives a text read_some returned back once its bytes are used, so that the body's next
  // pieces reuse its memory. Optional.
  void recycle(std::string used);

 private:
  void abandon() noexcept;

  std::shared_ptr<BodyChannel> body_;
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

  // Sends one request and returns once the status and headers arrived; the body is then read
  // from the result. Redirects, errors and cancellation as for `send`; an error after the
  // headers reaches the body's reader. Thread-safe.
  virtual boost::asio::awaitable<Result<StreamedResponse>> open(HttpRequest request) = 0;
};

struct HttpClientOptions {
  // The built-in set of trusted roots: Debian's CA bundle.
  std::filesystem::path ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
  // PEM certificates trusted in addition to the bundle (tests add their own authority).
  std::vector<std::string> extra_ca_pem{};
  // How much of a streamed body is buffered before the transfer pauses for its reader (a
  // little more arrives with the piece that fills it). A reader that hashes and writes a blob
  // keeps up on average but not piece by piece: 4 MiB leaves a pause every 6 MiB or so of a
  // large download, 1 MiB one every 1.3 MiB.
  std::size_t stream_buffer_bytes = std::size_t{4} << 20;
};

// The libcurl client: HTTP/1.1 and HTTP/2 (over TLS by negotiation), http and https only.
// One background thread drives all of its transfers; destroying the client ends any transfer
// still running with an error.
std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options = {});

// Process-wide set-up of the HTTP library. Call once in main before any thread starts.
Result<> init_http_library();

// The standard reason phrase of a status code, or nothing for a code without one.
std::optional<std::string_view> standard_reason_phrase(int status);

}  // namespace qel::http
