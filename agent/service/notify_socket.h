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

  // Sends `message` as one datagram. Like sd_notify, it blocks while the manager's queue is
  // full. Safe from several threads at once.
  Result<void> send(std::string_view message) const;

 private:
  NotifySocket(rt::Fd fd, std::string address);

  rt::Fd fd_;
  std::string address_;  // as given: the error texts name it
};

}  // namespace qel::agent::service
