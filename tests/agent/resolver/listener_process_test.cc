// The built agent's DNS listener against hostile and unlucky clients: a flood of idle TCP
// connections under a low descriptor limit, and floods of names only the server could answer
// while the server holds every call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "proto/agent.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

test::ChildProcess::Options agent_env(const test::TempDir& home) {
  test::ChildProcess::Options options;
  for (const char* name : {"QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK", "QEL_AGENT_TOKEN",
                           "QEL_CACHE_DIR", "XDG_STATE_HOME", "NOTIFY_SOCKET"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HOME"] = home.path().string();
  return options;
}

// The agent under `prlimit --nofile=<limit>`, its listener on a port of the kernel's choice.
std::vector<std::string> limited_agent(const std::string& nofile, const std::string& server,
                                       const test::TempDir& dir) {
  return {"prlimit", "--nofile=" + nofile, "--", test::agent_binary().string(), "--server", server,
          "--token", "pool-token", "--data-dir", (dir / "data").string(), "--dns-bind", "127.0.0.1:0",
          "--log-no-color"};
}

std::uint16_t listener_port(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(internal DNS resolver listening.*127\.0\.0\.1:([0-9]+))")))
    return 0;
  return static_cast<std::uint16_t>(std::stoul(m[1].str()));
}

std::size_t open_descriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The soft limit on open descriptors as /proc shows it for the process.
std::string soft_descriptor_limit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(^Max open files\s+(\S+))"))) return m[1].str();
  }
  return {};
}

// Keeps `count` TCP connections to a loopback port open from a thread of its own, sending
// nothing; each one the server closes is opened again at once.
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, std::size_t count) : port_(port), fds_(count, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::size_t reopened() const { return reopened_; }

 private:
  int open_one() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);  // completes in the background
    return fd;
  }
  void run() {
    std::vector<pollfd> polls(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = open_one();
        polls[i] = {fds_[i], POLLIN, 0};
      }
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        char byte;
        if (::recv(fds_[i], &byte, 1, 0) > 0) continue;  // the server sends nothing unasked
        ::close(fds_[i]);
        fds_[i] = -1;
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// This process opens many sockets: its own soft limit goes up to the hard one.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ListenerProcess, RaisesItsSoftDescriptorLimitToTheHardLimit) {
  test::LocalServer server;
  test::TempDir dir;
  test::ChildProcess agent(limited_agent("256:4096", server.url(), dir), agent_env(dir));
  ASSERT_TRUE(agent.wait_for_err("internal DNS resolver listening", kWait)) << agent.err_so_far();
  EXPECT_EQ(soft_descriptor_limit(agent.pid()), "4096");
}

