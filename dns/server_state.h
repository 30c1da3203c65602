// What the DNS server's UDP path and TCP side share: the server's state (shutdown, failure,
// the open TCP connections) and the count of the tasks it runs. Internal to the DNS library.
#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dns/server.h"
#include "rt/result.h"
#include "rt/watch.h"

namespace qel::dns {

class UdpPath;

// What the server keeps of each open TCP connection for its cap: when the connection last made
// progress, whether answers are under way, and how to close it. Read from any thread.
struct ConnEntry {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  std::atomic<std::size_t> in_flight{0};
  std::function<void()> shed;  // closes the connection on its strand; set before it starts

  void touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last_progress() const {
    return Clock::time_point(Clock::duration(last.load(std::memory_order_relaxed)));
  }
};

struct DnsServer::State {
  explicit State(std::shared_ptr<DnsBackend> b);
  ~State();

  std::shared_ptr<DnsBackend> backend;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> loops{0};  // UDP paths and TCP accept loops still running
  std::atomic<std::size_t> tasks{0};  // request and connection tasks still running
  // Bumped whenever a loop ends, and when the last task ends during a shutdown.
  std::optional<rt::WatchSender<std::uint64_t>> events;

  std::mutex mu;
  std::optional<Error> failure;
  std::uint64_t next_stopper = 0;
  std::map<std::uint64_t, std::function<void()>> stoppers;

  void bump();
  // Registers what stops one loop or connection from receiving; runs it at once when the
  // shutdown has already begun.
  std::uint64_t add_stopper(std::function<void()> stop);
  void remove_stopper(std::uint64_t id);
  void begin_stop();

  // The open TCP connections. Past `max`, the idlest is shed: the one without answers under
  // way that made progress longest ago (any, when all have answers under way).
  std::mutex conns_mu;
  std::uint64_t next_conn = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnEntry>> conns;

  std::uint64_t remember_connection(std::shared_ptr<ConnEntry> entry, std::size_t max);
  void forget_connection(std::uint64_t id);
  std::size_t connections();

  void loop_ended(std::optional<Error> error);

  // Last, so that their threads are stopped and joined before anything they use goes.
  std::vector<std::unique_ptr<UdpPath>> udp_paths;  // under mu
};

// Counts one running task for the graceful shutdown.
class TaskGuard {
 public:
  explicit TaskGuard(std::shared_ptr<DnsServer::State> st) : st_(std::move(st)) { ++st_->tasks; }
  ~TaskGuard() {
    if (st_ && --st_->tasks == 0 && st_->stopping) st_->bump();
  }
  TaskGuard(TaskGuard&&) noexcept = default;
  TaskGuard& operator=(TaskGuard&&) = delete;

 private:
  std::shared_ptr<DnsServer::State> st_;
};

// "DNS response not sent" at debug level.
void log_not_sent(const boost::system::error_code& ec);

}  // namespace qel::dns
