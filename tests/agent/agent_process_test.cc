// The built executable end to end against the local test server: console runs stopped by
// Ctrl-C, start-up failures, and runs as a systemd service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/apps/running_groups.h"
#include "proto/agent.pb.h"
#include "rt/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/local_server.h"
#include "tests/support/notify_receiver.h"
#include "tests/support/proc_state.h"
#include "tests/support/registry/published_apps.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

test::ChildProcess::Options agent_env(const test::TempDir& home,
                                std::map<std::string, std::optional<std::string>> extra = {}) {
  test::ChildProcess::Options options;
  for (const char* name : {"QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK", "QEL_AGENT_TOKEN",
                           "QEL_CACHE_DIR", "XDG_STATE_HOME", "NOTIFY_SOCKET"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HOME"] = home.path().string();
  for (auto& [k, v] : extra) options.env[k] = v;
  return options;
}

// With a registration token unless `with_token` is false.
std::vector<std::string> agent_args(const std::string& server, const test::TempDir& dir,
                                    std::vector<std::string> extra = {}, bool with_token = true) {
  std::vector<std::string> args = {test::agent_binary().string(), "--server", server,
                                   "--data-dir", (dir / "data").string(), "--dns-bind",
                                   "127.0.0.1:0", "--log-no-color"};
  if (with_token) args.insert(args.end(), {"--token", "pool-token"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Ctrl-C, and on Linux also the SIGTERM of kill and service managers and the SIGHUP of a
// closed terminal: the orderly stop, which ends the session with a Disconnect.
TEST(AgentProcess, OneStopSignalStopsTheAgentCleanly) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    test::LocalServer server;
    test::TempDir dir;
    test::ChildProcess agent(agent_args(server.url(), dir), agent_env(dir));
    ASSERT_TRUE(server.grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent.err_so_far();
    agent.send_signal(signal);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find("shutdown signal received"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("forcing exit"), std::string::npos) << r->err;
    EXPECT_EQ(server.grpc().calls("Disconnect").size(), 1u) << r->err;
  }
}

// A first start enrolls with the token, opens a session, beats and streams its logs; a second
// start reuses the stored identity without a token. Over both transports.
TEST(AgentProcess, EnrollsOnceThenReusesTheIdentity) {
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "websocket tunnel" : "native gRPC");
    test::LocalServer server;
    test::TempDir dir;
    auto url = tunnel ? server.tunnel_url() : server.url();
    {
      test::ChildProcess agent(agent_args(url, dir), agent_env(dir));
      ASSERT_TRUE(server.grpc().wait_for_calls("Heartbeat", 2, kWait)) << agent.err_so_far();
      auto channel = server.grpc().next_channel(kWait);
      ASSERT_TRUE(channel) << agent.err_so_far();
      bool streamed = false;
      for (int i = 0; i < 20 && !streamed; ++i) {
        auto frame = channel->read<agent::v1::ClientFrame>();
        if (!frame) break;
        for (const auto& r : frame->log_batch().records()) {
          streamed = streamed || r.message() == "runtime session opened";
        }
      }
      EXPECT_TRUE(streamed) << "the session's log was not streamed up";
      agent.send_signal(SIGINT);
      auto r = agent.wait(kWait);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->exit_code, 0) << r->err;
      EXPECT_NE(r->err.find(tunnel ? "transport=websocket-tunnel" : "transport=native-grpc"),
                std::string::npos)
          << r->err;
    }
    EXPECT_EQ(server.enrollments(), 1u);
    EXPECT_TRUE(server.grpc().wait_for_calls("Disconnect", 1, kWait));

    test::ChildProcess again(agent_args(url, dir, {}, false), agent_env(dir));
    ASSERT_TRUE(server.grpc().wait_for_calls("Connect", 2, kWait)) << again.err_so_far();
    auto connect = server.grpc().calls("Connect").back().request_as<agent::v1::ConnectRequest>();
    EXPECT_EQ(connect.node_id(), "node-1");
    again.send_signal(SIGINT);
    auto r = again.wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(server.enrollments(), 1u);
  }
}

// A node with only the token from the environment and an empty disk: it enrolls after a
// failed attempt, stores its identity owner-only, and never prints the token.
TEST(AgentProcess, EnrollsWithTheTokenFromTheEnvironment) {
  constexpr std::string_view kToken = "env-pool-t0ken";
  test::LocalServer server({.node_id = "node-7", .heartbeat_secs = 7});
  server.http().push({.status = 503, .reason = "Service Unavailable"});
  test::TempDir dir;
  test::ChildProcess agent(agent_args(server.url(), dir, {"--log-level", "trace"}, false),
                           agent_env(dir, {{"QEL_AGENT_TOKEN", std::string(kToken)}}));
  ASSERT_TRUE(server.grpc().wait_for_calls("Connect", 1, kWait)) << agent.err_so_far();
  agent.send_signal(SIGINT);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;

  const auto requests = server.http().requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kToken));
  }
  EXPECT_NE(r->err.find("enrollment attempt failed; retrying"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("enrolled"), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find(kToken), std::string::npos) << r->err;

  const auto data = dir / "data";
  EXPECT_EQ(rt::read_file(data / "node_id").value_or(""), "node-7\n");
  EXPECT_EQ(rt::read_file(data / "heartbeat_interval_secs").value_or(""), "7\n");
  using std::filesystem::perms;
  const auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & perms::all;
  };
  EXPECT_EQ(mode(data), perms::owner_all);
  EXPECT_EQ(mode(data / "seed.key"), perms::owner_read | perms::owner_write);
}