// Idle connections are capped: under a flood the agent keeps descriptors to reach its server,
// and reconnects when the server restarts.
TEST(ListenerProcess, AFloodOfIdleConnectionsLeavesRoomToReachTheServer) {
  constexpr std::size_t kFlood = 1500;
  if (!allow_descriptors(kFlood + 200)) GTEST_SKIP() << "this process may not open enough descriptors";
  test::TempDir dir;
  auto server = std::make_unique<test::LocalServer>();
  const auto server_port = server->port();
  test::ChildProcess agent(limited_agent("512:512", server->url(), dir), agent_env(dir));
  ASSERT_TRUE(agent.wait_for_err("internal DNS resolver listening", kWait)) << agent.err_so_far();
  ASSERT_TRUE(server->grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent.err_so_far();
  const auto port = listener_port(agent.err_so_far());
  ASSERT_NE(port, 0);

  ConnectionFlood flood(port, kFlood);
  std::this_thread::sleep_for(2s);  // the flood takes what it can
  EXPECT_LE(open_descriptors(agent.pid()), 256u + 100u);

  server.reset();
  server = std::make_unique<test::LocalServer>(test::LocalServerOptions{.port = server_port});
  EXPECT_TRUE(server->grpc().wait_for_calls("Connect", 1, 60s)) << agent.err_so_far();
  EXPECT_TRUE(server->grpc().wait_for_calls("Heartbeat", 1, kWait));
}

agent::v1::ResolverState web_state() {
  agent::v1::ResolverState s;
  s.set_project("web");
  s.set_suffix("corp.internal");
  s.set_revision(1);
  return s;
}

// One UDP query for `name` with the given ID.
std::string query_for(std::size_t id, const std::string& name) {
  std::string q{static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  return q + std::string("\0\0\1\0\1", 5);
}

// Asks for every name over UDP, all at once, and collects the response codes (-1: none came
// within `wait`). A query without an answer is sent again every second, as resolvers do: a
// burst may overflow the socket's buffer.
std::vector<int> ask_all(std::uint16_t port, const std::vector<std::string>& names,
                         std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  std::vector<int> rcodes(names.size(), -1);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t got = 0;
  while (got < names.size() && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t id = 0; id < names.size(); ++id) {
      if (rcodes[id] >= 0) continue;
      auto q = query_for(id, names[id]);
      ::send(fd, q.data(), q.size(), 0);
    }
    const auto resend = std::min(deadline, std::chrono::steady_clock::now() + 1s);
    while (got < names.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resend - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      unsigned char buf[512];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 4) continue;
      const std::size_t id = (std::size_t{buf[0]} << 8) | buf[1];
      if (id < rcodes.size() && rcodes[id] < 0) {
        rcodes[id] = buf[3] & 0x0f;
        ++got;
      }
    }
  }
  ::close(fd);
  return rcodes;
}

// Names of other projects against a server that never answers: each lookup ends its call when
// it gives up, the calls under way are bounded, and names that are not UTF-8 are never sent.
TEST(ListenerProcess, LookupsTheServerNeverAnswersEndTheirCalls) {
  test::LocalServer server;
  server.grpc().on("ResolveOrgName", [](const test::ReceivedCall&) { return test::Reply::never(); });
  test::TempDir dir;
  test::ChildProcess agent(limited_agent("1024:1024", server.url(), dir), agent_env(dir));
  ASSERT_TRUE(agent.wait_for_err("internal DNS resolver listening", kWait)) << agent.err_so_far();
  const auto port = listener_port(agent.err_so_far());
  auto channel = server.grpc().next_channel(kWait);
  ASSERT_TRUE(channel) << agent.err_so_far();
  agent::v1::ServerFrame push;
  *push.mutable_resolver_state() = web_state();
  ASSERT_TRUE(channel->push(push));
  // Applied once the apex of another project is answered from the state (NOERROR, no call).
  bool applied = false;
  for (int i = 0; i < 100 && !applied; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    applied = ask_all(port, {"shop.corp.internal"}, 1s) == std::vector<int>{0};
  }
  ASSERT_TRUE(applied) << agent.err_so_far();

  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(i) + ".p" + std::to_string(i) + ".corp.internal");
  // Done when every name is answered: the bound only ends a broken run.
  auto rcodes = ask_all(port, names, 60s);
  EXPECT_EQ(std::ranges::count(rcodes, 2), std::ssize(names));  // SERVFAIL, at the limit or at once
  // The agent holds at most 64 calls; the server hears that a call given up has ended only
  // after the agent has freed its place, so a few more can overlap on the server's side (with
  // no bound, all 300 would).
  EXPECT_LE(server.grpc().peak_open_calls("ResolveOrgName"), 64u + 16u);
  EXPECT_TRUE(server.grpc().wait_open_calls_at_most("ResolveOrgName", 0, kWait))
      << server.grpc().open_calls("ResolveOrgName") << " calls still open";

  // A label that is not UTF-8: NXDOMAIN, nothing sent.
  const auto sent = server.grpc().calls("ResolveOrgName").size();
  EXPECT_EQ(ask_all(port, {"caf\xe9.shop.corp.internal", "cart.sh\xff.corp.internal"}, kWait),
            (std::vector<int>{3, 3}));
  EXPECT_EQ(server.grpc().calls("ResolveOrgName").size(), sent);
}

}  // namespace
}  // namespace qel
