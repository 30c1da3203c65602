#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"

namespace qel::test {

// What the server answers to one request.
struct HttpReply {
  int status = 200;
  // Sent as given; empty sends the status line without a phrase ("HTTP/1.1 200 ").
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answers: holds the connection until the client closes it or the server stops.
  bool hang = false;
  // Sends the status line and headers announcing `body`, then only half of it, and closes.
  bool truncate_body = false;
  // Waits this long between the headers and the body.
  std::chrono::milliseconds body_delay{0};
  // After `body`, more of it: `piece` every `interval`, `pieces` times (0: until the client
  // closes or the server stops), then the connection closes. Unless the headers give a
  // Content-Length, the reply has none and its body ends with the connection.
  struct Stream {
    std::string piece{};
    std::chrono::milliseconds interval{0};
    std::size_t pieces = 0;
  };
  std::optional<Stream> stream{};

  // A reply that never ends: status 200 with this Content-Type, then one blank of body every
  // `interval` until the client gives up (a registry that drips its manifest).
  static HttpReply dripping(std::string content_type, std::chrono::milliseconds interval) {
    HttpReply reply;
    reply.headers = {{"Content-Type", std::move(content_type)}};
    reply.body = "{";
    reply.stream = Stream{.piece = " ", .interval = interval};
    return reply;
  }
};

struct RecordedRequest {
  std::string method{};
  std::string target{};  // as on the request line, e.g. "/api/x?y=1"
  std::string version{};
  std::vector<std::pair<std::string, std::string>> headers{};  // names as sent
  std::string body{};     // de-chunked
  std::chrono::system_clock::time_point received_at{};  // when it was read in full

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// Which loopback address a server listens on.
enum class Loopback { V4, V6 };  // 127.0.0.1, ::1

// Computes the reply to one request; called on the connection's thread, so concurrent calls
// for different connections happen.
using HttpHandler = std::function<HttpReply(const RecordedRequest&)>;

// A real HTTP/1.1 server on 127.0.0.1 (or ::1), port chosen by the system, plain or TLS.
// Replies are scripted: each request takes the next queued reply; when none is queued, the
// handler's reply when one is set, else the default one. Keep-alive connections are served in
// order; each connection has its own thread.
class HttpServer {
 public:
  explicit HttpServer(Loopback loopback = Loopback::V4);  // plain http
  // https with this certificate
  explicit HttpServer(const TlsIdentity& identity, Loopback loopback = Loopback::V4);
  ~HttpServer();  // closes the listener and every connection, joins the threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", "http://[::1]:<port>" or "https://...", without a trailing
  // slash.
  std::string url() const;

  void push(HttpReply reply);
  void set_default(HttpReply reply);  // initially 404 "Not Found"
  void set_handler(HttpHandler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits (bounded) until at least `count` requests were received in full.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (bounded) until the client closed at least `count` connections.
  bool wait_for_client_closes(std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Connection;
  void start(Loopback loopback);
  void accept_loop();
  void serve(std::shared_ptr<Connection> conn);
  HttpReply next_reply(const RecordedRequest& request);

  struct SslContext;
  std::unique_ptr<SslContext> tls_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Loopback loopback_ = Loopback::V4;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<HttpReply> replies_;
  HttpReply default_reply_;
  HttpHandler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t client_closes_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qel::test