// A restarted server knows none of the old sessions: the agent's next heartbeat is refused
// (or fails while the server is away) and the agent opens a new session with its stored id.
TEST(AgentProcess, ReconnectsAfterTheServerRestarts) {
  test::TempDir dir;
  auto server = std::make_unique<test::LocalServer>();
  auto port = server->port();
  test::ChildProcess agent(agent_args(server->url(), dir),
                           agent_env(dir));
  ASSERT_TRUE(server->grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent.err_so_far();
  server.reset();
  server = std::make_unique<test::LocalServer>(test::LocalServerOptions{.port = port});
  ASSERT_TRUE(server->grpc().wait_for_calls("Connect", 1, 60s)) << agent.err_so_far();
  ASSERT_TRUE(server->grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent.err_so_far();
  EXPECT_EQ(server->enrollments(), 0u);
  agent.send_signal(SIGINT);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

// Also as a service: exit status 0, after which the unit does not start the agent again (a
// restart would enroll the node anew with the token it keeps).
TEST(AgentProcess, ATerminatedNodeForgetsItsIdAndExitsZero) {
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "console");
    test::LocalServer server;
    agent::v1::HeartbeatResponse terminate;
    terminate.set_terminate(true);
    server.grpc().on("Heartbeat", [terminate](const test::ReceivedCall&) {
      return test::Reply::ok(terminate);
    });
    test::TempDir dir;
    test::NotifyReceiver notify;
    auto args = service ? agent_args(server.url(), dir, {"--run-as-service"})
                        : agent_args(server.url(), dir);
    test::ChildProcess agent(args, service ? agent_env(dir, {{"NOTIFY_SOCKET", notify.address()}})
                                           : agent_env(dir));
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r) << agent.err_so_far();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find("node terminated by server; exiting"), std::string::npos) << r->err;
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "node_id"));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "seed.key"));
    if (service) {
      EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
      EXPECT_EQ(notify.next(), "STATUS=stopped\nEXIT_STATUS=0");
    }
  }
}

// Standard error is the journal when JOURNAL_STREAM names its device and inode (here a file's,
// which the shell opens as the agent's standard error): each line begins with its priority.
TEST(AgentProcess, OnTheJournalEachLineBeginsWithItsPriority) {
  test::TempDir dir;
  const auto journal = dir / "journal";
  std::ofstream(journal).close();
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$QEL_TEST_JOURNAL\""};
  for (auto& arg : agent_args("http://127.0.0.1:1", dir)) args.push_back(std::move(arg));
  test::ChildProcess agent(
      args, agent_env(dir, {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" +
                                                   std::to_string(st.st_ino)},
                            {"QEL_TEST_JOURNAL", journal.string()}}));
  const auto text = [&] { return rt::read_file(journal).value_or(""); };
  // The failed transport probes are warnings.
  ASSERT_TRUE(rt::testing::eventually_blocking(
      [&] {
        return text().find(" WRN agent/runtime > server unreachable during transport probe") !=
               std::string::npos;
      },
      kWait))
      << text();
  agent.send_signal(SIGINT);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << text();
  const std::regex line("<([3467])>[0-9:.]+ (ERR|WRN|INF|DBG|TRC) [^\n]*");
  const std::map<std::string, std::string> priorities = {
      {"ERR", "3"}, {"WRN", "4"}, {"INF", "6"}, {"DBG", "7"}, {"TRC", "7"}};
  std::set<std::string> seen;
  std::istringstream lines(text());
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[1].str(), priorities.at(m[2].str())) << l;
    seen.insert(m[2].str());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"INF", "WRN"})) << text();
}

// The agent run to its end with standard error appended by the shell to a fresh file, which
// JOURNAL_STREAM names when `journal` is set, as systemd names its stream; unset otherwise.
// The exit code and what the file received.
std::pair<int, std::string> run_with_stderr_in_file(
    const std::vector<std::string>& agent, std::map<std::string, std::optional<std::string>> env,
    bool journal) {
  test::TempDir dir;
  const auto file = dir / "stderr";
  std::ofstream(file).close();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << file;
    return {};
  }
  env["JOURNAL_STREAM"] = std::nullopt;
  if (journal) env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  env["QEL_TEST_STDERR"] = file.string();
  std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$QEL_TEST_STDERR\""};
  args.insert(args.end(), agent.begin(), agent.end());
  test::ProcessOptions options;
  options.env = std::move(env);
  const auto r = test::run_process(args, options);
  return {r.exit_code, rt::read_file(file).value_or("")};
}

// What the agent writes to standard error before its log facility is up, when it cannot start
// (a command-line error, logging that cannot be set up) or about the directive variable, also
// begins with its priority on the journal, so that `journalctl -p warning` shows why the unit
// did not start; the blank lines of a command-line error stay empty. Elsewhere it is unchanged.
TEST(AgentProcess, OnTheJournalLinesBeforeLoggingBeginWithTheirPriorityToo) {
  test::TempDir home;
  const struct {
    const char* name;
    std::vector<std::string> extra_args;
    std::optional<std::string> directives;  // QEL_LOG
    int exit_code;
    std::vector<std::string> first_lines;  // as the journal gets them
    bool then_logs;                        // log lines follow
  } cases[] = {
      {"command-line error",
       {"--bogus"},
       std::nullopt,
       2,
       {"<3>error: unknown option '--bogus'", "", "<3>Usage: qel-agent [OPTIONS] --server URL", "",
        "<3>For more information, run 'qel-agent --help'."},
       false},
      {"logging cannot be set up",
       {"--log-time-format", "%"},
       std::nullopt,
       1,
       {"<3>logging initialization failed: invalid --log-time-format \"%\""},
       false},
      {"invalid directive",
       {},
       "qel_agent=debug,qel_app=loud",
       1,
       {"<4>ignoring invalid QEL_LOG directive \"qel_app=loud\": expected one of off, error, warn, "
        "info, debug, trace"},
       true},
  };
  for (const auto& c : cases) {
    for (const bool journal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (journal ? ", on the journal" : ", elsewhere"));
      // An unusable server URL ends a started agent at once, with an error.
      const auto [exit_code, text] =
          run_with_stderr_in_file(agent_args("ftp://qel.example.com/", home, c.extra_args),
                                  agent_env(home, {{"QEL_LOG", c.directives}}).env, journal);
      EXPECT_EQ(exit_code, c.exit_code) << text;
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      std::vector<std::string> first = c.first_lines;
      if (!journal) {
        for (auto& l : first) l = std::regex_replace(l, std::regex("^<[0-9]>"), "");
      }
      ASSERT_GE(lines.size(), first.size()) << text;
      EXPECT_EQ(std::vector(lines.begin(), lines.begin() + first.size()), first) << text;
      if (!c.then_logs) {
        EXPECT_EQ(lines.size(), first.size()) << text;
        continue;
      }
      const std::regex log_line(std::string(journal ? "<[3467]>" : "") +
                                "[0-9:.]+ (ERR|WRN|INF|DBG|TRC) [^\n]*");
      for (std::size_t i = first.size(); i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], log_line)) << lines[i];
      }
      EXPECT_NE(text.find(" ERR agent > exited with error"), std::string::npos) << text;
    }
  }
}

