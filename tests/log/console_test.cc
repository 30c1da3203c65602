/*
 * Pins down the exact text that the console log produces: compact and JSON lines, time formats,
 * float texts, target labels, colours, and the priorities put in front of lines that go to the
 * journal. The formatter tests pass a fixed time and compare whole lines, so any change of output
 * shows here. ConsoleLayer is tested through an injected writer and clock. The journal tests
 * instead redirect the process's real standard error to a file and set environment variables, so
 * they share process-wide state and must not run in parallel threads.
 */
#include "log/console.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "log/cut_text.h"
#include "log/directives.h"
#include "log/escape.h"
#include "log/float_text.h"
#include "log/target_label.h"

namespace qel::log {
namespace {

using namespace std::chrono;
using L = LogLevel;

// 2026-03-01T12:00:05Z, a Sunday.
constexpr sys_seconds kWhole{seconds{1772366405}};
// The 42 ms need a leading zero in the fraction, so a formatter that forgets the padding would
// print .42 instead of .042.
const system_clock::time_point kNow = kWhole + milliseconds(42);

std::string compact(const Event& e, bool color = false, const TimeItems& items = {}) {
  std::string out;
  format_compact_event(out, e, items, color, kNow);
  return out;
}

TEST(CompactFormat, GoldenLines) {
  const Field plain[] = {
      {"data_dir", "/var/lib/qel"}, {"count", 3}, {"ratio", 0.5}, {"ok", true}, {"big", 1e20}};
  // Values that hold a space or a control character are quoted and escaped. A quote mark alone
  // does not cause quoting, so say"hi" stays as it is, and an empty value prints nothing after the
  // '='.
  const Field quoting[] = {{"path", "a b"},       {"q", "say\"hi\""}, {"tab", "a\tb"},
                           {"apos", "it's here"}, {"empty", ""},      {"nl", "x\ny"}};
  // An event from the apps target with an app name and an output stream is labelled app/<name>,
  // and its app and stream fields are then left out. The second app field goes as well, even
  // though its value differs.
  const Field app_line[] = {{"app", "web"}, {"stream", "stdout"}, {"x", 1}, {"app", "other"}};
  // "exit" is not an output stream, so the event keeps its normal label and both fields are
  // printed.
  const Field app_exit[] = {{"app", "web"}, {"stream", "exit"}};
  // The app name becomes part of the label, so control characters in it must be escaped there too.
  // Raw, they could clear the terminal or begin a line that looks like a separate event.
  const Field forged[] = {{"app", "we\x1b[2J\nb"}, {"stream", "stderr"}};
  // A field called message replaces the event's own message and is not printed again as a field.
  const Field message_field[] = {{"message", "from field"}, {"n", -4}};
  const Field bytes[] = {{"b", Bytes{{0x0a, 0xff, 0x00}}}};
  // Messages are escaped as a whole or not at all: a control character anywhere in one causes its
  // quote marks to be escaped too, while a message without control characters is printed
  // unchanged.
  const struct {
    std::string_view name;
    Event event;
    std::string_view line;
  } cases[] = {
      {"fields",
       {"qel_agent::runtime", L::Info, "starting agent", plain},
       "INF agent/runtime > starting agent data_dir=/var/lib/qel count=3 ratio=0.5 ok=true "
       "big=1e20\n"},
      {"no message", {"qel_agent", L::Warn, "", {}}, "WRN agent\n"},
      {"quoting",
       {"qel_app::registry", L::Error, "m", quoting},
       "ERR qel_app::registry > m path=\"a b\" q=say\"hi\" tab=\"a\\tb\" apos=\"it's here\" "
       "empty= nl=\"x\\ny\"\n"},
      {"escaped message",
       {"qel_dns", L::Debug, "it's \"a\"\nb\x7f", {}},
       "DBG qel_dns > it\\'s \\\"a\\\"\\nb\\u{7f}\n"},
      {"message without control stays raw",
       {"qel_dns", L::Trace, "say \"it's\"", {}},
       "TRC qel_dns > say \"it's\"\n"},
      {"app event", {"qel_agent::apps", L::Info, "ready", app_line}, "INF app/web > ready x=1\n"},
      {"not an app event",
       {"qel_agent::apps", L::Info, "exited", app_exit},
       "INF agent/apps > exited app=web stream=exit\n"},
      {"forged app name",
       {"qel_agent::apps", L::Info, "x", forged},
       "INF app/we\\u{1b}[2J\\nb > x\n"},
      {"message field",
       {"qel_agent", L::Info, "original", message_field},
       "INF agent > from field n=-4\n"},
      {"bytes", {"qel_agent", L::Info, "m", bytes}, "INF agent > m b=\"[0a ff 00]\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.event), c.line);
  }
}

TEST(CompactFormat, ColouredLine) {
  const Field fields[] = {{"node_id", "n1"}, {"error", "connection refused"}};
  // A field named error is drawn in red, name and value; for other fields only the name and its
  // '=' are dimmed.
  EXPECT_EQ(compact({"qel_agent::runtime", L::Warn, "retrying", fields}, true),
            "\x1b[33mWRN\x1b[0m \x1b[36magent/runtime\x1b[0m > retrying "
            "\x1b[2mnode_id=\x1b[0mn1 \x1b[31merror=\x1b[0m\x1b[2;31m\"connection refused\""
            "\x1b[0m\n");
  // Twelve characters cover the coloured tag: five for the colour sequence, three for TRC and four
  // for the reset.
  EXPECT_EQ(compact({"qel_agent", L::Trace, "t", {}}, true).substr(0, 12), "\x1b[35mTRC\x1b[0m");
}

TEST(CompactFormat, TimeStampInLocalTime) {
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  // localtime_r need not look at TZ again by itself, so tzset() makes the new value take effect.
  // The form "UTC0" is complete in itself and needs no time zone database.
  tzset();
  auto items = parse_time_format("%H:%M:%S%.3f");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(compact({"qel_agent", L::Info, "m", {}}, true, *items),
            "12:00:05.042 \x1b[32mINF\x1b[0m \x1b[36magent\x1b[0m > m\n");
}

TEST(TimeFormat, RendersItems) {
  BrokenDownTime t;
  const std::time_t tt = kWhole.time_since_epoch().count();
  gmtime_r(&tt, &t.tm);
  t.nanos = 42'000'000;
  // The offset is only printed, not applied: the hour stays 12, as in t.tm, next to +05:30.
  t.utc_offset = 5 * 3600 + 30 * 60;
  // A dot in the specifier prints the dot as well, so %3f gives 042 and %.3f gives .042. Plain %f
  // always writes nine digits, whereas %.f takes only as many groups of three as the value needs.
  const struct {
    std::string_view format;
    std::string_view text;
  } cases[] = {
      {"%H:%M:%S%.3f", "12:00:05.042"},
      {"%Y-%m-%d %a %b %j", "2026-03-01 Sun Mar 060"},
      {"%.6f|%.9f|%3f|%6f|%9f|%f|%.f", ".042000|.042000000|042|042000|042000000|042000000|.042"},
      {"%-d|%e|%_m|%I%p", "1| 1| 3|12PM"},
      {"%z|%:z|%::z|%:::z", "+0530|+05:30|+05:30:00|+05"},
      {"%+", "2026-03-01T12:00:05.042+05:30"},
      {"%v", " 1-Mar-2026"},
      {"100%% at %T", "100% at 12:00:05"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto items = parse_time_format(c.format);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    std::string out;
    render_time(out, *items, t);
    EXPECT_EQ(out, c.text);
  }
  // With no fraction at all, %.f leaves out the dot too.
  t.nanos = 0;
  std::string out;
  render_time(out, *parse_time_format("%S%.f"), t);
  EXPECT_EQ(out, "05");
}

TEST(TimeFormat, RejectsUnknownAndIncompleteSpecifiers) {
  // Some of these are near misses of valid forms: a padding flag works on the day number in %-d
  // but not on the month name in %-b, and a fraction of two digits is refused where three, six and
  // nine are accepted.
  for (std::string_view bad : {"%H:%", "%Q", "%-", "%-b", "%.2f", "%Ey", "%:x"}) {
    SCOPED_TRACE(bad);
    auto items = parse_time_format(bad);
    ASSERT_FALSE(items.has_value());
    // The message quotes the whole format, not just the specifier that failed.
    EXPECT_EQ(items.error().message(), "invalid --log-time-format " + debug_quoted(bad));
  }
}

TEST(TimeFormat, Rfc3339Forms) {
  // The extra 999 microseconds must be cut off, not rounded: .042999 stays .042.
  EXPECT_EQ(rfc3339_millis_utc(kNow + microseconds(999)), "2026-03-01T12:00:05.042Z");
  EXPECT_EQ(rfc3339_millis_utc(kWhole), "2026-03-01T12:00:05.000Z");
  EXPECT_EQ(rfc3339_utc(kWhole), "2026-03-01T12:00:05+00:00");
  EXPECT_EQ(rfc3339_utc(kNow), "2026-03-01T12:00:05.042+00:00");
  // The fraction grows in groups of three digits: 1500 microseconds need six, so the trailing
  // zeros of .001500 are kept.
  EXPECT_EQ(rfc3339_utc(kWhole + microseconds(1500)), "2026-03-01T12:00:05.001500+00:00");
  EXPECT_EQ(rfc3339_utc(kWhole + nanoseconds(7)), "2026-03-01T12:00:05.000000007+00:00");
  // One millisecond before the epoch, a count of -1. Division has to round down here; rounding
  // toward zero would land on second 0 of 1970 with a negative fraction.
  const auto before_epoch = sys_days{1969y / December / 31} + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(rfc3339_millis_utc(before_epoch), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(rfc3339_utc(sys_days{2000y / February / 29} + 1h), "2000-02-29T01:00:00+00:00");
}

TEST(FloatText, ConsoleAndCaptureForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The console form marks a whole number with ".0" and changes to an exponent from 1e16 upward
  // and for small values such as 1.5e-5; the plain form writes out all digits. 9999999999999998 is
  // the largest double below 1e16, so it tests the last value on the near side of that switch.
  // Both forms use the shortest digits that read back as the same double.
  const struct {
    double v;
    std::string_view console;
    std::string_view plain;
  } cases[] = {
      {1.0, "1.0", "1"},
      {0.25, "0.25", "0.25"},
      {-2.5, "-2.5", "-2.5"},
      {1e16, "1e16", "10000000000000000"},
      {1e21, "1e21", "1000000000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1.5e-5, "1.5e-5", "0.000015"},
      {0.0001, "0.0001", "0.0001"},
      {0.0, "0.0", "0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {nan, "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.console);
    EXPECT_EQ(float_text(c.v), c.console);
    EXPECT_EQ(float_plain_text(c.v), c.plain);
  }
}

TEST(JsonFormat, GoldenObject) {
  // These values have awkward JSON forms. The largest 64-bit integer must not pass through a
  // double, which would change its digits; NaN has no JSON number and becomes null; the invalid
  // byte 0xff becomes the replacement character U+FFFD. Byte 0x7f goes out raw, since JSON
  // requires escapes only below 0x20, and for the quote and the backslash.
  const Field fields[] = {{"count", 3},
                          {"neg", -2},
                          {"big", std::numeric_limits<std::uint64_t>::max()},
                          {"ratio", 0.5},
                          {"tiny", 1.5e-5},
                          {"ok", true},
                          {"nan", std::nan("")},
                          {"text", "a\"b\\\n\x01\b\x7f\xc3\xa9"},
                          {"bad_utf8", "\xff"},
                          {"b", Bytes{{1, 2}}}};
  std::string out;
  format_json_event(out, {"qel_agent::runtime", L::Info, "starting agent", fields}, kNow);
  EXPECT_EQ(out,
            "{\"timestamp\":\"2026-03-01T12:00:05.042+00:00\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"starting agent\",\"count\":3,\"neg\":-2,\"big\":18446744073709551615,"
            "\"ratio\":0.5,\"tiny\":1.5e-5,\"ok\":true,\"nan\":null,"
            "\"text\":\"a\\\"b\\\\\\n\\u0001\\b\x7f\xc3\xa9\",\"bad_utf8\":\"\xef\xbf\xbd\","
            "\"b\":\"[01 02]\"},\"target\":\"qel_agent::runtime\"}\n");

  out.clear();
  // An empty message leaves out the message member, but the fields object stays, and a whole
  // second has no fraction.
  format_json_event(out, {"qel_dns", L::Error, "", {}}, kWhole);
  EXPECT_EQ(out,
            "{\"timestamp\":\"2026-03-01T12:00:05+00:00\",\"level\":\"ERROR\",\"fields\":{},"
            "\"target\":\"qel_dns\"}\n");
}

TEST(UseColor, Decision) {
  const struct {
    bool no_color_flag;
    std::optional<std::string> no_color_env;
    bool terminal;
    bool color;
  } cases[] = {
      {false, std::nullopt, true, true},
      {true, std::nullopt, true, false},
      {false, "", true, true},
      {false, "1", true, false},
      {false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    LogOptions options;
    options.no_color = c.no_color_flag;
    // Colour needs all three: no flag, no non-empty variable, and a terminal.
    EXPECT_EQ(use_color(options, {c.no_color_env, c.terminal}), c.color);
  }
}

TEST(ConsoleLayer, JsonIsNeverColouredAndEachLineIsOneWrite) {
  std::vector<std::string> writes;
  // The third argument asks for colour, which the JSON format has to ignore.
  ConsoleLayer layer(
      LogFormat::Json, {}, true, [&](std::string_view s) { writes.emplace_back(s); },
      [] { return kNow; });
  const Field f[] = {{"k", "v"}};
  layer.on_event({"qel_agent", L::Warn, "m", f});
  // A line split over several writes could be mixed with output from elsewhere, so text and
  // newline must go out together.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(writes[0].back(), '\n');
}

TEST(ConsoleLayer, LongMessagesAndValuesAreCut) {
  const std::string line(1 << 20, 'x');
  const std::string marker = " \xe2\x80\xa6 [cut from 1048576 bytes]";
  // The marker counts toward the limit: the kept text is shortened by its length, so the result is
  // exactly kMaxEventText bytes. The ellipsis in it takes three of those bytes.
  const std::string cut_line = std::string(kMaxEventText - marker.size(), 'x') + marker;
  for (const LogFormat format : {LogFormat::Text, LogFormat::Json}) {
    SCOPED_TRACE(static_cast<int>(format));
    std::vector<std::string> writes;
    ConsoleLayer layer(
        format, {}, false, [&](std::string_view s) { writes.emplace_back(s); },
        [] { return kNow; });
    const Field f[] = {{"app", "web"}, {"stream", "stdout"}, {"detail", line}};
    layer.on_event({"qel_agent::apps::converge", L::Info, line, f});
    ASSERT_EQ(writes.size(), 1u);
    // Two texts of kMaxEventText each, with less than one more for everything around them.
    EXPECT_LT(writes[0].size(), 3 * kMaxEventText);
    std::size_t cuts = 0;
    // The search string ends in the marker, so each cut text can match only once, even though the
    // search moves on by a single byte within a long run of x.
    for (auto at = writes[0].find(cut_line); at != std::string::npos;
         at = writes[0].find(cut_line, at + 1)) {
      ++cuts;
    }
    EXPECT_EQ(cuts, 2u);  // the message and the value
  }
}

// Only whole first segments are shortened: qel_web becomes web, but qel_webber stays. Segments
// after the second are dropped from a shortened label, as in agent/apps, while a target that is
// not shortened keeps its text in full.
TEST(TargetLabel, ShortLabels) {
  const struct {
    std::string_view target;
    std::string_view label;
  } cases[] = {
      {"qel_agent", "agent"},
      {"qel_agent::runtime", "agent/runtime"},
      {"qel_agent::apps::converge", "agent/apps"},
      {"qel_app::registry", "qel_app::registry"},
      {"qel_app", "qel_app"},
      {"grpc", "grpc"},
      {"qel_a", "qel_a"},
      {"qel_server::api::v1", "server/api"},
      {"qel_web", "web"},
      {"qel_webber", "qel_webber"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_label(c.target), c.label) << c.target;
}

// Standard error goes to a fresh file while this lives: the test's stand-in for the journal's
// stream, whose device and inode it can name.
class StderrToFile {
 public:
  StderrToFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    // Aborts because gtest's ASSERT macros cannot be used in a constructor, and the tests would
    // mean nothing if standard error still went elsewhere.
    if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) std::abort();
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Closing a file from tmpfile() also deletes it.
    std::fclose(file_);
  }
  // A copy would restore and close the same descriptors a second time.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // "device:inode" of the file, as JOURNAL_STREAM names a stream.
  std::string journal_stream() const {
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0) std::abort();
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // The lines written since the last take.
  std::vector<std::string> take() {
    const int fd = ::fileno(file_);
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    // Standard error is a duplicate of this descriptor, so both share one file offset, and the
    // reading above has moved it to the end. Truncating does not move it back: without the seek
    // that follows, the next write would land at the old position and leave a run of zero bytes in
    // front.
    if (::ftruncate(fd, 0) != 0) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Blank lines are kept as empty strings, and a last line without a newline still counts.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// What JOURNAL_STREAM may say about standard error redirected by `err`, and whether that makes
// standard error the journal.
struct JournalStreamCase {
  const char* name;
  std::optional<std::string> journal_stream;
  bool journal;

  void set_variable() const {
    if (journal_stream) {
      ::setenv("JOURNAL_STREAM", journal_stream->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
};

// Derives near misses from the real value. For "5:77" they are "5:78", "6:77" and "5:77:1", so a
// match on only one number, or on only the beginning of the text, would be caught.
std::vector<JournalStreamCase> journal_stream_cases(const StderrToFile& err) {
  const std::string same = err.journal_stream();
  const std::string device = same.substr(0, same.find(':'));
  const std::string inode = same.substr(device.size() + 1);
  return {
      {"this stream", same, true},
      {"another inode", device + ":" + std::to_string(std::stoull(inode) + 1), false},
      {"another device", std::to_string(std::stoull(device) + 1) + ":" + inode, false},
      {"not two numbers", same + ":1", false},
      {"empty", "", false},
      {"unset", std::nullopt, false},
  };
}

// A line on the journal begins with its syslog priority, which the journal files it at; on
// anything else standard error may be (a terminal, a pipe, a file, or a journal stream that was
// replaced), lines are as they were.
TEST(ConsoleJournal, LinesBeginWithTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  StderrToFile err;
  const struct {
    LogLevel level;
    const char* priority;
    const char* tag;
    const char* json_level;
  } levels[] = {{L::Error, "<3>", "ERR", "ERROR"}, {L::Warn, "<4>", "WRN", "WARN"},
                {L::Info, "<6>", "INF", "INFO"},   {L::Debug, "<7>", "DBG", "DEBUG"},
                {L::Trace, "<7>", "TRC", "TRACE"}};
  for (const auto& stream : journal_stream_cases(err)) {
    SCOPED_TRACE(stream.name);
    stream.set_variable();
    for (const LogFormat format : {LogFormat::Text, LogFormat::Json}) {
      SCOPED_TRACE(format == LogFormat::Text ? "text" : "json");
      LogOptions options;
      options.format = format;
      // Made anew in each round, after the variable is set, so that the layer cannot carry over a
      // decision from the previous case.
      auto layer = make_console_layer(options, {});
      for (const auto& l : levels) layer->on_event({"qel_agent", l.level, "m", {}});
      const auto lines = err.take();
      // Stops before the loop below would index levels with more lines than there are entries.
      // take() has emptied the file each time, so only this round's lines are counted.
      ASSERT_EQ(lines.size(), std::size(levels));
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // Debug and trace share priority 7, the lowest that syslog has. In the JSON format the
        // prefix stands before the opening brace, outside the object.
        const std::string prefix = stream.journal ? levels[i].priority : "";
        if (format == LogFormat::Text) {
          EXPECT_EQ(lines[i], prefix + levels[i].tag + " agent > m");
        } else {
          EXPECT_TRUE(lines[i].starts_with(prefix + "{\"timestamp\":")) << lines[i];
          EXPECT_NE(lines[i].find(std::string("\"level\":\"") + levels[i].json_level + "\""),
                    std::string::npos)
              << lines[i];
        }
      }
    }
  }
  ::unsetenv("JOURNAL_STREAM");
}

// The lines written before the log facility is up get their priority on the journal as well:
// the complaints about the directive variable are warnings, the lines of a start that fails
// (a command-line error) errors. A blank line between them stays empty.
TEST(ConsoleJournal, LinesOutsideTheLogFacilityBeginWithTheirPriorityToo) {
  StderrToFile err;
  ::setenv(std::string(kDirectiveVariable).c_str(), "qel_dns=debug, qel_app=loud,=x", 1);
  for (const auto& stream : journal_stream_cases(err)) {
    SCOPED_TRACE(stream.name);
    stream.set_variable();
    const auto at = [&](const char* priority, const std::string& line) {
      return stream.journal ? priority + line : line;
    };

    // The filter is still built when directives are invalid: the valid qel_dns=debug causes no
    // complaint, and each of the other two is reported on its own line and skipped.
    ASSERT_TRUE(console_filter(LogOptions{}).has_value());
    const std::string expected = ": expected one of off, error, warn, info, debug, trace";
    EXPECT_EQ(err.take(),
              (std::vector<std::string>{
                  at("<4>", "ignoring invalid QEL_LOG directive \"qel_app=loud\"" + expected),
                  at("<4>", "ignoring invalid QEL_LOG directive \"=x\"" + expected)}));

    // The journal takes each line as an entry of its own, so one prefix at the start of the text
    // would not cover the lines after it. The last line here has no newline and must still be
    // written as a full line.
    write_stderr_lines(LogLevel::Error, "error: e\n\nUsage: u\n\nFor more, run 'h'.\nlast");
    EXPECT_EQ(err.take(),
              (std::vector<std::string>{at("<3>", "error: e"), "", at("<3>", "Usage: u"), "",
                                        at("<3>", "For more, run 'h'."), at("<3>", "last")}));
  }
  ::unsetenv(std::string(kDirectiveVariable).c_str());
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace qel::log
