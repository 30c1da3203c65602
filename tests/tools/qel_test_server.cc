// qel-test-server: the local test server of tests/support as a program, for running the agent
// by hand against it:
//
//   qel-test-server [--port N] [--heartbeat-secs N] [--node-id ID]
//
// Prints its URL, then one line per call it receives and one per log record the agent
// streams up its channel. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "proto/agent.pb.h"
#include "tests/support/local_server.h"

namespace {

using namespace std::chrono_literals;

bool parse_number(const char* text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), out);
  return ec == std::errc() && *end == '\0';
}

// Reads every channel the agent opens, one after the other, and prints what it streams.
void print_channels(qel::test::LocalServer& server, const std::atomic<bool>& stopping) {
  while (!stopping) {
    auto channel = server.grpc().next_channel(200ms);
    if (!channel) continue;
    std::printf("channel opened\n");
    std::fflush(stdout);
    while (!stopping) {
      auto frame = channel->read<qel::agent::v1::ClientFrame>(200ms);
      if (!frame) {
        if (channel->wait_over(0ms)) break;
        continue;
      }
      if (!frame->has_log_batch()) continue;
      for (const auto& r : frame->log_batch().records()) {
        std::printf("log %s %s %s %s\n", r.level().c_str(), r.target().c_str(),
                    r.message().c_str(), r.fields_json().c_str());
      }
      std::fflush(stdout);
    }
    std::printf("channel closed\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qel::test::LocalServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::uint64_t n = 0;
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value && parse_number(argv[i + 1], n) && n < 65536) {
      options.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--heartbeat-secs" && has_value && parse_number(argv[i + 1], n)) {
      options.heartbeat_secs = n;
    } else if (arg == "--node-id" && has_value) {
      options.node_id = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: qel-test-server [--port N] [--heartbeat-secs N] [--node-id ID]\n");
      return 2;
    }
    ++i;
  }

  // Taken by sigwait below; blocked before any thread starts so that none of them gets it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qel::test::LocalServer server(options);
  std::printf("qel-test-server listening on %s (tunnel %s)\n", server.url().c_str(),
              server.tunnel_url().c_str());
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread channels([&] { print_channels(server, stopping); });
  std::thread calls([&] {
    std::size_t seen = 0;
    std::size_t enrolled = 0;
    while (!stopping) {
      for (std::size_t n = server.enrollments(); enrolled < n; ++enrolled) {
        std::printf("enroll POST /api/agent/connect\n");
      }
      auto all = server.grpc().calls();
      for (; seen < all.size(); ++seen) std::printf("call %s\n", all[seen].method.c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(100ms);
    }
  });

  int signal = 0;
  sigwait(&stop, &signal);
  stopping = true;
  calls.join();
  channels.join();
  return 0;
}