// Started under nohup (SIGHUP ignored), the agent keeps ignoring hangups.
TEST(AgentProcess, AHangupIgnoredFromTheStartStaysIgnored) {
  test::LocalServer server;
  test::TempDir dir;
  auto args = agent_args(server.url(), dir);
  args.insert(args.begin(), "nohup");
  test::ChildProcess agent(args, agent_env(dir));
  ASSERT_TRUE(server.grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent.err_so_far();
  agent.send_signal(SIGHUP);
  EXPECT_FALSE(agent.wait(500ms)) << "the agent ended on a hangup";
  agent.send_signal(SIGTERM);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(server.grpc().calls("Disconnect").size(), 1u) << r->err;
}

// The server holds the transport probe's Ping, which the agent does not interrupt: the second
// stop signal, of whichever kind, forces the exit.
TEST(AgentProcess, ASecondStopSignalForcesTheExit) {
  for (auto [first, second] : {std::pair{SIGINT, SIGINT}, std::pair{SIGTERM, SIGHUP}}) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    test::LocalServer server;
    server.grpc().on("Ping", [](const test::ReceivedCall&) { return test::Reply::never(); });
    test::TempDir dir;
    test::ChildProcess agent(agent_args(server.url(), dir), agent_env(dir));
    ASSERT_TRUE(server.grpc().wait_for_calls("Ping", 1, kWait)) << agent.err_so_far();
    agent.send_signal(first);
    ASSERT_TRUE(agent.wait_for_err("shutdown signal received", kWait)) << agent.err_so_far();
    agent.send_signal(second);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find("second shutdown signal; forcing exit"), std::string::npos) << r->err;
  }
}

// A stop in the middle of a converge pass: a registry login the server never answers, a
// registry that drips its reply, a provider app waiting for a server channel that never opens.
// The stop ends the pass at once: the agent exits with its normal stop code within the grace,
// and no process of the app is left behind.
TEST(AgentProcess, AStopDuringAStuckPassEndsItWithinTheGrace) {
  test::PublishedApps apps;  // throws, failing the test, without docker-registry
  const std::string hello = R"({"jsonrpc":"2.0","method":"hello"})";
  auto published = apps.publish_files(
      "plug", "plug", "latest",
      {{"app.config.v1.json", "{}"},
       {"start-plug.cmd", "echo $$ > pid; echo '" + hello + "'; exec sleep 600\n"}});
  ASSERT_TRUE(published) << published.error().message();
  test::HttpServer drip;
  drip.set_default(
      test::HttpReply::dripping("application/vnd.oci.image.manifest.v1+json", 100ms));

  enum class Stuck { Login, Dripping, Provider };
  const struct {
    Stuck stuck;
    int signal;
  } cases[] = {{Stuck::Login, SIGINT}, {Stuck::Dripping, SIGTERM}, {Stuck::Provider, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stuck));
    const bool drips = c.stuck == Stuck::Dripping;
    test::LocalServer server({.registry_port = drips ? drip.port() : apps.port()});
    apps.serve(server.grpc());
    if (c.stuck == Stuck::Login) {
      server.grpc().on("RegistryLogin",
                       [](const test::ReceivedCall&) { return test::Reply::never(); });
    }
    server.grpc().on("OpenChannel", [](const test::ReceivedCall&) {
      return test::Reply::status(14, "no channel today");
    });
    server.set_summary(R"({"version": 1, "apps": [{"name": "plug"}]})");
    test::TempDir dir;
    const auto pid_file = dir / "data" / "apps" / "plug" / "default" / "pid";
    test::ChildProcess agent(agent_args(server.url(), dir), agent_env(dir));
    switch (c.stuck) {
      case Stuck::Login:
        ASSERT_TRUE(server.grpc().wait_for_calls("RegistryLogin", 1, kWait)) << agent.err_so_far();
        break;
      case Stuck::Dripping:
        ASSERT_TRUE(drip.wait_for_requests(1, kWait)) << agent.err_so_far();
        break;
      case Stuck::Provider:
        ASSERT_TRUE(rt::testing::eventually_blocking([&] {
          std::ifstream in(pid_file);
          std::string line;
          return std::getline(in, line) && in.eof() == false;
        })) << agent.err_so_far();
        break;
    }
    std::this_thread::sleep_for(200ms);
    agent.send_signal(c.signal);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->err.find("forcing exit"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("converge pass stopped"), std::string::npos) << r->err;
    if (c.stuck == Stuck::Provider) {
      std::ifstream in(pid_file);
      int pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      const bool ended = test::process_ended(pid);
      EXPECT_TRUE(ended) << "the provider app outlived the agent";
      if (!ended) ::kill(pid, SIGKILL);
    }
  }
}

// A server that accepts the enrollment request's connection and never answers: each attempt
// ends at the request's time limit (shortened here through its variable) with its warning,
// and is retried. The URL names the tunnel, so that no probe comes first.
TEST(AgentProcess, AnEnrollmentLeftUnansweredEndsAtItsLimitAndIsRetried) {
  boost::asio::io_context io;  // never run: connections wait in the kernel's backlog
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  test::TempDir dir;
  const auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  test::ChildProcess agent(agent_args(url, dir),
                           agent_env(dir, {{"QEL_AGENT_ENROLL_TIMEOUT_SECS", "1"}}));
  constexpr std::string_view kRetry = "enrollment attempt failed; retrying";
  ASSERT_TRUE(agent.wait_for_err(kRetry, kWait)) << agent.err_so_far();
  const auto first = agent.err_so_far().find(kRetry);
  ASSERT_TRUE(rt::testing::eventually_blocking(
      [&] { return agent.err_so_far().find(kRetry, first + 1) != std::string::npos; }))
      << agent.err_so_far();
  agent.send_signal(SIGTERM);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  const std::string warning = r->err.substr(first, r->err.find('\n', first) - first);
  EXPECT_NE(warning.find("send enrollment request: "), std::string::npos) << warning;
  EXPECT_NE(warning.find("timed out"), std::string::npos) << warning;
}

