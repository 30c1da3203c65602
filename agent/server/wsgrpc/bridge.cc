/*
 * Accepts connections on a Unix-domain socket and carries each one over a WebSocket tunnel of its
 * own. start() creates the socket and a thread that runs the io_context; accept_loop takes
 * connections there and spawns serve_connection for each, which opens the tunnel and then runs
 * pump_tunnel. Two pumps per connection copy the two directions at the same time. The coroutines
 * all run on that one thread, so they share Impl without locks.
 */
#include "agent/server/wsgrpc/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "log/log.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

// Makes awaited operations return their error code as a value instead of throwing, so the pumps
// can tell an end of input from a failure.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16 * 1024;

// Returns true when it ended cleanly (end of the local input).
asio::awaitable<bool> pump_up(stream_protocol::socket& local, TunnelIo& tunnel) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), kUse);
    // The tunnel is shut down after any read error, but only a real end of input followed by a
    // successful close counts as clean. The other direction may go on after that.
    if (ec) {
      auto closed = co_await tunnel.shutdown();
      co_return ec == asio::error::eof && closed.has_value();
    }
    if (!co_await tunnel.write(std::span(buffer.data(), n))) co_return false;
  }
}

asio::awaitable<bool> pump_down(stream_protocol::socket& local, TunnelIo& tunnel) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (;;) {
    auto n = co_await tunnel.read_some(buffer);
    if (!n) co_return false;
    // Zero bytes mean the end of the tunnel's stream. Only the sending side is shut down, so the
    // peer sees an end of input after the last byte and can still send.
    if (*n == 0) {
      boost::system::error_code ignored;
      local.shutdown(stream_protocol::socket::shutdown_send, ignored);
      co_return true;
    }
    auto [ec, written] = co_await asio::async_write(local, asio::buffer(buffer.data(), *n), kUse);
    if (ec) co_return false;
  }
}

// Runs both pumps; the first that fails ends the other by closing the local socket.
asio::awaitable<void> pump_guarded(stream_protocol::socket& local, TunnelIo& tunnel, bool up) {
  bool clean = false;
  if (up) {
    clean = co_await pump_up(local, tunnel);
  } else {
    clean = co_await pump_down(local, tunnel);
  }
  // A clean end must leave the socket open, because the other pump may still be using it.
  if (!clean) {
    boost::system::error_code ignored;
    local.close(ignored);
  }
}

}  // namespace

asio::awaitable<void> pump_tunnel(stream_protocol::socket& local, TunnelIo& tunnel) {
  // The && operator waits for both pumps, so `local` and `tunnel`, held here by reference, must
  // live until both have ended; serve_connection keeps them in its own frame.
  co_await (pump_guarded(local, tunnel, true) && pump_guarded(local, tunnel, false));
}

// `io` is declared before the work guard and the acceptor, so it is destroyed after them. The
// accept loop and the thread keep references into this object, which therefore stays at one heap
// address while its unique_ptr is moved.
struct TunnelBridge::Impl {
  std::string tunnel_url;
  std::filesystem::path dir;
  std::string target;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  stream_protocol::acceptor acceptor{io};
  std::thread thread;
};

namespace {

// Takes the socket and the URL by value: the coroutine runs detached, so its frame has to own
// them.
asio::awaitable<void> serve_connection(stream_protocol::socket local, std::string url) {
  auto tunnel = co_await connect_tunnel(url);
  if (!tunnel) {
    QEL_DEBUG("qel_agent::runtime", "websocket tunnel connection failed",
              {"error", tunnel.error().message()});
    co_return;  // closing `local` fails gRPC's connection attempt
  }
  co_await pump_tunnel(local, *tunnel);
}

asio::awaitable<void> accept_loop(TunnelBridge::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(kUse);
    if (ec == asio::error::operation_aborted || !impl.acceptor.is_open()) co_return;
    if (ec) continue;
    // Each connection gets its own coroutine, so a slow tunnel handshake does not hold up the next
    // accept.
    asio::co_spawn(impl.io, serve_connection(std::move(socket), impl.tunnel_url), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<TunnelBridge>> TunnelBridge::start(std::string tunnel_url) {
  auto impl = std::make_unique<Impl>();
  impl->tunnel_url = std::move(tunnel_url);
  auto tmp = std::filesystem::temp_directory_path() / "qel-tunnel-XXXXXX";
  std::string pattern = tmp.string();
  // mkdtemp creates the directory with mode 0700: only this user can reach the socket.
  if (!::mkdtemp(pattern.data())) {
    return fail("create tunnel socket directory: " + std::string(std::strerror(errno)));
  }
  impl->dir = pattern;
  auto path = (impl->dir / "grpc.sock").string();
  boost::system::error_code ec;
  impl->acceptor.open(stream_protocol(), ec);
  if (!ec) impl->acceptor.bind(stream_protocol::endpoint(path), ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::filesystem::remove_all(impl->dir, ec);
    return fail("listen on tunnel socket " + path + ": " + ec.message());
  }
  impl->target = "unix:" + path;
  // The socket is already listening, so a client that connects before the thread runs waits in the
  // backlog.
  asio::co_spawn(impl->io, accept_loop(*impl), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<TunnelBridge>(new TunnelBridge(std::move(impl)));
}

TunnelBridge::TunnelBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelBridge::~TunnelBridge() {
  // stop() makes run() return without waiting for open connections, and the join must come before
  // the rest: only then is no other thread using the acceptor. The bridge must not be destroyed on
  // its own thread, which cannot join itself.
  impl_->io.stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::filesystem::remove_all(impl_->dir, ec);
  // Destroying the io_context destroys the suspended connections with their sockets.
}

const std::string& TunnelBridge::grpc_target() const { return impl_->target; }

}  // namespace qel::agent
