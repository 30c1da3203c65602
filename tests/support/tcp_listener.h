// A listening TCP socket the test holds on a loopback address, port chosen by the system.
// Connections wait in its queue until the test accepts them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

class TcpListener {
 public:
  // `address`: a numeric IPv4 address ("127.0.0.1", or "0.0.0.0" for every address).
  explicit TcpListener(const char* address = "127.0.0.1", int backlog = 16);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Fills the queue with connections of the test's own (backlog 0 holds one), after which
  // the system drops further connection requests, as a filtering firewall would: a connect
  // to this port then neither succeeds nor is refused.
  void fill_queue();
  // Blocks until a connection arrives, then closes it at once.
  void close_next();
  // Blocks until a connection arrives, reads its request head (up to the blank line), sends
  // `pieces` with a short pause between them, and closes it.
  void answer_next(const std::vector<std::string>& pieces);

 private:
  int fd_ = -1;
  int backlog_ = 0;
  std::uint16_t port_ = 0;
  std::vector<int> queued_;
};

}  // namespace qel::test
