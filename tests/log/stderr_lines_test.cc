// Console lines through a real pipe or stream socket on standard error, from several threads at
// once: every line arrives whole and alone, however long, where the kernel keeps only 4 KiB
// writes together (a pipe) or splits a write by the socket's buffer (the journal's socket).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/console.h"
#include "log/cut_text.h"
#include "log/journal.h"
#include "log/time_format.h"

namespace qel::log {
namespace {

// What standard error is while a test writes to it.
enum class Stream {
  kPipe,        // a pipe of one page, the smallest there is: longer writes go in pieces
  kSocket,      // a Unix stream socket, as the journal's, whose buffer splits long writes
  kSocketTiny,  // the same with the smallest buffer: it splits even writes of 4 KiB
};

// Standard error is the writing end of `stream` while this lives; a thread drains the reading
// end in small reads, so that long writes are taken in many pieces.
class StderrStream {
 public:
  StderrStream(Stream stream, bool nonblocking) : saved_(::dup(STDERR_FILENO)) {
    int ends[2];
    const int made = stream == Stream::kPipe
                         ? ::pipe2(ends, O_CLOEXEC)
                         : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    if (saved_ < 0 || made != 0) std::abort();
    read_end_ = ends[0];
    if (stream == Stream::kPipe) ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    // The kernel doubles the size asked for and keeps at least its own minimum.
    const int send_buffer = stream == Stream::kSocket ? 8192 : 1;
    if (stream != Stream::kPipe) {
      ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    // The flag belongs to the open file, which standard error then shares: as when someone
    // else made the descriptor non-blocking.
    if (nonblocking) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    if (::dup2(ends[1], STDERR_FILENO) < 0) std::abort();
    ::close(ends[1]);
    reader_ = std::thread([this] {
      char buffer[1024];
      for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) != 0;) {
        if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~StderrStream() { (void)finish(); }
  StderrStream(const StderrStream&) = delete;
  StderrStream& operator=(const StderrStream&) = delete;

  // "device:inode" of the stream, as JOURNAL_STREAM names the journal's.
  std::string journal_stream() const {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) std::abort();
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  // Puts standard error back and returns everything that went through the stream.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // the last writing end: the reader sees the stream end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(read_end_);
    }
    return text_;
  }

 private:
  int saved_;
  int read_end_ = -1;
  std::thread reader_;
  std::string text_;
};

// A handler that does nothing, installed without SA_RESTART: a signal makes a write that waits
// for room return early, with what it wrote so far or with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &saved_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

// Threads of long lines and threads of short ones (up to about 4 KiB, a pipe's whole write).
constexpr int kLongThreads = 4;
constexpr int kShortThreads = 2;
constexpr int kThreads = kLongThreads + kShortThreads;
constexpr std::array<std::string_view, 4> kPartNames = {"a", "b", "c", "d"};

int events_of(int thread) { return thread < kLongThreads ? 12 : 150; }

// The four field values of one event: each the letter of its thread repeated, so that a piece of
// another line inside them shows. A long line's make 6 to 64 KiB, each part whole (within
// kMaxEventText); a short line's 80 bytes to 4 KiB.
std::vector<std::string> parts_of(int thread, int seq) {
  const std::size_t part =
      thread < kLongThreads
          ? std::min((6 * 1024 +
                      (static_cast<std::size_t>(thread * 7 + seq * 13) % 24) * (58 * 1024 / 23)) /
                         kPartNames.size(),
                     kMaxEventText)
          : 20 + static_cast<std::size_t>(seq * 97) % 980;
  return std::vector<std::string>(kPartNames.size(),
                                  std::string(part, static_cast<char>('p' + thread)));
}

// One thread's events: "t<thread> n<seq>" with the four parts as fields.
void log_events(ConsoleLayer& layer, int thread) {
  for (int seq = 0; seq < events_of(thread); ++seq) {
    const auto parts = parts_of(thread, seq);
    const std::string message = "t" + std::to_string(thread) + " n" + std::to_string(seq);
    const Field fields[] = {{kPartNames[0], parts[0]},
                            {kPartNames[1], parts[1]},
                            {kPartNames[2], parts[2]},
                            {kPartNames[3], parts[3]}};
    layer.on_event({"qel_agent::runtime", LogLevel::Info, message, fields});
  }
}

constexpr int kPlainLines = 12;

// Lines written outside the facility, two in each write: "plain t<thread> n<seq> " and 6 to
// 10 KiB of the thread's letter.
void write_plain_lines(int thread) {
  for (int seq = 0; seq < kPlainLines; seq += 2) {
    std::string text;
    for (int s = seq; s < seq + 2; ++s) {
      text += "plain t" + std::to_string(thread) + " n" + std::to_string(s) + " ";
      text += std::string(6 * 1024 + s * 300, static_cast<char>('p' + thread));
      text += '\n';
    }
    write_stderr_lines(LogLevel::Warn, text);
  }
}

// The identity of a whole line, "t<thread> n<seq>" or "plain t<thread> n<seq>", or a failure
// that names what is wrong with it.
::testing::AssertionResult whole_event(std::string_view line, LogFormat format,
                                       std::string_view priority, std::string& id) {
  const auto fail = [&](std::string_view why) {
    return ::testing::AssertionFailure()
           << why << ": " << line.substr(0, 120) << " … (" << line.size() << " bytes)";
  };
  if (!line.starts_with(priority)) return fail("no priority");
  line.remove_prefix(priority.size());
  if (line.starts_with("<")) return fail("a second priority");
  if (line.starts_with("plain ")) {
    const auto blank = line.find(' ', line.find(" n") + 1);
    id = std::string(line.substr(0, blank));
    int thread = -1;
    int seq = -1;
    if (std::sscanf(id.c_str(), "plain t%d n%d", &thread, &seq) != 2) return fail("unknown line");
    if (line.substr(blank + 1) !=
        std::string(6 * 1024 + seq * 300, static_cast<char>('p' + thread))) {
      return fail("a torn plain line");
    }
    return ::testing::AssertionSuccess();
  }
  std::map<std::string, std::string> fields;
  if (format == LogFormat::Json) {
    const auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.contains("fields")) return fail("not a JSON event");
    for (const auto& [name, value] : object["fields"].items()) {
      if (!value.is_string()) return fail("a field that is not text");
      fields[name] = value.get<std::string>();
    }
  } else {
    const auto arrow = line.find(" > ");
    if (arrow == std::string_view::npos ||
        line.substr(0, arrow).find("INF agent/runtime") == std::string_view::npos) {
      return fail("not a compact event");
    }
    std::string_view rest = line.substr(arrow + 3);
    const auto after_seq = rest.find(' ', rest.find(" n") + 1);
    fields["message"] = std::string(rest.substr(0, after_seq));
    rest.remove_prefix(std::min(after_seq + 1, rest.size()));
    while (!rest.empty()) {
      const auto end = std::min(rest.find(' '), rest.size());
      const auto field = rest.substr(0, end);
      const auto equals = field.find('=');
      if (equals == std::string_view::npos) return fail("a field without a value");
      fields[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  id = fields["message"];
  int thread = -1;
  int seq = -1;
  if (std::sscanf(id.c_str(), "t%d n%d", &thread, &seq) != 2) return fail("unknown event");
  const auto parts = parts_of(thread, seq);
  if (fields.size() != kPartNames.size() + 1) return fail("fields missing or added");
  for (std::size_t i = 0; i < kPartNames.size(); ++i) {
    if (fields[std::string(kPartNames[i])] != parts[i]) return fail("a torn field");
  }
  return ::testing::AssertionSuccess();
}

// Threads log lines of 6 to 64 KiB and short ones at once (console events of either format, with
// and without the journal's priority, beside lines written outside the facility) into a pipe or
// a stream socket that a reader drains a little at a time: each line arrives whole, alone on
// its line, exactly once. Also when someone made standard error non-blocking (a full stream
// must be waited for, not give up the rest of a line) and when signals interrupt the writes
// that wait.
TEST(ConsoleLines, LongAndShortLinesOfManyThreadsStayWhole) {
  const struct {
    const char* name;
    LogFormat format;
    Stream stream;
    bool journal;
    bool nonblocking;
    bool interrupted;
  } cases[] = {
      {"compact on a pipe", LogFormat::Text, Stream::kPipe, false, false, false},
      {"json on a pipe", LogFormat::Json, Stream::kPipe, false, false, false},
      {"compact on a pipe, non-blocking", LogFormat::Text, Stream::kPipe, false, true, false},
      {"json on a pipe, interrupted", LogFormat::Json, Stream::kPipe, false, false, true},
      {"json on the journal", LogFormat::Json, Stream::kSocket, true, false, false},
      {"compact on the journal, non-blocking, interrupted", LogFormat::Text, Stream::kSocket, true,
       true, true},
      {"json on the journal with a tiny buffer", LogFormat::Json, Stream::kSocketTiny, true, false,
       false},
      {"compact on a socket with a tiny buffer, non-blocking", LogFormat::Text, Stream::kSocketTiny,
       false, true, false},
  };
  InterruptingSignal interrupt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrStream err(c.stream, c.nonblocking);
    if (c.journal) {
      ::setenv("JOURNAL_STREAM", err.journal_stream().c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    LogOptions options;
    options.format = c.format;
    options.no_color = true;
    auto layer = make_console_layer(options, *parse_time_format("%H:%M:%S%.3f"));

    // The interrupter signals only threads that are not joined yet: each writer counts itself
    // out, and is joined only after the interrupter stopped.
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&layer, &finished, t] {
        log_events(*layer, t);
        ++finished;
      });
    }
    threads.emplace_back([&finished] {
      write_plain_lines(kThreads);
      ++finished;
    });
    std::thread interrupter;
    if (c.interrupted) {
      std::vector<pthread_t> writers;
      for (auto& t : threads) writers.push_back(t.native_handle());
      interrupter = std::thread([writers, &finished] {
        while (finished.load() < static_cast<int>(writers.size())) {
          for (pthread_t w : writers) ::pthread_kill(w, SIGUSR1);
          ::poll(nullptr, 0, 1);
        }
      });
    }
    if (interrupter.joinable()) interrupter.join();
    for (auto& t : threads) t.join();

    const std::string text = err.finish();
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_TRUE(text.ends_with('\n'));
    std::multiset<std::string> seen;
    std::size_t torn = 0;
    for (std::size_t start = 0; start < text.size();) {
      const auto end = std::min(text.find('\n', start), text.size());
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      const bool plain = line.find("plain t") < 8;
      const std::string_view priority = !c.journal ? "" : plain ? "<4>" : "<6>";
      std::string id;
      if (const auto whole = whole_event(line, c.format, priority, id); !whole) {
        if (++torn <= 3) ADD_FAILURE() << whole.message();  // the first few tell enough
        continue;
      }
      seen.insert(id);
    }
    EXPECT_EQ(torn, 0u);
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
      for (int s = 0; s < events_of(t); ++s) {
        expected.insert("t" + std::to_string(t) + " n" + std::to_string(s));
      }
    }
    for (int s = 0; s < kPlainLines; ++s) {
      expected.insert("plain t" + std::to_string(kThreads) + " n" + std::to_string(s));
    }
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace qel::log
