// The host's end of a plugin session in tests: a socket pair whose other end the session
// reads and writes, served from the test thread with bounded blocking calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::prov::testing {

class HostPipe {
 public:
  HostPipe() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    host_ = fds[0];
    plugin_ = fds[1];
  }
  ~HostPipe() {
    close_host();
    if (plugin_ >= 0) ::close(plugin_);
  }
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  // The plugin's ends, for the session: its input and its output (one socket, two handles).
  boost::asio::posix::stream_descriptor plugin_input(boost::asio::any_io_executor ex) {
    return boost::asio::posix::stream_descriptor(ex, ::dup(plugin_));
  }
  boost::asio::posix::stream_descriptor plugin_output(boost::asio::any_io_executor ex) {
    return boost::asio::posix::stream_descriptor(ex, ::dup(plugin_));
  }
  // Closes the test's own handle of the plugin's end, so that the host sees end of input
  // once the session's handles are gone.
  void release_plugin_end() {
    if (plugin_ >= 0) ::close(plugin_);
    plugin_ = -1;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(host_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("host write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line the plugin wrote (line feed included); nullopt when nothing complete came
  // within the timeout or the plugin closed its side.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{host_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(host_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends the host's writing side: the plugin reads end of input.
  void end_input() { ::shutdown(host_, SHUT_WR); }
  void close_host() {
    if (host_ >= 0) ::close(host_);
    host_ = -1;
  }

 private:
  int host_ = -1;
  int plugin_ = -1;
  std::string buffer_;
};

}  // namespace qel::prov::testing
