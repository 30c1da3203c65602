// A loopback HTTP/2 (cleartext, prior knowledge) server that answers every request with a
// bare HTTP status and no gRPC status, as a proxy's error page does. For testing how the
// client reports such answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qel::test {

class Http2StatusServer {
 public:
  explicit Http2StatusServer(int http_status);
  ~Http2StatusServer();
  Http2StatusServer(const Http2StatusServer&) = delete;
  Http2StatusServer& operator=(const Http2StatusServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::test
