/*
 * Answers each finished HTTP/2 request with one fixed status and a short HTML body, building and
 * parsing the frames by hand. The constructor binds a port and starts a thread for the accept
 * loop, which gives each connection a thread of its own. A connection thread gathers bytes, cuts
 * them into frames and replies to settings, pings and ended requests. All these threads poll the
 * same wake pipe, which the destructor writes to before it joins.
 */
#include "tests/support/http2_status_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qel::test {
namespace {

constexpr std::size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
// Bit 0x1 means end of stream on headers and data but acknowledgement on settings and pings, so a
// flag can only be read together with the frame type.
constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPing = 6;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

// Puts the 9-byte header before the payload, high bytes first: 24-bit length, type, flags, 32-bit
// stream id. A 17-byte payload on stream 1 gets the length 00 00 11 and the id 00 00 00 01.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  std::string f;
  auto len = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>((len >> 16) & 0xFF);
  f += static_cast<char>((len >> 8) & 0xFF);
  f += static_cast<char>(len & 0xFF);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xFF);
  return f + payload;
}

// HPACK: ":status" as a literal without indexing (name index 8), then "content-type:
// text/html" (name index 31), so the status need not be in the static table.
std::string response_headers(int status) {
  std::string block;
  std::string code = std::to_string(status);
  // For 503 the block is 08 03 "503" 0f 10 09 "text/html", 17 bytes. The length bytes keep their
  // top bit clear, which marks the strings as plain rather than Huffman-coded.
  block += '\x08';
  block += static_cast<char>(code.size());
  block += code;
  block += '\x0f';
  block += '\x10';  // index 31 as a 4-bit prefix: 15 + 16
  std::string type = "text/html";
  block += static_cast<char>(type.size());
  block += type;
  return block;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // May take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL makes a
    // closed peer an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct Http2StatusServer::Impl {
  int status;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread thread;
  // Used only by the thread in run(), which also joins them, so it needs no lock.
  std::vector<std::thread> connections;

  // Serves each connection on a thread of its own until woken: the client may open a new
  // connection while an earlier one is still open.
  void run() {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The wake byte is never read, so the pipe stays readable and one write stops this loop and
      // every connection thread.
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) break;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      connections.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
    for (auto& t : connections) t.join();
  }

  // Until the peer closes or the server is woken to stop.
  void serve(int fd) {
    std::string in;
    bool preface_seen = false;
    // The protocol has the server open with a settings frame; an empty one keeps the defaults.
    if (!send_all(fd, frame(kSettings, 0, 0, {}))) return;
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (!preface_seen) {
        // The preface can arrive in pieces. Bytes that follow it stay in `in` as the start of the
        // first frame.
        if (in.size() < kPrefaceSize) continue;
        in.erase(0, kPrefaceSize);
        preface_seen = true;
      }
      while (in.size() >= 9) {
        auto len = (static_cast<std::uint8_t>(in[0]) << 16) |
                   (static_cast<std::uint8_t>(in[1]) << 8) | static_cast<std::uint8_t>(in[2]);
        // A frame with len 5 needs 14 bytes; until they are there it stays in `in` for the next
        // recv. One recv can also bring several frames, hence the inner loop.
        if (in.size() < 9u + len) break;
        auto type = static_cast<std::uint8_t>(in[3]);
        auto flags = static_cast<std::uint8_t>(in[4]);
        // The mask drops the reserved top bit, which is not part of the stream id.
        std::uint32_t stream = ((static_cast<std::uint8_t>(in[5]) & 0x7F) << 24) |
                               (static_cast<std::uint8_t>(in[6]) << 16) |
                               (static_cast<std::uint8_t>(in[7]) << 8) |
                               static_cast<std::uint8_t>(in[8]);
        std::string payload = in.substr(9, len);
        in.erase(0, 9 + len);
        std::string reply;
        // Acknowledgements get no answer. Frames matching none of these branches leave `reply`
        // empty and are dropped.
        if (type == kSettings && !(flags & kAck)) {
          reply = frame(kSettings, kAck, 0, {});
        } else if (type == kPing && !(flags & kAck)) {
          reply = frame(kPing, kAck, 0, payload);
        } else if ((type == kHeaders || type == kData) && (flags & kEndStream)) {
          // Answered once the request is complete, as a proxy does; gRPC 1.51 can leave a call
          // that is answered and ended while it still writes its request without completion.
          reply = frame(kHeaders, kEndHeaders, stream, response_headers(status)) +
                  frame(kData, kEndStream, stream, "<html>error</html>");
        }
        if (!reply.empty() && !send_all(fd, reply)) return;
      }
    }
  }
};

Http2StatusServer::Http2StatusServer(int http_status) : impl_(std::make_unique<Impl>()) {
  impl_->status = http_status;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back.
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 8) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(impl_->wake) != 0) {
    throw std::runtime_error("HTTP/2 status server did not start");
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, because run() and serve() read the status, listener and pipe without a lock.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Http2StatusServer::~Http2StatusServer() {
  // The descriptors are closed only after the join, since the threads poll them until they end.
  [[maybe_unused]] auto n = ::write(impl_->wake[1], "x", 1);
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::uint16_t Http2StatusServer::port() const { return impl_->port; }

std::string Http2StatusServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace qel::test
