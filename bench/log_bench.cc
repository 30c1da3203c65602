// Cost of an event nobody records, and of one the capture keeps.
#include <benchmark/benchmark.h>

#include "agent/logcap.h"
#include "log/dispatch.h"
#include "log/log.h"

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

void Captured(benchmark::State& state) {
  install_capture_only();
  for (auto _ : state) {
    QEL_INFO("qel_agent::runtime", "heartbeat sent", {"node_id", "4f0c2a9e"}, {"seq", 42},
             {"error", "deadline exceeded"});
  }
}
BENCHMARK(Captured);

}  // namespace