// Identity files that are not small regular files, met at start-up: a damaged seed stops the
// agent with its error at once, without reading the file to its end or waiting on it; a
// damaged node id counts as none, so the node enrolls and the file is replaced; so is the
// heartbeat interval. The agent runs with its data size bounded (prlimit), so that a read
// without end fails early instead of taking the machine's memory.
TEST(AgentProcess, IdentityFilesThatAreNotSmallRegularFiles) {
  namespace fs = std::filesystem;
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  const auto large = [](const fs::path& p) {
    std::ofstream(p).close();
    fs::resize_file(p, 200'000'000);  // sparse: nothing is written
  };
  const struct {
    const char* file;
    const char* as;
    std::function<void(const fs::path&)> make;
    bool starts;  // else exits 1 with the seed file's error
  } cases[] = {
      {"seed.key", "link to /dev/zero", zero, false},
      {"seed.key", "FIFO", fifo, false},
      {"seed.key", "200 MB file", large, false},
      {"node_id", "link to /dev/zero", zero, true},
      {"node_id", "FIFO", fifo, true},
      {"node_id", "200 MB file", large, true},
      {"heartbeat_interval_secs", "FIFO", fifo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.as);
    test::TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data);
    c.make(data / c.file);
    test::LocalServer server({.heartbeat_secs = 3});
    auto args = agent_args(server.url(), dir);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory alone is past any such bound
    args.insert(args.begin(), {"prlimit", "--data=1073741824", "--"});
#endif
    test::ChildProcess agent(args, agent_env(dir));
    if (!c.starts) {
      auto r = agent.wait(kWait);
      ASSERT_TRUE(r) << agent.err_so_far();
      EXPECT_EQ(r->exit_code, 1) << r->err;
      EXPECT_NE(r->err.find("seed file " + (data / "seed.key").string() +
                            " is not a base64url 32-byte ed25519 seed"),
                std::string::npos)
          << r->err;
      continue;
    }
    ASSERT_TRUE(server.grpc().wait_for_calls("Connect", 1, kWait)) << agent.err_so_far();
    EXPECT_EQ(server.enrollments(), 1u);
    agent.send_signal(SIGTERM);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(rt::read_file(data / "node_id").value_or(""), "node-1\n");
    EXPECT_EQ(rt::read_file(data / "heartbeat_interval_secs").value_or(""), "3\n");
  }
}

// The regular files directly in `dir`, each with its inode and content: what a second agent
// must not touch (an atomic rewrite gives a file a new inode).
std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().filename()] =
        std::to_string(st.st_ino) + ":" + rt::read_file(e.path()).value_or("(unreadable)");
  }
  return out;
}

// One agent per data directory. A second agent started on it (an operator trying a command
// line while the service runs), in either run mode, exits at once with an error that names
// the directory and the running agent's pid, and touches nothing: the first agent's app runs
// on, its files stay, the second never connects. The lock is the agent's alone: an app that
// outlives its killed agent does not hold it, nor does the lock file the killed agent left.
TEST(AgentProcess, OneAgentPerDataDirectory) {
  test::PublishedApps apps;  // throws, failing the test, without docker-registry
  auto published = apps.publish_files(
      "idle", "idle", "latest",
      {{"app.config.v1.json", "{}"}, {"start-idle.cmd", "echo $$ >> pids; exec sleep 600\n"}});
  ASSERT_TRUE(published) << published.error().message();
  test::LocalServer server({.registry_port = apps.port()});
  apps.serve(server.grpc());
  server.set_summary(R"({"version": 1, "apps": [{"name": "idle"}]})");
  test::TempDir dir;
  const auto data = dir / "data";
  const auto pids_file = data / "apps" / "idle" / "default" / "pids";
  std::vector<int> app_pids;
  const auto started = [&](std::size_t count) {
    const bool seen = rt::testing::eventually_blocking([&] {
      std::ifstream in(pids_file);
      app_pids.clear();
      for (int pid = 0; in >> pid;) app_pids.push_back(pid);
      return app_pids.size() >= count;
    });
    return seen && rt::testing::eventually_blocking([&] {
      const auto reports =
          server.grpc().requests<agent::v1::ReportAppStatusRequest>("ReportAppStatus");
      return static_cast<std::size_t>(std::ranges::count_if(
                 reports, [](const auto& r) { return r.status() == "ready"; })) >= count;
    });
  };
  struct KillLeft {
    std::vector<int>& pids;
    ~KillLeft() {
      for (int pid : pids) ::kill(pid, SIGKILL);
    }
  } kill_left{app_pids};

  auto first = std::make_unique<test::ChildProcess>(agent_args(server.url(), dir), agent_env(dir));
  ASSERT_TRUE(started(1)) << first->err_so_far();
  const int app = app_pids.at(0);
  ASSERT_TRUE(rt::testing::eventually_blocking([&] {
    const auto record = rt::read_file(data / "process-groups.json").value_or("");
    return record.find(std::to_string(app)) != std::string::npos;
  }));
  const auto before = files_in(data);
  const std::string in_use = "data directory " + data.string() +
                             " is in use by another agent (pid " +
                             std::to_string(first->pid()) + ")";

  test::NotifyReceiver notify;
  const struct {
    const char* mode;
    std::vector<std::string> args;
    std::optional<std::string> notify_socket;
    int exit_code;
  } modes[] = {
      {"console", {}, std::nullopt, 1},
      {"service", {"--run-as-service"}, notify.address(), 3},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    test::ChildProcess second(agent_args(server.url(), dir, m.args),
                              agent_env(dir, {{"NOTIFY_SOCKET", m.notify_socket}}));
    auto r = second.wait(kWait);
    ASSERT_TRUE(r) << second.err_so_far();
    EXPECT_EQ(r->exit_code, m.exit_code) << r->err;
    EXPECT_NE(r->err.find(in_use), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("left running"), std::string::npos) << r->err;
  }
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
  EXPECT_EQ(notify.next(), "STATUS=stopped with exit status 3\nEXIT_STATUS=3");
  EXPECT_FALSE(test::process_ended(app));
  EXPECT_FALSE(first->wait(0ms)) << "the first agent ended";
  EXPECT_EQ(files_in(data), before);
  EXPECT_EQ(server.grpc().calls("Connect").size(), 1u);

  // Killed, the first agent stops nothing: its app runs on in its own process group.
  first->send_signal(SIGKILL);
  ASSERT_TRUE(first->wait(kWait));
  EXPECT_FALSE(test::process_ended(app));
  auto third = std::make_unique<test::ChildProcess>(agent_args(server.url(), dir), agent_env(dir));
  ASSERT_TRUE(started(2)) << third->err_so_far();
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(app); }));
  EXPECT_EQ(rt::read_file(data / "agent.lock").value_or(""),
            std::to_string(third->pid()) + "\n");
  third->send_signal(SIGINT);
  auto r = third->wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->err.find("stopping a process group an earlier run left running pid=" +
                        std::to_string(app)),
            std::string::npos)
      << r->err;
}

