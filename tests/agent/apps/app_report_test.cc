/*
 * Checks how an app's status report reaches the server and what a refusal does to it. The fixture
 * sends a report through a signing client to a test server, and the tests then read the recorded
 * calls back as a parsed message, as raw wire fields and as a proof timestamp. The signer's clock
 * stands still, so a proof's time moves only by the offset learnt from a refusal. The tests at the
 * end need no server: they check the status and reason names and the form of report ids.
 */
#include "agent/apps/app_report.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/server/client.h"
#include "agent/server/report_id.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"

namespace qel::agent {
namespace {

using test::Reply;

constexpr std::int64_t kNow = 1'700'000'000;

// The field numbers of a serialised message, in wire order, and the raw bytes of field 5.
struct WireFields {
  std::vector<int> numbers;
  std::string field5;
};

// Reads one protobuf varint and leaves `pos` just past it. Each byte gives seven bits, lowest
// group first, and a clear high bit ends the number: AC 02 is 0x2C + (2 << 7) = 300. If the bytes
// run out first, it returns what it has so far.
std::uint64_t read_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0; pos < bytes.size(); shift += 7) {
    const auto b = static_cast<std::uint8_t>(bytes[pos++]);
    // Widened to 64 bits before the shift: in 32 bits, the groups from the fifth byte on would
    // lose bits.
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) break;
  }
  return value;
}

// Walks the top level of a message without its schema. A key holds the field number above three
// bits of wire type: key 0x28 is 40, so number 5 with type 0, a varint. A field that occurs twice
// is listed twice, and `field5` keeps the last one.
WireFields wire_fields(std::string_view bytes) {
  WireFields out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto key = read_varint(bytes, pos);
    const int number = static_cast<int>(key >> 3);
    out.numbers.push_back(number);
    // Taken after the key, so `field5` holds the value's bytes without it.
    const std::size_t start = pos;
    if ((key & 7) == 0) {
      // The value is dropped; the call is made to move `pos` past it.
      read_varint(bytes, pos);
    } else {
      EXPECT_EQ(key & 7, 2u);
      // The right side of += is evaluated first, so the length is added to the position already
      // past the length bytes: a one-byte length of 3 at position 10 leads to 11, then 14.
      pos += read_varint(bytes, pos);
    }
    if (number == 5) out.field5 = std::string(bytes.substr(start, pos - start));
  }
  return out;
}

class AppStatusReportTest : public ::testing::Test {
 protected:
  // The body runs once the members below are built, so `key_` exists and the server has its public
  // half before a test sends anything.
  AppStatusReportTest() { server_.require_proofs(key_.public_key()); }

  // Blocks until the report has its final result, so the calls a test reads afterwards include a
  // repeat.
  CallResult<void> send(AppStatusReport report) {
    return runtime_.block_on(report_app_status(client_, "node-1", std::move(report)));
  }

  // The proof timestamp of a received call.
  std::optional<std::int64_t> proof_time(const test::ReceivedCall& call) {
    // A call without the header gives nullopt, which equals no expected time, so the comparison
    // fails rather than the test crashing.
    auto proof = call.header("x-qel-proof");
    if (!proof) return std::nullopt;
    return test::verify_proof(method_path("ReportAppStatus"), *proof, key_.public_key());
  }

  // The order of these members matters: the signer is built from the key, and the client from the
  // server's channel and the signer.
  test::AgentTestServer server_;
  SigningKey key_ = test::signing_key(26);
  ProofSigner signer_{key_, [] { return kNow; }};
  // The client's own node id is replaced by the one each report is sent with.
  AgentServiceClient client_{server_.channel(), signer_, "stale"};
  rt::Runtime runtime_{2};
};

