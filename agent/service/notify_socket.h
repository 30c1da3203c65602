// The sending side of systemd's notify protocol: each message is one datagram to the Unix
// socket that NOTIFY_SOCKET names, newline-separated "KEY=value" assignments.
#pragma once

#include <string>
#include <string_view>

#include "rt/fd.h"
#include "rt/result.h"

namespace qel::agent::service {

class NotifySocket {
 public:
  // `address` as NOTIFY_SOCKET holds it: an absolute path, or "@" and a name in the abstract
  // namespace. Other forms (systemd's "vsock:" addresses) fail.
  static Result<NotifySocket> open(std::string_view address);

  enum class Sent { Delivered, QueueFull };

  // Sends `message` as one datagram, without waiting: when the manager's queue is full (a
  // manager that does not read) the message is not sent and QueueFull comes back, since a
  // wait there would hold the agent's start or stop for as long as the manager pleases. Safe
  // from several threads at once.
  Result<Sent> send(std::string_view message) const;

 private:
  NotifySocket(rt::Fd fd, std::string address);

  rt::Fd fd_;
  std::string address_;  // as given: the error texts name it
};

}  // namespace qel::agent::service