// A crash record that is not a small regular file counts as an empty one, as a corrupt record
// does: it is not waited on (a FIFO), followed (a link) or read past its bound (a link to
// /dev/zero, a 200 MB file), so the start goes on to enrollment, and the run's own record
// replaces it. Bounded by prlimit as IdentityFilesThatAreNotSmallRegularFiles is.
TEST(AgentProcess, ACrashRecordThatIsNotASmallRegularFileCountsAsEmpty) {
  namespace fs = std::filesystem;
  const struct {
    const char* as;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"200 MB file",
       [](const fs::path& p) {
         std::ofstream(p).close();
         fs::resize_file(p, 200'000'000);  // sparse: nothing is written
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as);
    test::TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data);
    const auto record = data / "process-groups.json";
    c.make(record);
    test::LocalServer server;
    auto args = agent_args(server.url(), dir);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory alone is past any such bound
    args.insert(args.begin(), {"prlimit", "--data=1073741824", "--"});
#endif
    test::ChildProcess agent(args, agent_env(dir));
    ASSERT_TRUE(server.grpc().wait_for_calls("Connect", 1, kWait)) << agent.err_so_far();
    agent.send_signal(SIGTERM);
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find("process group record unreadable; taken as empty"), std::string::npos)
        << r->err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    EXPECT_NE(rt::read_file(record).value_or("").find("\"groups\":[]"), std::string::npos);
  }
}

// The agent's stop while it stops what an earlier run left (a group that ignores SIGTERM) ends
// the start at once: the group is killed without its grace being waited out, and no session
// begins.
TEST(AgentProcess, AStopWhileEarlierGroupsAreStoppedEndsTheStart) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto data = dir / "data";
  fs::create_directories(data);
  // A group of its own (setsid) that ignores SIGTERM.
  test::ChildProcess left({"setsid", "sh", "-c", "trap '' TERM; echo deaf; exec sleep 600"}, {});
  ASSERT_TRUE(left.wait_for_out("deaf", kWait)) << left.err_so_far();
  {
    agent::RunningGroups crashed;  // what a crashed run left in its record
    crashed.open(data / "process-groups.json");
    crashed.add(left.pid(), "app stubborn");
  }
  test::LocalServer server;
  test::ChildProcess agent(agent_args(server.url(), dir), agent_env(dir));
  ASSERT_TRUE(agent.wait_for_err("stopping a process group an earlier run left running", kWait))
      << agent.err_so_far();
  agent.send_signal(SIGTERM);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->err.find("agent stopping; killing a process group an earlier run left"),
            std::string::npos)
      << r->err;
  EXPECT_EQ(r->err.find("process group outlived SIGTERM"), std::string::npos) << r->err;
  EXPECT_TRUE(rt::testing::eventually_blocking([&] { return test::process_ended(left.pid()); }));
  EXPECT_TRUE(server.grpc().calls("Connect").empty());
}

