// The README's first run as a test: qel-test-server assigns the sample app (samples/hello-web)
// to the built agent, which pulls, installs, starts and probes it until Ctrl-C stops it; the
// server's printed lines, put in time order, tell the story in order.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kRunLimit = 60s;

// A child that is always ended by `signal` and awaited, never killed: the server's registry
// and the agent's app would outlive a killed one.
class SignalledChild {
 public:
  SignalledChild(const std::vector<std::string>& argv, const test::ChildProcess::Options& options,
                 int signal)
      : process_(argv, options), signal_(signal) {}
  ~SignalledChild() { (void)stop(); }

  test::ChildProcess& operator*() { return process_; }
  test::ChildProcess* operator->() { return &process_; }
  std::optional<test::ProcessResult> stop() {
    process_.send_signal(signal_);
    return process_.wait(kRunLimit);
  }

 private:
  test::ChildProcess process_;
  int signal_;
};

// The sample copied to `to`, its port moved to one that is free now (tests run in parallel).
void copy_sample(const fs::path& to) {
  fs::copy(fs::path(QEL_SAMPLES_DIR) / "hello-web", to, fs::copy_options::recursive);
  const auto config_path = to / "app.config.v1.json";
  std::ifstream in(config_path);
  auto config = nlohmann::json::parse(in);
  const int port = test::free_tcp_port();
  config.at("endpoints").at("http").at("port") = port;
  config.at("params").at("properties").at("port").at("default") = port;
  std::ofstream(config_path, std::ios::trunc) << config.dump(2);
}

// The printed lines in the order of the times they begin with (a stable sort, as the
// README's run does with `sort -s -k1,1`), each without its time.
std::vector<std::string> in_time_order(const std::string& printed) {
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ranges::stable_sort(lines, {}, [](const std::string& l) { return l.substr(0, l.find(' ')); });
  for (auto& line : lines) line.erase(0, line.find(' ') + 1);
  return lines;
}

TEST(SampleApp, IsPulledInstalledStartedProbedAndStoppedInOrder) {
  test::TempDir dir;
  ASSERT_NO_THROW(copy_sample(dir / "hello-web"));
  SignalledChild server({QEL_TEST_SERVER_BIN, "--heartbeat-secs", "1", "--app",
                         (dir / "hello-web").string()},
                        {}, SIGTERM);
  ASSERT_TRUE(server->wait_for_out(" listening on ", kRunLimit)) << server->err_so_far();
  const std::string out = server->out_so_far();
  const auto at = out.find("listening on ") + std::string_view("listening on ").size();
  const std::string url = out.substr(at, out.find(' ', at) - at);

  test::ChildProcess::Options options;
  options.env["QEL_AGENT_TOKEN"] = std::nullopt;
  SignalledChild agent({test::agent_binary().string(), "--server", url, "--token", "try-token",
                        "--data-dir", (dir / "data").string(), "--dns-bind", "127.0.0.1:0",
                        "--log-no-color"},
                       options, SIGINT);
  ASSERT_TRUE(server->wait_for_out(" report endpoint hello-web http ready", kRunLimit))
      << server->out_so_far() << agent->err_so_far();
  const auto stopped = agent.stop();
  ASSERT_TRUE(stopped) << agent->err_so_far();
  EXPECT_EQ(stopped->exit_code, 0) << stopped->err;
  EXPECT_NE(stopped->err.find("app stopped app=hello-web"), std::string::npos) << stopped->err;
  const auto printed = server.stop();
  ASSERT_TRUE(printed);

  // The story, in order: lines the server printed as they stand, or a log line holding the
  // install phase's output.
  const struct {
    std::string_view text;
    bool whole;
  } story[] = {{"enroll POST /api/agent/connect", true},
               {"call Connect", true},
               {"call ResolveArtifact hello-web", true},
               {"call RegistryLogin apps/hello-web", true},
               {"install: wrote www/index.html", false},
               {"report app hello-web ready", true},
               {"report endpoint hello-web http ready", true}};
  const auto lines = in_time_order(printed->out);
  auto next = lines.begin();
  for (const auto& step : story) {
    SCOPED_TRACE(step.text);
    next = std::ranges::find_if(next, lines.end(), [&](const std::string& line) {
      return step.whole ? line == step.text
                        : line.starts_with("log ") && line.find(step.text) != std::string::npos;
    });
    ASSERT_NE(next, lines.end()) << ::testing::PrintToString(lines);
  }
  for (const auto& line : lines) {
    if (line.starts_with("report app ")) {
      EXPECT_EQ(line, "report app hello-web ready");
    }
  }
}

}  // namespace
}  // namespace qel
