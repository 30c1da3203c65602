#include "app/process/output_pump.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <climits>
#include <mutex>
#include <thread>

#include "app/process/child_process.h"
#include "rt/runtime.h"
#include "rt/utf8.h"
#include "tests/support/eventually.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Line = std::pair<OutputStream, std::string>;

// Collects lines from any number of pumps.
class Lines {
 public:
  OutputLineCallback callback() {
    return make_output_callback([this](OutputStream s, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s, std::string(line));
    });
  }
  std::vector<std::string> of(OutputStream s) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [stream, text] : lines_)
      if (stream == s) out.push_back(text);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A pipe whose read end a pump takes and whose write end the test thread writes.
class TestPipe {
 public:
  explicit TestPipe(rt::Runtime& rt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader_.emplace(rt.executor(), fds[0]);
    writer_ = fds[1];
  }
  ~TestPipe() { close(); }

  asio::readable_pipe take_reader() { return std::move(*reader_); }

  // Writes all of `bytes`; with `one_read_each`, waits after each write until the pump has
  // read everything, so every write reaches the pump as a read of its own.
  void write(std::string_view bytes, bool one_read_each = false) {
    auto put = [&](std::string_view part) {
      while (!part.empty()) {
        const ssize_t n = ::write(writer_, part.data(), part.size());
        ASSERT_GT(n, 0);
        part.remove_prefix(static_cast<std::size_t>(n));
      }
      if (one_read_each) {
        ASSERT_TRUE(rt::testing::eventually_blocking([&] { return empty(); }));
      }
    };
    if (!one_read_each) return put(bytes);
    for (char c : bytes) put(std::string_view(&c, 1));
  }
  bool empty() const {
    int n = 0;
    return ::ioctl(writer_, FIONREAD, &n) == 0 && n == 0;
  }
  // Returns errno of a one-byte write (0 when it succeeded).
  int try_write() {
    return ::write(writer_, "x", 1) == 1 ? 0 : errno;
  }
  void close() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  std::optional<asio::readable_pipe> reader_;
  int writer_ = -1;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(OutputPump, LinesFromThePartsBytesWholeAndOneByteAtATime) {
  rt::Runtime rt(2);
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\r\r\n", {"a"}},
      {"a\rb\n", {"a\rb"}},  // a lone carriage return separates nothing
      {"x\n\n", {"x", ""}},
      {"tail", {"tail"}},
      {"x\n\r", {"x", ""}},  // a final lone carriage return is an empty last line
      {"", {}},
      {"f\xff\n", {"f\xef\xbf\xbd"}},
      {"\r\n\n", {"", ""}},
      {"\xe2\x82\xac \xe2\x82\n", {"\xe2\x82\xac \xef\xbf\xbd"}},  // a cut euro sign
      {"one\ntwo\r\nthree", {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    for (bool one_read_each : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.bytes) + (one_read_each ? " bytewise" : " whole"));
      Lines lines;
      TestPipe pipe(rt);
      auto pump = spawn_output_pump(rt.executor(), pipe.take_reader(), OutputStream::Stderr,
                                    lines.callback());
      pipe.write(c.bytes, one_read_each);
      pipe.close();
      EXPECT_TRUE(rt.block_on(pump.join_within(rt::testing::kBound)));
      EXPECT_EQ(lines.of(OutputStream::Stderr), c.lines);
      EXPECT_TRUE(lines.of(OutputStream::Stdout).empty());
    }
  }
}