TEST(AgentProcess, ABadServerUrlExitsOneWithTheErrorText) {
  test::TempDir dir;
  test::ChildProcess agent(agent_args("ftp://qel.example.com/", dir), agent_env(dir));
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_NE(r->err.find("exited with error"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("invalid server URL"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("ftp://qel.example.com"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("unsupported scheme ftp"), std::string::npos) << r->err;
}

TEST(AgentProcess, ATakenDnsPortLeavesTheAgentRunningWithoutItsListener) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  test::LocalServer server;
  test::TempDir dir;
  auto args = agent_args(server.url(), dir);
  args[6] = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  test::ChildProcess agent(args, agent_env(dir));
  ASSERT_TRUE(agent.wait_for_err("internal DNS resolver not started", kWait))
      << agent.err_so_far();
  EXPECT_FALSE(agent.wait(200ms)) << "the agent ended";
  agent.send_signal(SIGINT);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

// The port in "internal DNS resolver listening bind=127.0.0.1:<port>"; 0 when not logged.
std::uint16_t listener_port(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(internal DNS resolver listening.*127\.0\.0\.1:([0-9]+))")))
    return 0;
  return static_cast<std::uint16_t>(std::stoul(m[1].str()));
}

agent::v1::ResolverState web_state() {
  agent::v1::ResolverState s;
  s.set_project("web");
  s.set_suffix("corp.internal");
  s.set_org_code("acme");
  s.set_public_base_domain("example.com");
  s.set_serve_public_zone(true);
  s.set_revision(42);
  auto* api = s.add_pools();
  api->set_pool("api");
  auto* http = api->add_endpoints();
  http->set_name("http");
  http->set_protocol("tcp");
  http->set_port(8080);
  for (auto [slot, address] : {std::pair{1, "10.0.0.1"}, std::pair{2, "10.0.0.2"}}) {
    auto* m = api->add_members();
    m->set_slot(slot);
    m->set_address(address);
    m->add_healthy_endpoints("http");
    m->set_online(true);
  }
  return s;
}

// The state behind another project's service and behind a public name, as the server gives it.
agent::v1::ResolveOrgNameResponse org_reply(const std::string& project, const std::string& pool,
                                            const std::string& address) {
  agent::v1::ResolveOrgNameResponse r;
  auto* s = r.mutable_state();
  s->set_project(project);
  s->set_revision(7);
  auto* p = s->add_pools();
  p->set_pool(pool);
  p->add_endpoints()->set_name("http");
  auto* m = p->add_members();
  m->set_slot(1);
  m->set_address(address);
  m->add_healthy_endpoints("http");
  m->set_online(true);
  return r;
}

// The agent's listener answers from the state the server pushes on the channel, asks the
// server for the organisation's other names, and forwards the rest (no upstreams: REFUSED).
TEST(AgentProcess, TheListenerAnswersFromThePushedResolverState) {
  test::LocalServer server;
  server.grpc().on("ResolveOrgName", [](const test::ReceivedCall& call) {
    auto req = call.request_as<agent::v1::ResolveOrgNameRequest>();
    if (req.project() == "shop" && req.name() == "cart")
      return test::Reply::ok(org_reply("shop", "cart", "10.5.0.1"));
    if (req.project().empty() && req.name() == "www")
      return test::Reply::ok(org_reply("site", "www", "203.0.113.9"));
    return test::Reply::status(5, "no such name");
  });
  test::TempDir dir;
  test::ChildProcess agent(agent_args(server.url(), dir), agent_env(dir));
  ASSERT_TRUE(agent.wait_for_err("internal DNS resolver listening", kWait)) << agent.err_so_far();
  auto port = listener_port(agent.err_so_far());
  ASSERT_NE(port, 0) << agent.err_so_far();
  auto dig = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                  "+time=5", "+nocookie"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv).out;
  };
  // Before the first push every name is forwarded.
  auto before = dig({"api.web.corp.internal", "A"});
  EXPECT_NE(before.find("status: REFUSED"), std::string::npos) << before;

  auto channel = server.grpc().next_channel(kWait);
  ASSERT_TRUE(channel) << agent.err_so_far();
  agent::v1::ServerFrame push;
  *push.mutable_resolver_state() = web_state();
  ASSERT_TRUE(channel->push(push));
  // The push is applied on the agent's channel task: ask until it has landed.
  bool applied = false;
  for (int i = 0; i < 100 && !applied; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    applied = !dig({"api.web.corp.internal", "A", "+short"}).empty();
  }
  ASSERT_TRUE(applied) << agent.err_so_far();

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;  // patterns, each must appear
  } cases[] = {
      {{"api.web.corp.internal", "A"},
       {"status: NOERROR", "flags: qr aa rd;", R"(\s5\s+IN\s+A\s+10\.0\.0\.1)", R"(\s5\s+IN\s+A\s+10\.0\.0\.2)"}},
      {{"_http._tcp.api.web.corp.internal", "SRV"},
       {R"(IN\s+SRV\s+0 1 8080 api-1\.web\.corp\.internal\.)",
        R"(api-2\.web\.corp\.internal\.\s+1\s+IN\s+A\s+10\.0\.0\.2)"}},
      {{"api-9.web.corp.internal", "A"}, {"status: NXDOMAIN", R"(SOA\s+ns\.web\.corp\.internal\. hostmaster\.web\.corp\.internal\. 42 1 1 1 1)"}},
      {{"cart.shop.corp.internal", "A"}, {"status: NOERROR", R"(IN\s+A\s+10\.5\.0\.1)"}},
      {{"gone.shop.corp.internal", "A"}, {"status: NXDOMAIN", R"(shop\.corp\.internal\.\s+1\s+IN\s+SOA\s+\S+ \S+ 0 1 1 1 1)"}},
      {{"www.acme.example.com", "A"}, {"status: NOERROR", R"(IN\s+A\s+203\.0\.113\.9)"}},
      {{"example.org", "A"}, {"status: REFUSED", "flags: qr aa rd;"}},
  };
  for (const char* transport : {"+notcp", "+tcp"}) {
    for (const auto& c : cases) {
      auto args = c.args;
      args.push_back(transport);
      SCOPED_TRACE(args[0] + " " + args[1] + " " + transport);
      auto out = dig(args);
      for (const auto& p : c.want)
        EXPECT_TRUE(std::regex_search(out, std::regex(p))) << "missing " << p << " in\n" << out;
    }
  }
  agent.send_signal(SIGINT);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

// This build starts no pool-address realizer, yet the channel still hands every push to the
// pool-address watch: only a push with a lower revision is called stale.
TEST(AgentProcess, PoolAddressPushesReachTheWatchWithoutARealizer) {
  test::LocalServer server;
  test::TempDir dir;
  test::ChildProcess agent(agent_args(server.url(), dir, {"--log-level", "debug"}),
                           agent_env(dir));
  auto channel = server.grpc().next_channel(kWait);
  ASSERT_TRUE(channel) << agent.err_so_far();
  for (std::uint64_t revision : {5, 4, 5, 6}) {
    agent::v1::ServerFrame push;
    push.mutable_member_addresses()->set_revision(revision);
    push.mutable_member_addresses()->add_addresses()->set_address("192.0.2.10");
    ASSERT_TRUE(channel->push(push));
  }
  ASSERT_TRUE(agent.wait_for_err("pool addresses applied", kWait)) << agent.err_so_far();
  ASSERT_TRUE(agent.wait_for_err("revision=6 held=1", kWait)) << agent.err_so_far();
  agent.send_signal(SIGINT);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(r->err.begin(), r->err.end(), re),
                         std::sregex_iterator());
  };
  EXPECT_EQ(count("pool addresses applied [^\n]*revision=5 held=1"), 2) << r->err;
  EXPECT_EQ(count("stale pool addresses ignored [^\n]*revision=4 held=1"), 1) << r->err;
  EXPECT_EQ(count("pool addresses applied [^\n]*revision=6 held=1"), 1) << r->err;
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "pool-loopbacks.json"));
}

// The agent's environment with the stalling disk loaded (tests/tools/stall_record_fsync.c):
// each flush of its record of process groups sleeps 30 s while `trigger` exists.
test::ChildProcess::Options stalling_agent_env(const test::TempDir& home,
                                               const std::filesystem::path& trigger) {
  // The shim comes ahead of a sanitizer's runtime, which would otherwise refuse to start.
  std::string asan = "verify_asan_link_order=0";
  if (const char* own = std::getenv("ASAN_OPTIONS"); own != nullptr && *own != '\0') {
    asan = std::string(own) + ":" + asan;
  }
  return agent_env(home, {{"LD_PRELOAD", QEL_STALL_RECORD_FSYNC},
                          {"QEL_TEST_STALL_TRIGGER", trigger.string()},
                          {"ASAN_OPTIONS", asan}});
}

