/*
 * Drives the enroll coroutine against a local HTTP server with scripted replies and checks the
 * result, the requests sent, the files in the data directory, the logged events and the state of
 * the backoff. A test queues replies, fills the shared context through context_for, then spawns
 * the coroutine on a separate IO thread and waits on its future. Events reach both the recorder
 * and the log buffer through a dispatch installed by the fixture's constructor. Context, backoff,
 * random source and recorder live as long as the fixture, so a test that loops over cases must
 * reset them or allow for what earlier cases left behind.
 */
#include "agent/enroll/enroll.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/logs/log_buffer.h"
#include "http/http_client.h"
#include "log/dispatch.h"
#include "tests/support/fixed_random.h"
#include "tests/support/http_server.h"
#include "tests/support/io_thread.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpServer;

// The rejection test searches messages and field values for this exact text, so it must not be
// something an ordinary message could contain.
constexpr std::string_view kToken = "reg-s3cret-t0ken";

// Holds its own strings, so it stays valid after on_event has returned and the emitter's event is
// gone.
struct Recorded {
  log::LogLevel level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name wins. A missing field gives a visible marker instead of an empty
  // string, so it cannot pass for a field that is present but empty.
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<absent>";
  }
};

// Every agent event, in order; lets the test thread wait for one.
class Recorder : public log::Layer {
 public:
  // Runs on the emitting thread, as the event is emitted. Set it before anything logs.
  std::function<void(const Recorded&)> on_record;

  // The callback runs before the lock is taken, so it may call events() or messages() without a
  // deadlock; the event it is given is not in that list yet. It also holds up the emitting thread,
  // which lets a test look at the state exactly as it is when the event is logged.
  void on_event(const log::Event& event) override {
    Recorded r{event.level, std::string(event.message), {}};
    for (const auto& f : event.fields) r.fields.emplace_back(f.name, f.value.to_text());
    if (on_record) on_record(r);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(r));
    changed_.notify_all();
  }

  std::vector<Recorded> events() const {
    // Returns a copy made under the lock, so the caller can walk it while the IO thread goes on
    // logging.
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }

  bool wait_for(std::string_view message) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep and searches the whole list, so an event
    // recorded before the call is found at once. After 10 s without a match the result is false.
    return changed_.wait_for(lock, 10s, [&] {
      for (const auto& e : events_) {
        if (e.message == message) return true;
      }
      return false;
    });
  }

 private:
  // Mutable, as the const readers have to lock it too.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Recorded> events_;
};

// Every draw gives the factor 1.0, so each wait is exactly the nominal delay.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, which keeps it apart from an empty file.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

std::string error_text(const EnrollResult& result) {
  // The prefix keeps a success apart from an error: the id n-1 becomes "ok n-1", while an error is
  // its bare message.
  return result ? "ok " + *result : result.error().message();
}

class Enroll : public ::testing::Test {
 protected:
  Enroll() {
    auto dispatch = std::make_shared<log::Dispatch>();
    dispatch->add_layer(*log::parse_filter("qel_agent=trace"), recorder_);
    dispatch->add_layer(capture_filter(), std::make_shared<CaptureLayer>(log_buffer_));
    scoped_.emplace(std::move(dispatch));
  }

  // The context of a node with a token, talking to `server`.
  EnrollContext& context_for(const HttpServer& server) {
    // Fills the fixture's own context and returns a reference to it, so a test can still change
    // single fields before it starts the call. The cancel token is not reset here; a loop that
    // cancels has to put in a new one itself.
    context_.server_url = server.url();
    context_.token = std::string(kToken);
    context_.http = http_.get();
    context_.data_dir = dir_.path();
    context_.log_buffer = log_buffer_;
    context_.collect_facts = [](std::string_view) { return nlohmann::json{{"os", "linux"}}; };
    return context_;
  }

  std::future<EnrollResult> start(std::optional<std::string> previous) {
    return io_.spawn(enroll(context_, backoff_, std::move(previous)));
  }

