/*
 * Feeds bytes through a Unix socket pair into LineReader and checks how they are cut into lines.
 * read_all carries most of the tests: a thread writes the data and closes its end, while a
 * coroutine reads until the end and records each outcome as a string. The remaining test releases
 * the reader halfway to see which bytes it had read ahead. Line limits and read sizes are small,
 * so that lines cross read boundaries.
 */
#include "rt/line_reader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "rt/runtime.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

// What a reader makes of a stream: "line:<text>", "too_long" and finally "end".
std::vector<std::string> read_all(Runtime& rt, std::string data, LineReader::Options options,
                                  std::string buffered = {}, std::size_t* peak = nullptr) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Writing needs its own thread: a socket holds a limited amount, so a large write made before
  // reading starts would block forever. The loop handles partial writes, and closing the
  // descriptor is what the reader sees as end of file.
  std::thread writer([fd = fds[0], data = std::move(data)] {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  auto outcome = rt.block_on([&]() -> awaitable<std::vector<std::string>> {
    LineReader reader(boost::asio::readable_pipe(rt.executor(), fds[1]), options,
                      std::move(buffered));
    std::vector<std::string> out;
    std::string line;
    for (;;) {
      const auto got = co_await reader.read_line(line);
      if (got == LineReader::Got::end) {
        EXPECT_EQ(reader.end_reason(), boost::asio::error::eof);
        out.push_back("end");
        break;
      }
      // The text keeps its line feed, so a final line without one can be told apart. A line over
      // the limit yields one "too_long" and reading goes on with the next.
      out.push_back(got == LineReader::Got::too_long ? "too_long" : "line:" + line);
    }
    if (peak) *peak = reader.peak_buffered();
    co_return out;
  }());
  // A std::thread that is still joinable when destroyed ends the process, so the join comes before
  // the return.
  writer.join();
  return outcome;
}

TEST(LineReader, SplitsLinesAndSkipsThoseOverTheLimit) {
  using V = std::vector<std::string>;
  // The limit of 8 counts the line feed. Reads of 3 bytes split even the short lines.
  const struct {
    std::string data;
    V got;
  } cases[] = {
      {"", {"end"}},
      {"abc\ndef\n", {"line:abc\n", "line:def\n", "end"}},
      {"\n\n", {"line:\n", "line:\n", "end"}},
      {"1234567\n", {"line:1234567\n", "end"}},             // 8 bytes with its line feed
      {"12345678\n", {"too_long", "end"}},                  // 9
      {"12345678", {"line:12345678", "end"}},               // 8, the last line without one
      {"123456789", {"too_long", "end"}},                   // 9, the last line without one
      {std::string(10000, 'x') + "\nok\n", {"too_long", "line:ok\n", "end"}},
      {"a\n" + std::string(20, 'y') + "\nb", {"line:a\n", "too_long", "line:b", "end"}},
      {std::string(9, 'x') + "\n" + std::string(9, 'x') + "\n", {"too_long", "too_long", "end"}},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 30));
    EXPECT_EQ(read_all(rt, c.data, {.max_line = 8, .read_size = 3}), c.got);
  }
}

TEST(LineReader, DeliversBytesReadEarlierFirst) {
  Runtime rt(2);
  // The leftover "b" has no line feed yet, so it joins the first bytes of the stream to give
  // "bc\n".
  EXPECT_EQ(read_all(rt, "c\nd\n", {.max_line = 8, .read_size = 4}, "a\nb"),
            (std::vector<std::string>{"line:a\n", "line:bc\n", "line:d\n", "end"}));
}

// A new owner of the stream gets the bytes read ahead first.
TEST(LineReader, HandsOverTheStreamWithTheBytesReadAhead) {
  Runtime rt(2);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string data = "first\nsecond\nthi";
  // The 16 bytes are written before any reading, and a read of up to 64 can take them all at once.
  // After "first\n" the other 10 are still unread.
  ASSERT_EQ(::write(fds[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto first = rt.block_on([&]() -> awaitable<std::pair<std::string, std::string>> {
    LineReader reader(boost::asio::readable_pipe(rt.executor(), fds[1]),
                      {.read_size = 64});
    std::string line;
    co_await reader.read_line(line);
    auto released = std::move(reader).release();
    EXPECT_TRUE(released.stream.is_open());
    co_return std::pair{line, released.unread};
  }());
  ::close(fds[0]);
  EXPECT_EQ(first.first, "first\n");
  EXPECT_EQ(first.second, "second\nthi");
}

// A line of any length costs at most the limit plus one read.
TEST(LineReader, HoldsAtMostTheLimitPlusOneRead) {
  Runtime rt(2);
  const std::string data = std::string(1 << 20, 'x') + "\nshort\n" + std::string(1 << 20, 'y');
  std::size_t peak = 0;
  // Both long lines are 1 MiB, the second without a line feed, yet the peak may not exceed 1000 +
  // 512 = 1512 bytes.
  EXPECT_EQ(read_all(rt, data, {.max_line = 1000, .read_size = 512}, {}, &peak),
            (std::vector<std::string>{"too_long", "line:short\n", "too_long", "end"}));
  EXPECT_LE(peak, 1000u + 512u);
}

}  // namespace
}  // namespace qel::rt