// The record's disk stops answering once the stop writes that the first app has ended, while
// the stop gives the next app, deaf to SIGTERM, its grace: the forced exit (a second stop
// signal, or the grace run out) still ends the agent at once, without waiting for the disk,
// and kills on its way the apps the stop had not finished with.
TEST(AgentProcess, AForcedExitNeverWaitsForTheRecordsDisk) {
  namespace fs = std::filesystem;
  test::PublishedApps apps;  // throws, failing the test, without docker-registry
  const std::vector<const char*> names = {"one", "two", "three"};
  for (const char* name : names) {
    auto published = apps.publish_files(
        name, name, "latest",
        {{"app.config.v1.json", "{}"},
         {std::string("start-") + name + ".cmd",
          "trap '' TERM\nsleep 600 & echo $! > child\necho $$ > pid; exec sleep 600\n"}});
    ASSERT_TRUE(published) << published.error().message();
  }
  for (bool second_signal : {true, false}) {
    SCOPED_TRACE(second_signal ? "second stop signal" : "grace run out");
    test::LocalServer server({.registry_port = apps.port()});
    apps.serve(server.grpc());
    server.set_summary(
        R"({"version": 1, "apps": [{"name": "one"}, {"name": "two"}, {"name": "three"}]})");
    test::TempDir dir;
    const auto trigger = dir / "stall";
    test::ChildProcess agent(agent_args(server.url(), dir), stalling_agent_env(dir, trigger));
    auto ready = [&] {
      int n = 0;
      for (const auto& r :
           server.grpc().requests<agent::v1::ReportAppStatusRequest>("ReportAppStatus")) {
        n += r.status() == "ready";
      }
      return n == 3;
    };
    ASSERT_TRUE(rt::testing::eventually_blocking(ready, 60s)) << agent.err_so_far();
    std::vector<int> pids;
    for (const char* name : names) {
      const auto app = dir / "data" / "apps" / name / "default";
      for (const char* file : {"pid", "child"}) {
        std::ifstream in(app / file);
        int pid = 0;
        in >> pid;
        ASSERT_GT(pid, 0) << app / file;
        pids.push_back(pid);
      }
    }

    std::ofstream(trigger).close();
    agent.send_signal(SIGINT);
    ASSERT_TRUE(rt::testing::eventually_blocking(
        [&] { return fs::exists(trigger.string() + ".stalled"); }, kWait))
        << agent.err_so_far();
    if (second_signal) agent.send_signal(SIGINT);
    // Well under the stall: only an exit that waits for the disk misses it.
    if (auto r = agent.wait(20s)) {
      EXPECT_EQ(r->exit_code, 0) << r->err;
      EXPECT_NE(r->err.find(second_signal ? "second shutdown signal; forcing exit"
                                          : "graceful shutdown deadline exceeded; forcing exit"),
                std::string::npos)
          << r->err;
    } else {
      ADD_FAILURE() << "the forced exit waited for the disk\n" << agent.err_so_far();
      agent.send_signal(SIGKILL);
    }
    for (int pid : pids) {
      const bool ended = rt::testing::eventually_blocking([&] { return test::process_ended(pid); });
      EXPECT_TRUE(ended) << "pid " << pid << " outlived the agent";
      if (!ended) ::kill(pid, SIGKILL);
    }
  }
}

// The children of the process `pid` that still run its executable: forked, not yet at their
// command (a child at its gate, or on its way there).
std::vector<int> children_before_their_command(int pid) {
  namespace fs = std::filesystem;
  std::vector<int> out;
  std::error_code ec;
  const auto agent = fs::canonical(test::agent_binary(), ec);
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child = 0; in >> child;) {
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == agent) {
        out.push_back(child);
      }
    }
  }
  return out;
}

// A start held before its command runs gives way to the agent's stop, as a console run
// (Ctrl-C) and as a service (SIGTERM): held while the record naming it waits for the disk, or
// held at its gate (stopped there, as an exec on a stalled mount would hold it). The child is
// killed without ever running its command and the agent exits 0 at once, with no forced exit.
TEST(AgentProcess, AStartHeldBeforeItsCommandGivesWayToTheStop) {
  namespace fs = std::filesystem;
  test::PublishedApps apps;  // throws, failing the test, without docker-registry
  auto published = apps.publish_files(
      "held", "held", "latest",
      {{"app.config.v1.json", "{}"}, {"start-held.cmd", "touch ran\nexec sleep 600\n"}});
  ASSERT_TRUE(published) << published.error().message();
  enum class Held { InTheRecordsWrite, AtItsGate };
  const struct {
    const char* name;
    Held held;
    bool service;
  } cases[] = {
      {"record's write, Ctrl-C", Held::InTheRecordsWrite, false},
      {"record's write, service", Held::InTheRecordsWrite, true},
      {"gate, Ctrl-C", Held::AtItsGate, false},
      {"gate, service", Held::AtItsGate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LocalServer server({.registry_port = apps.port()});
    apps.serve(server.grpc());
    test::TempDir dir;
    const auto trigger = dir / "stall";
    test::NotifyReceiver notify(test::NotifyReceiver::Name::path);
    auto env = stalling_agent_env(dir, trigger);
    std::vector<std::string> extra;
    if (c.service) {
      env.env["NOTIFY_SOCKET"] = notify.address();
      extra.push_back("--run-as-service");
    }
    test::ChildProcess agent(agent_args(server.url(), dir, extra), env);
    ASSERT_TRUE(server.grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent.err_so_far();
    // The app comes with a new summary, once the record's first write is done.
    std::ofstream(trigger).close();
    server.set_summary(R"({"version": 2, "apps": [{"name": "held"}]})");
    ASSERT_TRUE(rt::testing::eventually_blocking(
        [&] { return fs::exists(trigger.string() + ".stalled"); }, 60s))
        << agent.err_so_far();
    std::vector<int> held;
    ASSERT_TRUE(rt::testing::eventually_blocking([&] {
      held = children_before_their_command(agent.pid());
      return held.size() == 1;
    })) << agent.err_so_far();
    const int child = held[0];
    if (c.held == Held::AtItsGate) {
      ::kill(child, SIGSTOP);
      fs::remove(trigger);  // the disk answers: the record names the child, the gate opens
      const auto record = dir / "data" / std::string(agent::kGroupRecordFileName);
      ASSERT_TRUE(rt::testing::eventually_blocking([&] {
        std::ifstream in(record);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        return text.find("\"pid\":" + std::to_string(child) + ",") != std::string::npos;
      })) << agent.err_so_far();
    }
    agent.send_signal(c.service ? SIGTERM : SIGINT);
    // Well under the stall, and under the console's grace.
    auto r = agent.wait(kWait);
    const bool ended = rt::testing::eventually_blocking([&] { return test::process_ended(child); });
    if (!ended) ::kill(child, SIGKILL);
    if (!r) {
      ADD_FAILURE() << "the stop waited for the held start\n" << agent.err_so_far();
      agent.send_signal(SIGKILL);
      continue;
    }
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->err.find("forcing exit"), std::string::npos) << r->err;
    EXPECT_TRUE(ended) << "the held child outlived the agent";
    EXPECT_FALSE(fs::exists(dir / "data" / "apps" / "held" / "default" / "ran"))
        << "the held child ran its command";
  }
}

// An agent killed while it writes its record of process groups leaves the write's temporary
// file (here each run is killed while its first write waits for the disk); the next start
// removes them all before it writes its own.
TEST(AgentProcess, TheRecordsTemporaryFilesOfKilledRunsGoAtTheNextStart) {
  namespace fs = std::filesystem;
  test::LocalServer server;
  test::TempDir dir;
  const auto data = dir / "data";
  const auto trigger = dir / "stall";
  std::ofstream(trigger).close();
  auto temporary_files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data, ec)) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".process-groups.json.tmp-")) names.push_back(name);
    }
    return names;
  };
  std::set<std::string> left;  // by every run so far
  for (int run = 0; run < 10; ++run) {
    test::ChildProcess agent(agent_args(server.url(), dir), stalling_agent_env(dir, trigger));
    ASSERT_TRUE(rt::testing::eventually_blocking(
        [&] {
          return std::ranges::any_of(temporary_files(),
                                     [&](const std::string& name) { return !left.contains(name); });
        },
        kWait))
        << agent.err_so_far();
    agent.send_signal(SIGKILL);
    ASSERT_TRUE(agent.wait(kWait));
    for (auto& name : temporary_files()) left.insert(std::move(name));
  }
  EXPECT_EQ(left.size(), 10u);
  EXPECT_FALSE(fs::exists(data / "process-groups.json"));

  test::ChildProcess agent(agent_args(server.url(), dir), agent_env(dir));
  ASSERT_TRUE(rt::testing::eventually_blocking(
      [&] { return fs::exists(data / "process-groups.json"); }, kWait))
      << agent.err_so_far();
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  agent.send_signal(SIGINT);
  auto r = agent.wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