  EnrollResult run(std::optional<std::string> previous) {
    auto done = start(std::move(previous));
    // After 30 s the test is marked as failed, and the cancel gives the coroutine a way to end, as
    // the get() below would otherwise block on it.
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "enroll did not end";
      context_.cancel.cancel();
    }
    return done.get();
  }

  static std::optional<std::string> sent_node_id(const test::RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    // Only an absent key gives nullopt. A node_id that is null or a number makes get() throw and
    // so fails the test instead of passing for "not sent".
    if (!body.contains("node_id")) return std::nullopt;
    return body["node_id"].get<std::string>();
  }

  test::TempDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<LogBuffer> log_buffer_ = std::make_shared<LogBuffer>();
  std::optional<log::ScopedDispatch> scoped_;
  std::unique_ptr<http::HttpClient> http_ = http::make_http_client();
  test::MidpointRandom random_;
  // The first delay is 100ms and the following ones are held at the 200ms cap, until a reset
  // brings it back to 100ms.
  rt::Backoff backoff_{100ms, 200ms, random_};
  EnrollContext context_;
  // Last: its thread stops before anything the running coroutine uses goes away.
  test::IoThread io_;
};

TEST_F(Enroll, GivesUpAtOnceWithoutTokenOrWhenAlreadyCancelled) {
  const struct {
    bool token;
    bool cancelled;
    std::string error;
  } cases[] = {
      {false, false, "registration token required: no node identity persisted and no --token given"},
      {true, true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    HttpServer server;
    context_for(server);
    // context_for has just set the token again, so it must be removed after that call, not before.
    if (!c.token) context_.token.reset();
    // A new token for each case, so a cancel from one case cannot carry over into the next.
    context_.cancel = rt::CancellationToken();
    if (c.cancelled) context_.cancel.cancel();
    EXPECT_EQ(error_text(run(std::nullopt)), c.error);
    EXPECT_TRUE(server.requests().empty());
  }
  // Recorder and random source are shared by the cases, so these two checks cover both: neither
  // exit logs anything or takes a delay from the backoff.
  EXPECT_TRUE(recorder_->events().empty());
  EXPECT_EQ(random_.draws, 0);
}

TEST_F(Enroll, StoresTheIdAndIntervalAndSetsTheBackoffBack) {
  // Only a whole number of seconds replaces the interval file. With 2.5 or with no interval at all
  // the enrollment still succeeds and the earlier 15 stays.
  const struct {
    std::string body;
    std::string interval_file;  // holds "15\n" before the call
  } cases[] = {
      {R"({"node_id":"n-1","heartbeat_interval_secs":30})", "30\n"},
      {R"({"node_id":"n-1","heartbeat_interval_secs":2.5})", "15\n"},
      {R"({"node_id":"n-1"})", "15\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpServer server;
    server.push({.body = c.body});
    context_for(server);
    write_file(dir_ / "heartbeat_interval_secs", "15\n");
    // Moves the backoff from 100ms to 200ms first; otherwise the 100ms expected after the call
    // would also hold if nothing had been set back.
    backoff_.next_delay();
    ASSERT_EQ(backoff_.current(), 200ms);

    EXPECT_EQ(error_text(run(std::nullopt)), "ok n-1");
    EXPECT_EQ(read_file(dir_ / "node_id"), "n-1\n");
    EXPECT_EQ(read_file(dir_ / "heartbeat_interval_secs"), c.interval_file);
    EXPECT_EQ(backoff_.current(), 100ms);
    EXPECT_EQ(backoff_.max(), 200ms);
    // The list also holds the events of earlier cases, so only its last entry is sure to belong to
    // this one.
    const auto events = recorder_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().level, log::LogLevel::Info);
    EXPECT_EQ(events.back().message, "enrolled");
    EXPECT_EQ(events.back().field("node_id"), "n-1");
  }
}

// Each failure waits the backoff's next delay and tries again with the same previous id; a
// reply without a usable id leaves the stored identity alone.
TEST_F(Enroll, RetriesFailuresWithTheBackoffKeepingThePreviousId) {
  HttpServer server;
  server.push({.status = 503, .reason = "Service Unavailable"});
  server.push({.status = 500, .reason = "Internal Server Error", .body = "trace"});
  // This reply and the next have a success status but no usable id: one is not JSON, the other has
  // an empty node_id, which counts as missing.
  server.push({.body = "<html>"});
  server.push({.body = R"({"node_id":""})"});
  server.push({.body = R"({"node_id":"n-0"})"});
  context_for(server);
  write_file(dir_ / "node_id", "n-0\n");

  EXPECT_EQ(error_text(run("n-0")), "ok n-0");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(sent_node_id(r), "n-0");
  // One row per failed reply, in the order pushed. The delay starts at 100ms, logged as 0.1s, and
  // then stays at the 200ms cap. The body of the 500 reply does not show up in its error text.
  const struct {
    std::string error;
    std::string retrying_in;
  } waits[] = {
      {"enrollment failed (503 Service Unavailable)", "0.1s"},
      {"enrollment failed (500 Internal Server Error)", "0.2s"},
      {"malformed enrollment response body", "0.2s"},
      {"enrollment response missing node_id", "0.2s"},
  };
  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].level, log::LogLevel::Warn);
    EXPECT_EQ(events[i].message, "enrollment attempt failed; retrying");
    EXPECT_EQ(events[i].field("error"), waits[i].error);
    EXPECT_EQ(events[i].field("retrying_in"), waits[i].retrying_in);
  }
  EXPECT_EQ(events[4].message, "enrolled");
  // One draw for each of the four failures. The success takes none and sets the delay back to its
  // start.
  EXPECT_EQ(random_.draws, 4);
  EXPECT_EQ(backoff_.current(), 100ms);
}

