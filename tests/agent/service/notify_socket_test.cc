/*
 * Sends service state messages to a receiver that plays the service manager, over a socket address
 * given as a file path or as an abstract name. Opening checks the form and length of the address;
 * whether somebody listens there shows at the first send.
 */
#include "agent/service/notify_socket.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/notify_receiver.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::service {
namespace {

TEST(NotifySocket, SendsEachMessageAsOneDatagram) {
  for (auto name : {test::NotifyReceiver::Name::path, test::NotifyReceiver::Name::abstract}) {
    test::NotifyReceiver manager(name);
    SCOPED_TRACE(manager.address());
    auto socket = NotifySocket::open(manager.address());
    ASSERT_TRUE(socket) << socket.error().message();
    ASSERT_TRUE(socket->send("READY=1\nSTATUS=running"));
    ASSERT_TRUE(socket->send("STOPPING=1"));
    // Two sends must come out as two reads, so the line break inside the first message is no
    // boundary.
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=running");
    EXPECT_EQ(manager.next(), "STOPPING=1");
  }
}

// A Unix socket address holds 108 bytes. A path also needs its closing null byte, so "/" with 107
// letters takes 109 and is refused, while 106 letters fit. In an abstract name "@" stands for the
// leading null byte and nothing closes it, so 107 letters fit and 108 do not.
TEST(NotifySocket, RefusesAddressesItCannotSpeakTo) {
  const struct {
    std::string address;
    const char* error;
  } cases[] = {
      {"run/systemd/notify", "neither an absolute path nor an abstract name"},
      {"vsock:2:1234", "neither an absolute path nor an abstract name"},
      {"", "neither an absolute path nor an abstract name"},
      {"@", "invalid notify socket address"},
      {"/" + std::string(107, 'a'), "invalid notify socket address"},
      {"@" + std::string(108, 'a'), "invalid notify socket address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto socket = NotifySocket::open(c.address);
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.error().message().find(c.error), std::string::npos)
        << socket.error().message();
  }
  // The longest of each kind still fits.
  EXPECT_TRUE(NotifySocket::open("/" + std::string(106, 'a')));
  EXPECT_TRUE(NotifySocket::open("@" + std::string(107, 'a')));
}

TEST(NotifySocket, ASendWithNoManagerListeningFails) {
  test::TempDir dir;
  const auto address = (dir / "gone").string();
  // Succeeds though no file has that name; the send below is what fails.
  auto socket = NotifySocket::open(address);
  ASSERT_TRUE(socket) << socket.error().message();
  auto sent = socket->send("READY=1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "send to the notify socket " + address + ": No such file or directory");
}

}  // namespace
}  // namespace qel::agent::service
