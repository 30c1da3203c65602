// qel-test-server: the local test server of tests/support as a program, for running the agent
// by hand against it:
//
//   qel-test-server [--port N] [--heartbeat-secs N] [--node-id ID] [--resolver-state FILE]
//                   [--push-every MS] [--hold-org-names] [--quiet] [--end-channels]
//
// Prints its URL, then one line per call it receives and one per log record the agent
// streams up its channel (--quiet: only the URL). Runs until SIGINT or SIGTERM.
// --resolver-state pushes the ResolverState in FILE (the message in protobuf's JSON form) on
// every channel the agent opens; --push-every pushes it again at that interval, its revision
// one higher each time. --hold-org-names never answers ResolveOrgName: each call stays open
// until the agent cancels it. --end-channels ends every channel cleanly after the first frame
// the agent sends on it, so that the agent reopens channel after channel.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "proto/agent.pb.h"
#include "tests/support/local_server.h"

namespace {

using namespace std::chrono_literals;

bool parse_number(const char* text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), out);
  return ec == std::errc() && *end == '\0';
}

struct Pushes {
  std::optional<qel::agent::v1::ResolverState> state;
  std::chrono::milliseconds every{0};  // 0: only when a channel opens
};

// Pushes the state on `channel` now and then at the interval until the channel is over.
void push_states(std::shared_ptr<qel::test::ServerChannel> channel, Pushes pushes,
                 const std::atomic<bool>& stopping) {
  qel::agent::v1::ServerFrame frame;
  *frame.mutable_resolver_state() = *pushes.state;
  while (!stopping && channel->push(frame)) {
    if (pushes.every.count() == 0 || channel->wait_over(pushes.every)) break;
    auto* state = frame.mutable_resolver_state();
    state->set_revision(state->revision() + 1);
  }
}

// Reads every channel the agent opens, one after the other, and prints what it streams; ends
// each one after its first frame when `end_channels`.
void print_channels(qel::test::LocalServer& server, const Pushes& pushes, bool quiet,
                    bool end_channels, const std::atomic<bool>& stopping) {
  while (!stopping) {
    auto channel = server.grpc().next_channel(200ms);
    if (!channel) continue;
    std::thread pusher;
    if (pushes.state) pusher = std::thread(push_states, channel, pushes, std::cref(stopping));
    if (!quiet) std::printf("channel opened\n");
    std::fflush(stdout);
    bool ended = false;
    while (!stopping) {
      auto frame = channel->read<qel::agent::v1::ClientFrame>(200ms);
      if (!frame) {
        if (channel->wait_over(0ms)) break;
        continue;
      }
      if (end_channels) {
        channel->finish(0);
        channel->wait_over();
        ended = true;
        break;
      }
      if (!frame->has_log_batch() || quiet) continue;
      for (const auto& r : frame->log_batch().records()) {
        std::printf("log %s %s %s %s\n", r.level().c_str(), r.target().c_str(),
                    r.message().c_str(), r.fields_json().c_str());
      }
      std::fflush(stdout);
    }
    if (!ended) channel->finish();
    if (pusher.joinable()) pusher.join();
    if (!quiet) std::printf("channel closed\n");
    std::fflush(stdout);
  }
}

std::optional<qel::agent::v1::ResolverState> read_state(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  qel::agent::v1::ResolverState state;
  if (!in || !google::protobuf::util::JsonStringToMessage(text.str(), &state).ok()) {
    return std::nullopt;
  }
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  qel::test::LocalServerOptions options;
  Pushes pushes;
  bool hold_org_names = false;
  bool quiet = false;
  bool end_channels = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::uint64_t n = 0;
    bool has_value = i + 1 < argc;
    if (arg == "--end-channels") {
      end_channels = true;
      continue;
    }
    if (arg == "--hold-org-names" || arg == "--quiet") {
      (arg == "--quiet" ? quiet : hold_org_names) = true;
      continue;
    }
    if (arg == "--resolver-state" && has_value) {
      pushes.state = read_state(argv[i + 1]);
      if (!pushes.state) {
        std::fprintf(stderr, "qel-test-server: %s is no ResolverState in JSON form\n", argv[i + 1]);
        return 2;
      }
    } else if (arg == "--push-every" && has_value && parse_number(argv[i + 1], n)) {
      pushes.every = std::chrono::milliseconds(n);
    } else if (arg == "--port" && has_value && parse_number(argv[i + 1], n) && n < 65536) {
      options.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--heartbeat-secs" && has_value && parse_number(argv[i + 1], n)) {
      options.heartbeat_secs = n;
    } else if (arg == "--node-id" && has_value) {
      options.node_id = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: qel-test-server [--port N] [--heartbeat-secs N] [--node-id ID]\n"
                   "         [--resolver-state FILE] [--push-every MS] [--hold-org-names] [--quiet]\n"
                   "         [--end-channels]\n");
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
  if (hold_org_names) {
    server.grpc().on("ResolveOrgName",
                     [](const qel::test::ReceivedCall&) { return qel::test::Reply::never(); });
  }
  std::printf("qel-test-server listening on %s (tunnel %s)\n", server.url().c_str(),
              server.tunnel_url().c_str());
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread channels([&] { print_channels(server, pushes, quiet, end_channels, stopping); });
  std::thread calls([&] {
    std::size_t seen = 0;
    std::size_t enrolled = 0;
    while (!stopping) {
      if (quiet) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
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