// A 404: the identity is dropped (file, previous id, captured logs) and enrollment starts
// over without it.
TEST_F(Enroll, NotFoundEnrollsFreshWithoutThePreviousId) {
  HttpServer server;
  server.push({.status = 404, .reason = "Not Found"});
  server.push({.status = 502, .reason = "Bad Gateway"});
  server.push({.body = R"({"node_id":"n-new"})"});
  context_for(server);
  write_file(dir_ / "node_id", "n-old\n");
  // Gives the log buffer something to lose. The recorder sees it too, as events[0], so the
  // warnings checked below start at index 1.
  QEL_INFO("qel_agent::runtime", "before");
  const std::string old_buffer_id = log_buffer_->id();

  std::optional<bool> stored_while_waiting;
  // Looks at the file while the warning is being emitted. A check after the call would find the
  // new id's file and could not show that the old one was removed first. The optional stays empty
  // if the warning never comes, which also fails the expectation.
  recorder_->on_record = [&](const Recorded& r) {
    if (r.message == "enrolling fresh; retrying") {
      stored_while_waiting = std::filesystem::exists(dir_ / "node_id");
    }
  };

  EXPECT_EQ(error_text(run("n-old")), "ok n-new");
  EXPECT_EQ(stored_while_waiting, false);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(sent_node_id(requests[0]), "n-old");
  // The retry after the 502 is sent without an id as well: once dropped, the old id does not come
  // back.
  EXPECT_EQ(sent_node_id(requests[1]), std::nullopt);
  EXPECT_EQ(sent_node_id(requests[2]), std::nullopt);
  EXPECT_EQ(read_file(dir_ / "node_id"), "n-new\n");

  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].message, "enrolled node no longer exists; enrolling fresh");
  EXPECT_EQ(events[1].level, log::LogLevel::Warn);
  EXPECT_TRUE(events[1].fields.empty());
  EXPECT_EQ(events[2].message, "enrolling fresh; retrying");
  EXPECT_EQ(events[2].level, log::LogLevel::Warn);
  EXPECT_EQ(events[2].field("retrying_in"), "0.1s");
  // The fresh start uses the same backoff: the 404 takes the first delay, 0.1s, and the 502 after
  // it the next, 0.2s.
  EXPECT_EQ(events[3].field("retrying_in"), "0.2s");

  // The buffer was emptied between the two warnings and carries a new id.
  EXPECT_NE(log_buffer_->id(), old_buffer_id);
  std::vector<std::string> captured;
  for (const auto& r : log_buffer_->snapshot()) {
    captured.push_back(r.message);
    EXPECT_EQ(r.extra, log_buffer_->id());
  }
  // Both "before" and the first warning are gone, while the recorder still has them; what was
  // logged after the emptying is kept in order.
  EXPECT_EQ(captured, (std::vector<std::string>{"enrolling fresh; retrying",
                                                "enrollment attempt failed; retrying",
                                                "enrolled"}));
}

