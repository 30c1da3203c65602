// Provider apps attached with their real standard streams: shell scripts and `cat` as
// children, and socket pairs where the test writes the app's output itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/plugins/plugin_hub.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "tests/agent/plugins/provider_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_recorder.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFirst = R"({"jsonrpc":"2.0","id":1,"method":"provider.sync"})";

// "line <data>", "output <data>" or "closed" for one app's frames.
std::string describe(const v1::ClientFrame& f) {
  if (f.has_plugin_line()) return "line " + f.plugin_line().data();
  if (f.has_plugin_output()) return "output " + f.plugin_output().data();
  if (f.has_plugin_closed()) return "closed";
  return "other";
}

class PluginHubAttachTest : public ::testing::Test {
 protected:
  PluginHubAttachTest() {
    // As the agent's entry does: a write to an app that stopped reading fails with EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    generation_ = hub->set_sender(outbound_tx_).generation;
  }

  // A shell script as the provider; its first line is kFirst.
  testing::ProviderProcess shell(std::string app, std::string script) {
    return testing::start_provider(
        runtime, *hub, std::move(app),
        {"/bin/sh", "-c", "printf '%s\\n' '" + std::string(kFirst) + "'; " + script});
  }

  // The frames sent up to and including PluginClosed (or whatever came within the bound).
  std::vector<std::string> frames_until_closed() {
    std::vector<std::string> out;
    while (out.empty() || out.back() != "closed") {
      auto next = next_frame();
      if (!next) break;
      out.push_back(*next);
    }
    return out;
  }

  std::optional<std::string> next_frame() {
    return runtime.block_on([&]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto f = co_await rt::timeout(20s, outbound_rx_.recv());
      if (!f || !*f) co_return std::nullopt;
      co_return describe(**f);
    }());
  }

  // The frames other than the first message's PluginLine, whose place among them is free.
  static std::vector<std::string> without_first_line(std::vector<std::string> frames) {
    std::erase(frames, "line " + std::string(kFirst) + "\n");
    return frames;
  }

  test::LogRecorder logs{"qel_agent::plugin_hub=debug"};
  rt::Runtime runtime{2};
  std::shared_ptr<PluginHub> hub = PluginHub::create(runtime.executor());
  std::pair<OutboundSender, rt::QueueReceiver<v1::ClientFrame>> outbound_ =
      rt::queue_channel<v1::ClientFrame>(512);
  OutboundSender& outbound_tx_ = outbound_.first;
  rt::QueueReceiver<v1::ClientFrame>& outbound_rx_ = outbound_.second;
  std::uint64_t generation_ = 0;
};

// Every later line goes up byte for byte as PluginOutput, whatever it holds, and the end of
// the output sends PluginClosed and removes the app.
TEST_F(PluginHubAttachTest, RelaysLaterLinesAsOutputAndEndsWithPluginClosed) {
  auto app = shell("web",
                   "printf 'not json\\n'; "
                   "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"method\":\"x\"}'; "
                   "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}'; "
                   "printf 'no final line feed'");
  ASSERT_TRUE(app.registered);
  EXPECT_EQ(without_first_line(frames_until_closed()),
            (std::vector<std::string>{
                "output not json\n",
                "output {\"jsonrpc\":\"2.0\",\"id\":\"7\",\"method\":\"x\"}\n",
                "output {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n",
                "output no final line feed",
                "closed",
            }));
  ASSERT_TRUE(rt::testing::eventually_blocking(
      [&] { return hub->set_sender(outbound_tx_).first_messages.empty(); }));

  std::vector<std::string> traces;
  for (const auto& e : logs.events()) {
    if (e.message.starts_with("plugin rpc")) {
      traces.push_back(e.message + " " + e.fields.at("direction") + " " + e.fields.at("bytes") +
                       (e.fields.contains("id") ? " id=" + e.fields.at("id") : ""));
    }
  }
  EXPECT_EQ(traces, (std::vector<std::string>{
                        "plugin rpc raw line to_server 9",
                        "plugin rpc raw line to_server 40",
                        "plugin rpc to_server 37 id=3",
                        "plugin rpc raw line to_server 18",
                    }));
}

// A "log" notification from the app is relayed and becomes an agent event, untraced.
TEST_F(PluginHubAttachTest, LogNotificationsBecomeAgentEvents) {
  auto app = shell(
      "dns", R"(printf '%s\n' '{"jsonrpc":"2.0","method":"log","params":{"level":"error","msg":"a\nb\u001b[31m","attrs":{"zone":"corp internal"}}}'; )"
             R"(printf '%s\n' '{"jsonrpc":"2.0","method":"log"}')");
  ASSERT_TRUE(app.registered);
  auto frames = without_first_line(frames_until_closed());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].starts_with("output {\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\""));
  EXPECT_EQ(frames[1], "output {\"jsonrpc\":\"2.0\",\"method\":\"log\"}\n");
  const std::string message = "a\nb\x1b[31m zone=\"corp internal\"";
  ASSERT_TRUE(logs.wait_for(message));
  const auto event = *logs.find(message);
  EXPECT_EQ(event.level, log::LogLevel::Error);
  EXPECT_EQ(event.target, "qel_agent::plugin_hub");
  EXPECT_EQ(event.fields.at("app"), "dns");
  EXPECT_EQ(event.fields.at("stream"), "log");
  EXPECT_EQ(logs.count("plugin rpc"), 0u);
  EXPECT_EQ(logs.count("plugin rpc raw line"), 0u);
}