TEST_F(AppStatusReportTest, ReadyReportCarriesItsFieldsNodeIdAndProof) {
  auto sent = send({.app = "web", .status = AppStatus::Ready, .summary_version = 7});
  ASSERT_TRUE(sent.has_value()) << describe(sent.error());
  auto calls = server_.calls("ReportAppStatus");
  // An ASSERT, since `calls[0]` is read below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("x-qel-node-id"), "node-1");
  EXPECT_EQ(proof_time(calls[0]), kNow);
  const auto request = calls[0].request_as<v1::ReportAppStatusRequest>();
  EXPECT_EQ(request.report_id().size(), 22u);
  EXPECT_EQ(request.app(), "web");
  EXPECT_EQ(request.status(), "ready");
  EXPECT_EQ(request.summary_version(), 7u);
  // Only report id, app, status and summary version reach the wire.
  EXPECT_EQ(wire_fields(calls[0].request).numbers, (std::vector<int>{1, 2, 3, 6}));
}

TEST_F(AppStatusReportTest, FailedExitWithNegativeCodeIsATenByteVarint) {
  auto sent = send({.app = "web",
                    .status = AppStatus::Failed,
                    .detail = "app exited with code -1; stderr: \xff\xfe",
                    .reason = FailureReason::ExitError,
                    .exit_code = -1,
                    .summary_version = 3});
  ASSERT_TRUE(sent.has_value());
  const auto calls = server_.calls("ReportAppStatus");
  ASSERT_EQ(calls.size(), 1u);
  const auto fields = wire_fields(calls[0].request);
  EXPECT_EQ(fields.numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // Protobuf extends a negative int32 to 64 bits before encoding it. The 64 one bits of -1 fill
  // nine groups of seven, each FF with its continuation bit, and the last bit makes the closing
  // 01.
  EXPECT_EQ(fields.field5, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
  const auto request = calls[0].request_as<v1::ReportAppStatusRequest>();
  EXPECT_EQ(request.status(), "failed");
  EXPECT_EQ(request.reason(), "exit-error");
  EXPECT_EQ(request.exit_code(), -1);
  // The server reads a protobuf string: malformed bytes arrive as U+FFFD.
  EXPECT_EQ(request.detail(), "app exited with code -1; stderr: \uFFFD\uFFFD");
}

TEST_F(AppStatusReportTest, SkewRefusalCorrectsTheClockAndRepeatsTheSameReport) {
  // Status 9 is gRPC's FAILED_PRECONDITION. The reply serves one call, so the repeat is not
  // refused again.
  server_.reply_once("ReportAppStatus", Reply::status(9, "clock skew").server_time(kNow + 120));
  auto sent = send({.app = "web", .status = AppStatus::Completed, .summary_version = 1});
  ASSERT_TRUE(sent.has_value()) << describe(sent.error());
  EXPECT_EQ(signer_.offset(), 120);
  const auto calls = server_.calls("ReportAppStatus");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, calls[1].request);  // one report id, the same bytes
  EXPECT_EQ(proof_time(calls[0]), kNow);
  // The proof travels in a header and is signed anew for the repeat, so its time changes while the
  // request bytes stay equal.
  EXPECT_EQ(proof_time(calls[1]), kNow + 120);
}

// A repeat needs both status 9 and a server time, and a report gets one at most: status 9 alone,
// or a server time with status 7, ends it after the first call.
TEST_F(AppStatusReportTest, RefusalsEndTheReport) {
  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::size_t calls;
    StatusCode code;
    // Measured from the signer's own clock, not added to the previous offset: refusals at +60 and
    // +90 leave 90, not 150.
    std::int64_t offset;
  } cases[] = {
      {"skew twice: corrected twice, the second refusal returned",
       {Reply::status(9, "clock skew").server_time(kNow + 60),
        Reply::status(9, "clock skew").server_time(kNow + 90)},
       2,
       StatusCode::FailedPrecondition,
       90},
      {"refused without a server time",
       {Reply::status(9, "not yet")},
       1,
       StatusCode::FailedPrecondition,
       0},
      {"refused otherwise",
       {Reply::status(7, "denied").server_time(kNow + 60)},
       1,
       StatusCode::PermissionDenied,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, signer and client, as a leftover reply or offset would spoil
    // the next case's counts.
    test::AgentTestServer server;
    for (const auto& r : c.replies) server.reply_once("ReportAppStatus", r);
    ProofSigner signer(key_, [] { return kNow; });
    AgentServiceClient client(server.channel(), signer, "node-1");
    auto sent = runtime_.block_on(
        report_app_status(client, "node-1", {.app = "web", .status = AppStatus::Stopped}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().code, c.code);
    // Counts calls of every method, so a stray call of another kind fails the case too.
    EXPECT_EQ(server.calls().size(), c.calls);
    EXPECT_EQ(signer.offset(), c.offset);
  }
}

TEST_F(AppStatusReportTest, ShorthandsToARefusingServerReturnAndLogNothing) {
  // A standing reply, unlike `reply_once`: all three reports below are refused.
  server_.on("ReportAppStatus",
             [](const test::ReceivedCall&) { return Reply::status(7, "denied"); });
  test::LogRecorder logs("trace");
  runtime_.block_on(report_app_failed(client_, "node-1", 4, "web", FailureReason::PrepareFailed,
                                      "resolve: not found"));
  runtime_.block_on(report_app_failed(client_, "node-1", 5, "api", FailureReason::StartFailed,
                                      "start: spawn: denied"));
  runtime_.block_on(
      report_app_state(client_, "node-1", 6, "db", AppStatus::Stopped, "baking installed"));
  EXPECT_TRUE(logs.events().empty());

  // Refused calls are recorded as well, so what the shorthands sent can still be checked.
  const auto requests = server_.requests<v1::ReportAppStatusRequest>("ReportAppStatus");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].app(), "web");
  EXPECT_EQ(requests[0].status(), "failed");
  EXPECT_EQ(requests[0].reason(), "prepare-failed");
  EXPECT_EQ(requests[0].detail(), "resolve: not found");
  // The shorthand takes no exit code; an unset protobuf number reads as 0.
  EXPECT_EQ(requests[0].exit_code(), 0);
  EXPECT_EQ(requests[0].summary_version(), 4u);
  EXPECT_EQ(requests[1].app(), "api");
  EXPECT_EQ(requests[1].reason(), "start-failed");
  EXPECT_EQ(requests[1].detail(), "start: spawn: denied");
  EXPECT_EQ(requests[1].summary_version(), 5u);
  // Each shorthand call is a new report with its own id, whereas a repeat after a skew refusal
  // keeps its id.
  EXPECT_NE(requests[0].report_id(), requests[1].report_id());
  EXPECT_EQ(requests[2].app(), "db");
  EXPECT_EQ(requests[2].status(), "stopped");
  EXPECT_EQ(requests[2].reason(), "");
  EXPECT_EQ(requests[2].detail(), "baking installed");
  EXPECT_EQ(requests[2].summary_version(), 6u);
}