TEST(OutputPump, LongLinesAcrossReadsAndPastTheBound) {
  rt::Runtime rt(2);
  const std::string euro = "\xe2\x82\xac";
  const struct {
    const char* name;
    std::string bytes;
    std::string text;         // all lines' text joined
    std::size_t min_pieces;   // lines delivered at least
    std::size_t max_pieces;
  } cases[] = {
      {"across reads", repeat('x', 20000) + "\ny", repeat('x', 20000) + "y", 2, 2},
      {"a character across the bound",
       repeat('a', kMaxLineBytes - 1) + euro + "b\n", repeat('a', kMaxLineBytes - 1) + euro + "b",
       2, 2},
      {"line end just past the bound", repeat('a', kMaxLineBytes - 1) + "\r\n",
       repeat('a', kMaxLineBytes - 1), 1, 1},
      {"exactly the bound", repeat('a', kMaxLineBytes) + "\n", repeat('a', kMaxLineBytes), 1, 1},
      {"three bounds without a line end", repeat('c', 3 * kMaxLineBytes + 5),
       repeat('c', 3 * kMaxLineBytes + 5), 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    std::mutex mu;
    auto cb = make_output_callback([&](OutputStream, std::string_view line) {
      std::lock_guard lock(mu);
      got.emplace_back(line);
    });
    TestPipe pipe(rt);
    auto pump = spawn_output_pump(rt.executor(), pipe.take_reader(), OutputStream::Stdout, cb);
    pipe.write(c.bytes);
    pipe.close();
    ASSERT_TRUE(rt.block_on(pump.join_within(rt::testing::kBound)));
    std::string joined;
    for (const auto& piece : got) {
      EXPECT_LE(piece.size(), kMaxLineBytes + 8192);
      EXPECT_TRUE(rt::is_valid_utf8(piece));
      EXPECT_EQ(piece.find("\xef\xbf\xbd"), std::string::npos);  // no character was cut
      joined += piece;
    }
    EXPECT_EQ(joined, c.text);  // nothing dropped
    EXPECT_GE(got.size(), c.min_pieces);
    EXPECT_LE(got.size(), c.max_pieces);
  }
}

TEST(OutputPump, StartsOnBytesAlreadyRead) {
  rt::Runtime rt(2);
  Lines lines;
  TestPipe pipe(rt);
  auto pump = spawn_output_pump(rt.executor(), pipe.take_reader(), OutputStream::Stdout,
                                lines.callback(), "one\ntw");
  pipe.write("o\nthree");
  pipe.close();
  EXPECT_TRUE(rt.block_on(pump.join_within(rt::testing::kBound)));
  EXPECT_EQ(lines.of(OutputStream::Stdout), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(OutputPump, BothStreamsOfAChildShareOneCallback) {
  rt::Runtime rt(2);
  Lines lines;
  auto cb = lines.callback();
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ProcessCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; done; printf o6"};
    cmd.stdout_mode = Stdio::Piped;
    cmd.stderr_mode = Stdio::Piped;
    auto child = spawn_process(ex, cmd);
    auto out = spawn_output_pump(ex, *child->take_stdout(), OutputStream::Stdout, cb);
    auto err = spawn_output_pump(ex, *child->take_stderr(), OutputStream::Stderr, cb);
    EXPECT_EQ(*co_await child->wait(), ExitStatus::exited(0));
    const bool out_ended = co_await out.join_within(rt::testing::kBound);
    const bool err_ended = co_await err.join_within(rt::testing::kBound);
    EXPECT_TRUE(out_ended && err_ended);
  };
  rt.block_on(body());
  EXPECT_EQ(lines.of(OutputStream::Stdout),
            (std::vector<std::string>{"o1", "o2", "o3", "o4", "o5", "o6"}));
  EXPECT_EQ(lines.of(OutputStream::Stderr),
            (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(cb.use_count(), 1);  // the pumps let go of it
}

TEST(OutputPump, JoinWithinALimitAndAbort) {
  rt::Runtime rt(2);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  Lines lines;
  TestPipe pipe(rt);
  auto pump = spawn_output_pump(rt.executor(), pipe.take_reader(), OutputStream::Stdout,
                                lines.callback());
  pipe.write("done\npart");
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return pipe.empty(); }));
  // The writer is still open: the stream has not ended.
  EXPECT_FALSE(rt.block_on(pump.join_within(rt::testing::kQuiet)));
  EXPECT_FALSE(pump.is_finished());

  pump.abort();
  EXPECT_TRUE(rt.block_on(pump.join_within(rt::testing::kBound)));
  EXPECT_TRUE(rt.block_on(pump.join_within(rt::testing::kQuiet)));  // again, at once
  // The unfinished line is dropped, and the read end is closed.
  EXPECT_EQ(lines.of(OutputStream::Stdout), std::vector<std::string>{"done"});
  EXPECT_EQ(pipe.try_write(), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);

  // A pump whose writer closes ends within the limit.
  TestPipe closed(rt);
  auto ended = spawn_output_pump(rt.executor(), closed.take_reader(), OutputStream::Stdout,
                                 lines.callback());
  closed.close();
  EXPECT_TRUE(rt.block_on(ended.join_within(rt::testing::kBound)));
}

// A discarded pump delivers nothing more and lets go of the callback at once, but reads on,
// dropping what it reads, so its writer never blocks or meets a closed pipe; it ends with the
// stream.
TEST(OutputPump, ADiscardedPumpReadsOnUntilTheStreamEnds) {
  rt::Runtime rt(2);
  Lines lines;
  auto cb = lines.callback();
  TestPipe pipe(rt);
  auto pump = spawn_output_pump(rt.executor(), pipe.take_reader(), OutputStream::Stdout, cb);
  pipe.write("kept\npart");
  // Delivered, not just read: the pump reads, then delivers, and a loaded machine may hold it
  // between the two.
  ASSERT_TRUE(rt::testing::eventually_blocking(
      [&] { return lines.of(OutputStream::Stdout) == std::vector<std::string>{"kept"}; }));
  pump.discard();
  EXPECT_EQ(cb.use_count(), 1);
  // Far more than a pipe holds, with and without line ends.
  for (int i = 0; i < 64; ++i) pipe.write(repeat('x', 8191) + "\n" + repeat('y', 8192));
  ASSERT_TRUE(rt::testing::eventually_blocking([&] { return pipe.empty(); }));
  EXPECT_FALSE(pump.is_finished());
  pipe.close();
  EXPECT_TRUE(rt.block_on(pump.join_within(rt::testing::kBound)));
  EXPECT_EQ(lines.of(OutputStream::Stdout), std::vector<std::string>{"kept"});
}

TEST(OutputPump, ExitReport) {
  const struct {
    std::int32_t code;
    ExitReport report;
  } cases[] = {
      {0, {"completed", std::nullopt, "", false}},
      {3, {"app exited with code 3", 3, "exit-error", true}},
      {-1, {"app exited with code -1", -1, "exit-error", true}},
      {INT32_MIN, {"app exited with code -2147483648", INT32_MIN, "exit-error", true}},
      {ExitStatus::signaled(SIGKILL).report_code(), {"app exited with code 137", 137, "exit-error", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(exit_report(c.code), c.report);
  }
}

}  // namespace
}  // namespace qel::app