TEST_F(Enroll, StateFailuresEndTheCallUnchanged) {
  const struct {
    HttpReply reply;
    std::function<void(const std::filesystem::path&)> break_dir;
    std::string error_start;
  } cases[] = {
      {{.body = R"({"node_id":"n-1","heartbeat_interval_secs":30})"},
       [](const std::filesystem::path& d) {
         // A non-empty directory in place of the id file can neither be overwritten by a file nor
         // deleted by a plain remove. Unlike permission bits, this also holds when the tests run
         // as root.
         std::filesystem::create_directories(d / "node_id" / "x");
       },
       "write node id "},
      {{.status = 404, .reason = "Not Found"},
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "node_id" / "x");
       },
       "remove node id "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    test::TempDir dir;
    HttpServer server;
    server.push(c.reply);
    context_for(server).data_dir = dir.path();
    c.break_dir(dir.path());
    backoff_.next_delay();
    // Draws add up over the cases, 1 before the first call and 2 before the second, so the check
    // compares with a snapshot instead of a fixed number.
    const auto before = backoff_.current();
    const int draws = random_.draws;

    const auto result = run(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<StateError>());
    EXPECT_TRUE(result.error().message().starts_with(c.error_start)) << result.error().message();
    EXPECT_TRUE(result.error().message().find((dir / "node_id").string()) != std::string::npos);
    // The first reply does carry an interval, but the failed id write ends the call before that
    // file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "heartbeat_interval_secs"));
    EXPECT_EQ(backoff_.current(), before);
    EXPECT_EQ(random_.draws, draws);
    // A failure of the local state is not retried; the single request is the one whose reply led
    // to it.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  for (const auto& e : recorder_->messages()) EXPECT_NE(e, "enrolled");
}

TEST_F(Enroll, CancellationEndsAWaitBetweenAttempts) {
  HttpServer server;
  server.set_default({.status = 503, .reason = "Service Unavailable"});
  context_for(server);
  // With a delay of one hour, the call can only end within the 30 s below if the cancel breaks the
  // wait.
  rt::Backoff hour(1h, 1h, random_);

  auto done = io_.spawn(enroll(context_, hour, std::nullopt));
  // The warning shows that the first attempt is over, so the cancel does not hit the request
  // itself.
  ASSERT_TRUE(recorder_->wait_for("enrollment attempt failed; retrying"));
  context_.cancel.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(error_text(done.get()), "cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Enroll, CancellationEndsAHungRequest) {
  HttpServer server;
  server.push({.hang = true});
  context_for(server);

  auto done = start("n-0");
  // Cancelling before the request has arrived could end the call at the early check instead of
  // inside the request.
  ASSERT_TRUE(server.wait_for_requests(1));
  context_.cancel.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(error_text(done.get()), "cancelled");
  // The client has to close its connection too, not just abandon the reply.
  EXPECT_TRUE(server.wait_for_client_closes(1));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "node_id"));
  // A cancelled request does not count as a failed attempt, so no retry warning is logged.
  EXPECT_TRUE(recorder_->events().empty());
}

// Rejections end the call with the server's text; the token stays out of it even when the
// server echoes it, and out of every event on the way.
TEST_F(Enroll, RejectionEndsTheCallAndTheTokenStaysOutOfErrorsAndLogs) {
  // Sent back in three ways: in a server error, in a success reply that is not JSON, and in the
  // rejection. The first two are retried; the 403 ends the call.
  const std::string echo = "token " + std::string(kToken) + " seen";
  HttpServer server;
  server.push({.status = 500, .reason = "Internal Server Error", .body = echo});
  server.push({.body = echo});
  server.push({.status = 403, .reason = "Forbidden", .body = echo});
  context_for(server);

  EXPECT_EQ(error_text(run(std::nullopt)), "enrollment rejected (403 Forbidden): token *** seen");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(random_.draws, 2);
  // Two failures took two draws and left the delay at its cap. Unlike a success, a rejection does
  // not set it back.
  EXPECT_EQ(backoff_.current(), 200ms);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "node_id"));

  const auto events = recorder_->events();
  EXPECT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.message.find(kToken), std::string::npos);
    // The error text of a failed attempt is logged as a field, so checking the messages alone
    // would miss it.
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace qel::agent
