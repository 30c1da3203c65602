/*
 * Turns inotify events on a set of directories into a one-slot queue of signals. watch_drift opens
 * the descriptor, adds the watches and hands both descriptor and queue sender to a spawned
 * forward_changes, which reads until an error or until the receiver is gone. The signal does not
 * say what changed, so its receiver has to look at the files itself.
 */
#include "agent/os_dns/drift.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace qel::agent::os_dns {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

asio::awaitable<void> forward_changes(asio::posix::stream_descriptor inotify,
                                      rt::QueueSender<DriftSignal> signals) {
  // Large enough for any one event (a header and a file name).
  std::array<char, sizeof(inotify_event) + NAME_MAX + 1> buffer;
  for (;;) {
    auto [ec, n] = co_await inotify.async_read_some(asio::buffer(buffer),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // One queued signal stands for any number of changes.
    if (signals.try_send(DriftSignal{}) == rt::TrySend::Closed) co_return;
  }
}

}  // namespace

std::optional<DriftWatch> watch_drift(const asio::any_io_executor& ex,
                                      const std::vector<std::filesystem::path>& dirs) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int watched = 0;
  for (const auto& dir : dirs) {
    // A path that is missing or not a directory fails only its own watch; one success is enough to
    // go on.
    if (::inotify_add_watch(fd, dir.c_str(), kChanges | IN_ONLYDIR) >= 0) ++watched;
  }
  // No stream_descriptor owns fd yet, so this path has to close it by hand.
  if (watched == 0) {
    ::close(fd);
    return std::nullopt;
  }
  asio::posix::stream_descriptor inotify(ex, fd);
  auto [tx, rx] = rt::queue_channel<DriftSignal>(1);
  auto task = rt::spawn(ex, forward_changes(std::move(inotify), std::move(tx)));
  return DriftWatch{std::move(rx), rt::AbortOnDrop<void>(std::move(task))};
}

}  // namespace qel::agent::os_dns