// The agent under systemd as a Type=notify service, systemd's end being a socket of the
// test's own. Over a path and an abstract name.
std::unique_ptr<test::ChildProcess> start_service(const test::NotifyReceiver& notify,
                                                  const std::string& server,
                                                  const test::TempDir& dir) {
  return std::make_unique<test::ChildProcess>(agent_args(server, dir, {"--run-as-service"}),
                                              agent_env(dir, {{"NOTIFY_SOCKET", notify.address()}}));
}

constexpr test::NotifyReceiver::Name kNotifyNames[] = {test::NotifyReceiver::Name::path,
                                                        test::NotifyReceiver::Name::abstract};

// SIGTERM, what systemd sends to stop the unit, is the orderly stop: the session ends with a
// Disconnect between the stop's start and the exit status.
TEST(AgentService, SigtermStopsTheServiceInOrder) {
  for (auto name : kNotifyNames) {
    test::NotifyReceiver notify(name);
    SCOPED_TRACE(notify.address());
    test::LocalServer server;
    test::TempDir dir;
    auto agent = start_service(notify, server.url(), dir);
    EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running") << agent->err_so_far();
    ASSERT_TRUE(server.grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent->err_so_far();

    agent->send_signal(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=stopping") << agent->err_so_far();
    EXPECT_EQ(notify.next(), "STATUS=stopped\nEXIT_STATUS=0") << agent->err_so_far();
    EXPECT_EQ(server.grpc().calls("Disconnect").size(), 1u) << agent->err_so_far();
    auto r = agent->wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(notify.next(100ms), "") << "a report after the stop";
  }
}

// The agent ending on its own with an error: its service-specific code is the exit status.
TEST(AgentService, AnAgentErrorExitsWithThree) {
  test::NotifyReceiver notify;
  test::TempDir dir;
  auto agent = start_service(notify, "ftp://qel.example.com", dir);
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
  EXPECT_EQ(notify.next(), "STATUS=stopped with exit status 3\nEXIT_STATUS=3");
  auto r = agent->wait(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3) << r->err;
  EXPECT_NE(r->err.find("agent exited with error"), std::string::npos) << r->err;
}

// A manager that stops reading: its full queue takes no report, and the agent waits for none.
// It still starts its session, and a SIGTERM still stops it; the exit status is the one the
// dropped stopped report carried.
TEST(AgentService, AFullNotifyQueueHoldsNeitherTheStartNorTheStop) {
  const struct {
    bool reaches_server;
    int exit_code;
  } cases[] = {{true, 0}, {false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reaches_server ? "stopped by SIGTERM" : "an agent error");
    test::NotifyReceiver notify;
    notify.fill();
    test::LocalServer server;
    test::TempDir dir;
    test::ChildProcess agent(
        agent_args(c.reaches_server ? server.url() : "ftp://qel.example.com", dir,
                   {"--run-as-service", "--log-level", "debug"}),
        agent_env(dir, {{"NOTIFY_SOCKET", notify.address()}}));
    if (c.reaches_server) {
      ASSERT_TRUE(server.grpc().wait_for_calls("Heartbeat", 1, kWait)) << agent.err_so_far();
      agent.send_signal(SIGTERM);
    }
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r) << agent.err_so_far();
    EXPECT_EQ(r->exit_code, c.exit_code) << r->err;
    std::vector<std::string> dropped = {"READY=1", "EXIT_STATUS=" + std::to_string(c.exit_code)};
    if (c.reaches_server) {
      dropped.insert(dropped.begin() + 1, "STOPPING=1");
      EXPECT_EQ(server.grpc().calls("Disconnect").size(), 1u) << r->err;
    }
    const std::regex line("notify message dropped; the service manager's queue is full "
                          "notify=\"[^\n]*");
    std::vector<std::string> logged;
    for (std::sregex_iterator it(r->err.begin(), r->err.end(), line), end; it != end; ++it) {
      logged.push_back(it->str());
    }
    ASSERT_EQ(logged.size(), dropped.size()) << r->err;
    for (std::size_t i = 0; i < dropped.size(); ++i) {
      EXPECT_NE(logged[i].find(dropped[i]), std::string::npos) << logged[i];
    }
  }
}

// Not started by systemd, or with a notify socket it cannot speak to: nothing runs.
TEST(AgentService, WithoutANotifySocketTheDispatcherCannotStart) {
  const struct {
    std::optional<std::string> notify_socket;
    const char* reason;
  } cases[] = {
      {std::nullopt, "NOTIFY_SOCKET is not set"},
      {"", "NOTIFY_SOCKET is not set"},
      {"vsock:2:1234", "unsupported notify socket address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notify_socket.value_or("(unset)"));
    test::TempDir dir;
    test::ChildProcess agent(agent_args("http://127.0.0.1:1", dir, {"--run-as-service"}),
                             agent_env(dir, {{"NOTIFY_SOCKET", c.notify_socket}}));
    auto r = agent.wait(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << r->err;
    EXPECT_NE(r->err.find("windows service dispatcher failed to start"), std::string::npos)
        << r->err;
    EXPECT_NE(r->err.find(c.reason), std::string::npos) << r->err;
  }
}

}  // namespace
}  // namespace qel
