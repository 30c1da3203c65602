// The manager's end of systemd's notify protocol: a Unix datagram socket the test owns,
// named by a path in a private directory or by an abstract name, whose datagrams it reads.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/temp_dir.h"

namespace qel::test {

class NotifyReceiver {
 public:
  enum class Name { path, abstract };

  explicit NotifyReceiver(Name name = Name::path);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  // The socket's address as NOTIFY_SOCKET holds it ("/..." or "@...").
  const std::string& address() const { return address_; }

  // The next datagram; empty when none came within `timeout`.
  std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Fills the socket's queue, as a manager that stops reading leaves it: from then on a send
  // that does not wait fails with EAGAIN and one that waits blocks for good.
  void fill();

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string address_;
};

}  // namespace qel::test
