// Cost of an event nobody records, and of one the capture keeps, each beside a minimal peer in
// the same run:
// - filtered out: a relaxed atomic level check, the least any logger can do;
// - captured: the same event formatted with fmt into a line and pushed into a mutex-guarded
//   ring of 2000 strings, what a hand-written capture would do;
// - a short console line written to standard error, where each line takes its turn so that
//   long lines stay whole: a plain write(2) of the same line, which keeps nothing whole, with
//   standard error on /dev/null (argument 0) or on a pipe that a thread drains (argument 1), by
//   one thread and by four at once.
// Ratios are ours divided by the peer's time per event.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent/logs/log_buffer.h"
#include "log/dispatch.h"
#include "log/log.h"
#include "log/stderr_writer.h"

namespace {

using qel::log::LogLevel;

std::shared_ptr<qel::agent::LogBuffer> install_capture_only() {
  static auto buffer = [] {
    auto b = std::make_shared<qel::agent::LogBuffer>();
    auto d = std::make_shared<qel::log::Dispatch>();
    d->add_layer(qel::agent::capture_filter(), std::make_shared<qel::agent::CaptureLayer>(b));
    (void)qel::log::set_global_default(d);
    return b;
  }();
  return buffer;
}

void FilteredOutBelowEveryLevel(benchmark::State& state) {
  install_capture_only();
  for (auto _ : state) {
    QEL_TRACE("qel_agent::runtime", "tick", {"n", 1}, {"path", std::string(64, 'x')});
  }
}
BENCHMARK(FilteredOutBelowEveryLevel);

void FilteredOutByTarget(benchmark::State& state) {
  install_capture_only();
  for (auto _ : state) {
    QEL_DEBUG("qel_dns::listen", "query", {"n", 1}, {"path", std::string(64, 'x')});
  }
}
BENCHMARK(FilteredOutByTarget);

std::atomic<int> peer_max_level{2};

void PeerAtomicLevelCheck(benchmark::State& state) {
  for (auto _ : state) {
    if (peer_max_level.load(std::memory_order_relaxed) >= 4) {
      benchmark::DoNotOptimize(std::string(64, 'x'));
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(PeerAtomicLevelCheck);

void Captured(benchmark::State& state) {
  install_capture_only();
  for (auto _ : state) {
    QEL_INFO("qel_agent::runtime", "heartbeat sent", {"node_id", "4f0c2a9e"}, {"seq", 42},
             {"error", "deadline exceeded"});
  }
}
BENCHMARK(Captured);

void PeerFmtLineIntoMutexRing(benchmark::State& state) {
  std::mutex mutex;
  std::deque<std::string> ring;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto line = fmt::format("{} {} {}: {} node_id={} seq={} error={:?}", seq, "INFO",
                            "qel_agent::runtime", "heartbeat sent", "4f0c2a9e", 42,
                            "deadline exceeded");
    std::lock_guard lock(mutex);
    if (ring.size() == 2000) ring.pop_front();
    ring.push_back(std::move(line));
    ++seq;
  }
}
BENCHMARK(PeerFmtLineIntoMutexRing);

constexpr std::string_view kShortLine =
    "12:00:00.000 INF agent/runtime > heartbeat sent node_id=4f0c2a9e seq=42 "
    "error=\"deadline exceeded\"\n";

// Standard error on /dev/null (0) or on a pipe drained by a thread of its own (1). Every
// benchmark thread points it at the same file.
void point_stderr_at(const benchmark::State& state) {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const int pipe_fd = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    std::thread([read_end = ends[0]] {
      static char buffer[1 << 16];
      while (::read(read_end, buffer, sizeof buffer) > 0) {
      }
    }).detach();
    return ends[1];
  }();
  ::dup2(state.range(0) == 0 ? null_fd : pipe_fd, STDERR_FILENO);
}

void ConsoleShortLine(benchmark::State& state) {
  point_stderr_at(state);
  for (auto _ : state) qel::log::write_stderr(kShortLine);
}
BENCHMARK(ConsoleShortLine)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

void PeerPlainWrite(benchmark::State& state) {
  point_stderr_at(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(STDERR_FILENO, kShortLine.data(), kShortLine.size()));
  }
}
BENCHMARK(PeerPlainWrite)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
