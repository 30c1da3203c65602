// The built agent's console through a pipe, as a log collector reads it: an app that prints
// long lines on its standard output and standard error at once, each logged by a thread of its
// own, still gives one whole JSON object per line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/local_server.h"
#include "tests/support/registry/published_apps.h"
#include "tests/support/temp_dir.h"

namespace qel::piped_console {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;
constexpr int kLinesPerStream = 200;

// The app's two streams at once: "out <i> " or "err <i> " and 6 to 12 KiB of "x".
constexpr const char* kChattyStart = R"(echo $$ > pid
lines() {
  awk -v tag="$1" 'BEGIN {
    x = "x"; while (length(x) < 12288) x = x x
    for (i = 0; i < 200; i++) print tag " " i " " substr(x, 1, 6144 + (i * 61) % 6144)
  }'
}
lines out & lines err >&2 & wait
exec sleep 600
)";

std::string chatty_line(std::string_view tag, int i) {
  return std::string(tag) + " " + std::to_string(i) + " " +
         std::string(6144 + (i * 61) % 6144, 'x');
}

// A pipe of one page, the smallest there is, whose read end a thread drains into a text.
class SmallPipe {
 public:
  SmallPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end_ = ends[0];
    write_end_ = ends[1];
    ::fcntl(write_end_, F_SETPIPE_SZ, 4096);
    reader_ = std::thread([this] {
      char buffer[1024];
      for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) != 0;) {
        if (n < 0) continue;
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~SmallPipe() {
    close_write_end();
    reader_.join();
    ::close(read_end_);
  }
  SmallPipe(const SmallPipe&) = delete;
  SmallPipe& operator=(const SmallPipe&) = delete;

  int write_end() const { return write_end_; }
  // Once the writer has its own copy: the reader then ends when the writer's copy closes.
  void close_write_end() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(ConsoleLines, AnAppsLongLinesOnBothStreamsReachAPipedConsoleWhole) {
  test::PublishedApps apps;  // throws, failing the test, without docker-registry
  auto published =
      apps.publish_files("chatty", "chatty", "latest",
                         {{"app.config.v1.json", "{}"}, {"start-chatty.cmd", kChattyStart}});
  ASSERT_TRUE(published) << published.error().message();
  test::LocalServer server({.registry_port = apps.port()});
  apps.serve(server.grpc());
  server.set_summary(R"({"version": 1, "apps": [{"name": "chatty"}]})");
  test::TempDir dir;
  const auto pid_file = dir / "data" / "apps" / "chatty" / "default" / "pid";
  struct KillLeft {
    std::filesystem::path pid_file;
    ~KillLeft() {
      int pid = 0;
      if (std::ifstream(pid_file) >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_left{pid_file};

  SmallPipe console;
  test::ChildProcess::Options options;
  for (const char* name :
       {"QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK", "QEL_AGENT_TOKEN", "QEL_CACHE_DIR",
        "XDG_STATE_HOME", "NOTIFY_SOCKET", "JOURNAL_STREAM", "QEL_LOG"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HOME"] = dir.path().string();
  options.env["QEL_TEST_CONSOLE_FD"] = std::to_string(console.write_end());
  options.inherit_fds = {console.write_end()};
  // bash: dash takes no descriptor above 9 in a redirection.
  test::ChildProcess agent(
      {"/bin/bash", "-c", "exec \"$0\" \"$@\" 2>&\"$QEL_TEST_CONSOLE_FD\"",
       test::agent_binary().string(), "--server", server.url(), "--token", "pool-token",
       "--data-dir", (dir / "data").string(), "--dns-bind", "127.0.0.1:0", "--log-format", "json"},
      options);
  console.close_write_end();

  const auto all_printed = [&] {
    const std::string text = console.text();
    return count_of(text, R"("stream":"stdout")") >= kLinesPerStream &&
           count_of(text, R"("stream":"stderr")") >= kLinesPerStream;
  };
  const bool printed = rt::testing::eventually_blocking(all_printed, kWait);
  agent.send_signal(SIGINT);
  const auto stopped = agent.wait(kWait);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_code, 0) << console.text().substr(0, 2000);
  EXPECT_TRUE(printed) << console.text().size() << " bytes on the console";

  const std::string text = console.text();
  EXPECT_TRUE(text.ends_with('\n'));
  std::map<std::string, std::string> app_lines;
  std::size_t torn = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) {
      if (++torn <= 3) {  // the first few tell enough
        ADD_FAILURE() << "not one JSON object: " << line.substr(0, 160) << " … (" << line.size()
                      << " bytes)";
      }
      continue;
    }
    const auto fields = event.value("fields", nlohmann::json::object());
    const std::string stream = fields.value("stream", "");
    if (fields.value("app", "") != "chatty" || (stream != "stdout" && stream != "stderr")) {
      continue;  // the agent's own events
    }
    const std::string message = fields.value("message", "");
    // "stdout out <i>": the stream and the start of the line the app printed on it.
    const std::string key = stream + " " + message.substr(0, message.find(' ', 4));
    EXPECT_TRUE(app_lines.emplace(key, message).second) << "twice: " << key;
  }
  EXPECT_EQ(torn, 0u);
  ASSERT_EQ(app_lines.size(), 2u * kLinesPerStream);
  for (int i = 0; i < kLinesPerStream; ++i) {
    EXPECT_EQ(app_lines["stdout out " + std::to_string(i)], chatty_line("out", i)) << i;
    EXPECT_EQ(app_lines["stderr err " + std::to_string(i)], chatty_line("err", i)) << i;
  }
}

}  // namespace
}  // namespace qel::piped_console