// The pairs are listed by hand, so a new enumerator goes unchecked until it gets a row here.
TEST(AppStatusReport, StatusAndReasonNames) {
  const std::pair<AppStatus, std::string_view> statuses[] = {{AppStatus::Failed, "failed"},
                                                             {AppStatus::Completed, "completed"},
                                                             {AppStatus::Ready, "ready"},
                                                             {AppStatus::Rebooting, "rebooting"},
                                                             {AppStatus::Stopped, "stopped"}};
  for (const auto& [status, name] : statuses) EXPECT_EQ(app_status_name(status), name);
  const std::pair<FailureReason, std::string_view> reasons[] = {
      {FailureReason::ConfigInvalid, "config-invalid"},
      {FailureReason::PrepareFailed, "prepare-failed"},
      {FailureReason::InstallFailed, "install-failed"},
      {FailureReason::StartFailed, "start-failed"},
      {FailureReason::ExitError, "exit-error"}};
  for (const auto& [reason, name] : reasons) EXPECT_EQ(failure_reason_name(reason), name);
}

TEST(AppStatusReport, ReportIdsAreDistinctAnd22Base64urlCharacters) {
  std::set<std::string> ids;
  for (int i = 0; i < 10'000; ++i) {
    auto id = random_report_id();
    ASSERT_EQ(id.size(), 22u) << id;
    ASSERT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    ids.insert(std::move(id));
  }
  // The set drops duplicates, so a single repeated id would leave 9,999.
  EXPECT_EQ(ids.size(), 10'000u);
}

}  // namespace
}  // namespace qel::agent
