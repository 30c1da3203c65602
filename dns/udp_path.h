// The UDP side of the DNS server: one socket served by a thread of its own. Internal to the
// DNS library.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>

#include "dns/server.h"

namespace qel::dns {

// Serves one UDP socket on a thread of its own, outside the runtime: the thread that wakes for
// a readable socket (poll) reads the waiting datagrams in batches (recvmmsg), answers in place
// those the backend answers at once, and sends a batch's replies together (sendmmsg). Questions
// whose answer waits go to tasks on the socket's original executor (the runtime); their replies
// come back to the path's thread through a queue and an eventfd, so that it is the only one
// that writes to the socket.
//
// The path counts as one of the server's loops until it has stopped receiving and every
// reply of a waiting answer it handed on has gone out; the server's shutdown stops it.
class UdpPath {
 public:
  // Adds the path to `st->udp_paths` and starts serving `socket`.
  static void start(const std::shared_ptr<DnsServer::State>& st,
                    boost::asio::ip::udp::socket socket);
  UdpPath(const UdpPath&) = delete;
  UdpPath& operator=(const UdpPath&) = delete;
  // Stops the thread, whatever it is doing, and joins it.
  ~UdpPath();

  struct Impl;

 private:
  explicit UdpPath(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::dns