// A line over the limit is neither relayed nor traced; one warning; the next is intact.
TEST_F(PluginHubAttachTest, SkipsAnOversizedLineAndRelaysTheNext) {
  auto app = shell("big",
                   "head -c 5242880 /dev/zero | tr '\\0' x; echo; "
                   "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"method\":\"after\"}'");
  ASSERT_TRUE(app.registered);
  EXPECT_EQ(without_first_line(frames_until_closed()),
            (std::vector<std::string>{"output {\"jsonrpc\":\"2.0\",\"method\":\"after\"}\n",
                                      "closed"}));
  EXPECT_EQ(logs.count("provider output line too long; skipped"), 1u);
  EXPECT_EQ(logs.find("provider output line too long; skipped")->fields["app"], "big");
  EXPECT_EQ(logs.find("provider output line too long; skipped")->level, log::LogLevel::Warn);
  EXPECT_EQ(logs.count("plugin rpc raw line"), 0u);
  EXPECT_EQ(logs.count("plugin rpc"), 1u);  // the short line
}

// The hub adds nothing to a server line: `cat` echoes the two lines as one.
TEST_F(PluginHubAttachTest, ServerLinesReachTheAppByteForByte) {
  auto app = shell("echo", "exec cat");
  ASSERT_TRUE(app.registered);
  EXPECT_EQ(next_frame(), "line " + std::string(kFirst) + "\n");
  hub->route_host_line("echo", "hello ");
  hub->route_host_line("echo", "world\n");
  EXPECT_EQ(next_frame(), "output hello world\n");
  std::vector<std::string> to_plugin;
  for (const auto& e : logs.events()) {
    if (e.fields.contains("direction") && e.fields.at("direction") == "to_plugin") {
      to_plugin.push_back(e.message + " " + e.fields.at("bytes"));
    }
  }
  EXPECT_EQ(to_plugin,
            (std::vector<std::string>{"plugin rpc raw line 6", "plugin rpc raw line 6"}));

  // Detach: "provider.stop" and then the end of its input, so `cat` ends (how depends on
  // whether its echo of "provider.stop" still found the hub's reader).
  app.registered.reset();
  EXPECT_TRUE(testing::wait_exit(runtime, app, 10s));
}

// An app that stops reading: the first failed write ends its writer, later server lines are
// dropped as "stdin closed", and the registration stays.
TEST_F(PluginHubAttachTest, AFailedWriteClosesTheAppsInput) {
  auto app = shell("deaf", "exec 0<&-; exec sleep 30");
  ASSERT_TRUE(app.registered);
  ASSERT_TRUE(rt::testing::eventually_blocking([&] {
    hub->route_host_line("deaf", "anyone?\n");
    return logs.count("provider stdin closed; dropping host line") > 0;
  }));
  EXPECT_EQ(hub->set_sender(outbound_tx_).first_messages.size(), 1u);
}

// An app that exits after its first message: writes to it fail without harm, its output
// ends with PluginClosed, and lines for it are then dropped as for an unknown app.
TEST_F(PluginHubAttachTest, AnAppThatExitsIsForgotten) {
  auto app = shell("gone", "exit 0");
  ASSERT_TRUE(app.registered);
  hub->route_host_line("gone", "first host line\n");
  EXPECT_EQ(without_first_line(frames_until_closed()), std::vector<std::string>{"closed"});
  ASSERT_TRUE(rt::testing::eventually_blocking([&] {
    hub->route_host_line("gone", "later\n");
    return logs.count("host line for unknown provider app; dropping") > 0;
  }));
}

// Bytes read past the first line by its earlier reader come before the pipe's own.
TEST_F(PluginHubAttachTest, BytesReadAheadComeFirst) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto first = prov::decode_rpc_line(kFirst);
  ASSERT_TRUE(first);
  auto attached = hub->attach(
      "pair", *first,
      PluginStdout{boost::asio::readable_pipe(runtime.executor(), fds[1]), "a\nb"},
      boost::asio::writable_pipe(runtime.executor(), ::dup(fds[1])));
  ASSERT_TRUE(attached);
  ASSERT_EQ(::write(fds[0], "c\n", 2), 2);
  ::close(fds[0]);
  EXPECT_EQ(without_first_line(frames_until_closed()),
            (std::vector<std::string>{"output a\n", "output bc\n", "closed"}));
}

}  // namespace
}  // namespace qel::agent
