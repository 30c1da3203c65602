// The machine's own limit for the DNS benchmark: the least a UDP DNS server can do per query.
// One thread, one socket, recvmmsg and sendmmsg in batches of up to 64, and a canned reply (the
// request's header and question with QR and AA set and one fixed A record). Whatever a real
// server answers, it cannot be cheaper than this on the same CPU.
//   dns_min_responder    prints the bound loopback port, then serves until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kBufSize = 1232;
// Owner: a pointer to the question name; A, IN, TTL 5, 10.0.0.1.
constexpr std::uint8_t kAnswer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 10, 0, 0, 1};

// The length of the response built in `out` from the request `in`, or 0 when there is nothing
// to answer (no header, no complete question).
std::size_t canned_reply(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  if (len < 12 || (in[2] & 0x80) != 0) return 0;
  std::size_t pos = 12;
  while (pos < len && in[pos] != 0) {
    if ((in[pos] & 0xc0) != 0) return 0;
    pos += 1 + in[pos];
  }
  pos += 1 + 4;  // the root label, type and class
  if (pos > len || pos + sizeof kAnswer > kBufSize) return 0;
  std::memcpy(out, in, pos);
  out[2] |= 0x84;  // QR, AA
  out[3] = 0;
  out[6] = 0, out[7] = 1;   // ANCOUNT
  out[8] = 0, out[9] = 0;   // NSCOUNT
  out[10] = 0, out[11] = 0; // ARCOUNT
  std::memcpy(out + pos, kAnswer, sizeof kAnswer);
  return pos + sizeof kAnswer;
}

}  // namespace

int main() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t addr_len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len);
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  static std::array<std::array<std::uint8_t, kBufSize>, kBatch> in{};
  static std::array<std::array<std::uint8_t, kBufSize>, kBatch> out{};
  std::array<sockaddr_in6, kBatch> peers{};
  std::array<iovec, kBatch> in_iov{};
  std::array<iovec, kBatch> out_iov{};
  std::array<mmsghdr, kBatch> in_msgs{};
  std::array<mmsghdr, kBatch> out_msgs{};
  for (int i = 0; i < kBatch; ++i) {
    in_iov[i] = {in[i].data(), kBufSize};
    in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
    in_msgs[i].msg_hdr.msg_iovlen = 1;
    in_msgs[i].msg_hdr.msg_name = &peers[i];
  }
  for (;;) {
    for (auto& m : in_msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in6);
    int n = ::recvmmsg(fd, in_msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("recvmmsg");
      return 1;
    }
    unsigned replies = 0;
    for (int i = 0; i < n; ++i) {
      auto len = canned_reply(in[i].data(), in_msgs[i].msg_len, out[replies].data());
      if (len == 0) continue;
      out_iov[replies] = {out[replies].data(), len};
      out_msgs[replies].msg_hdr = {};
      out_msgs[replies].msg_hdr.msg_iov = &out_iov[replies];
      out_msgs[replies].msg_hdr.msg_iovlen = 1;
      out_msgs[replies].msg_hdr.msg_name = &peers[i];
      out_msgs[replies].msg_hdr.msg_namelen = in_msgs[i].msg_hdr.msg_namelen;
      ++replies;
    }
    for (unsigned sent = 0; sent < replies;) {
      int k = ::sendmmsg(fd, out_msgs.data() + sent, replies - sent, 0);
      if (k < 0) {
        if (errno == EINTR) continue;
        break;  // a lost reply; the client counts it
      }
      sent += static_cast<unsigned>(k);
    }
  }
}
