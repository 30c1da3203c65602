/*
 * Follows an endpoint transition into the endpoint store and out to a gRPC test server. Each
 * transition is recorded locally and sent as a single report, while a re-assert sends the whole
 * store as one snapshot and so makes up for a report that failed. The fixture shares one store,
 * server and log recorder among its helpers and runs the asynchronous calls to their end.
 * Requests, store contents and log lines can therefore be compared as soon as a helper returns.
 */
#include "agent/apps/endpoint_report.h"

#include <gtest/gtest.h>

#include "agent/apps/endpoint_store.h"
#include "agent/server/client.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/log_recorder.h"

namespace qel::agent {
namespace {

using app::Readiness;

class EndpointReportTest : public ::testing::Test {
 protected:
  // Generates a new key for each client, so tests can expect a proof header to be present but not
  // a particular value.
  AgentServiceClient client() {
    auto key = SigningKey::generate();
    return AgentServiceClient(server.channel(), ProofSigner(key->first), "node-1");
  }

  // Blocks until the report is finished, a repeat after clock skew included. No result comes back,
  // so a failed report shows only in the log and in the server's calls.
  void report(app::EndpointTransition t) {
    runtime.block_on(report_endpoint_transition(client(), "node-1", store, std::move(t)));
  }

  static app::EndpointTransition transition(std::string app, std::string endpoint,
                                            Readiness readiness, std::string reason,
                                            std::uint64_t sequence) {
    app::EndpointTransition t;
    t.app = std::move(app);
    t.endpoint = std::move(endpoint);
    t.readiness = readiness;
    t.reason = std::move(reason);
    t.sequence = sequence;
    return t;
  }

  // The proof target is switched off because several tests compare the complete list of log lines.
  test::LogRecorder logs{"qel_agent=debug,qel_agent::proof=off"};
  test::AgentTestServer server;
  // Members are destroyed in reverse order, so the runtime goes before the server and the log
  // recorder declared above it.
  rt::Runtime runtime{2};
  std::shared_ptr<EndpointStore> store = EndpointStore::create();
};

TEST_F(EndpointReportTest, TransitionIsRecordedAndReported) {
  report(transition("web", "http", Readiness::Unready, "connection refused", 3));

  auto calls = server.calls("ReportEndpointStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("x-qel-node-id"), "node-1");
  EXPECT_TRUE(calls[0].header("x-qel-proof"));
  auto req = calls[0].request_as<v1::ReportEndpointStatusRequest>();
  EXPECT_EQ(req.transition_key(), "node-1:web:http:3");
  EXPECT_EQ(req.app(), "web");
  EXPECT_EQ(req.endpoint(), "http");
  EXPECT_EQ(req.status(), "unready");
  EXPECT_EQ(req.reason(), "connection refused");
  EXPECT_EQ(store->snapshot(),
            (std::vector<EndpointStatus>{{"web", "http", "unready", "connection refused"}}));
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                                "info qel_agent::apps::converge endpoint status transition reported "
                                "app=web endpoint=http status=unready reason=connection refused"}));
}

TEST_F(EndpointReportTest, ReadyWithoutReasonLeavesEmptyFieldsOffTheWire) {
  report(transition("web", "http", Readiness::Ready, "", 0));
  auto calls = server.calls("ReportEndpointStatus");
  ASSERT_EQ(calls.size(), 1u);
  v1::ReportEndpointStatusRequest expected;
  expected.set_transition_key("node-1:web:http:0");
  expected.set_app("web");
  expected.set_endpoint("http");
  expected.set_status("ready");
  // Compares the serialized bytes because an accessor returns an empty string both for a field
  // that was left out and for one that was sent empty.
  EXPECT_EQ(calls[0].request, expected.SerializeAsString());
}

TEST_F(EndpointReportTest, FailedReportKeepsTheNewReadinessForTheNextSnapshot) {
  // gRPC status 14 is Unavailable. It answers one call only, and the store must hold "ready" all
  // the same, since the snapshot below is built from it.
  server.reply_once("ReportEndpointStatus", test::Reply::status(14, "down"));
  report(transition("web", "http", Readiness::Ready, "", 0));
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{"warn qel_agent::apps::converge endpoint status report failed "
                                      "app=web endpoint=http error=Unavailable: down"}));

  runtime.block_on(reassert_endpoint_statuses(client(), "node-1", store));
  auto calls = server.calls("ReportEndpointStatusSnapshot");
  ASSERT_EQ(calls.size(), 1u);
  auto snap = calls[0].request_as<v1::ReportEndpointStatusSnapshotRequest>();
  ASSERT_EQ(snap.statuses_size(), 1);
  EXPECT_EQ(snap.statuses(0).status(), "ready");
}

TEST_F(EndpointReportTest, ClockSkewRefusalRepeatsOnceWithTheSameKey) {
  // Two refusals are queued, gRPC status 9 being FailedPrecondition: the first causes one repeat,
  // the second ends the report. Two calls, not three, show that the repeat is not repeated.
  for (int i = 0; i < 2; ++i) {
    server.reply_once("ReportEndpointStatus",
                      test::Reply::status(9, "clock skew").server_time(1700000000));
  }
  report(transition("web", "http", Readiness::Ready, "", 7));
  auto calls = server.calls("ReportEndpointStatus");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.request_as<v1::ReportEndpointStatusRequest>().transition_key(),
              "node-1:web:http:7");
  }
  // Only the last line is compared, so whatever is logged about the first refusal does not matter
  // here.
  auto lines = logs.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(
      "warn qel_agent::apps::converge endpoint status report failed app=web endpoint=http "
      "error=FailedPrecondition"));
}

TEST_F(EndpointReportTest, CallbackDoesNothingUntilAwaited) {
  auto callback = endpoint_transition_callback(client(), "node-1", store);
  // Calling the callback only creates the pending work; recording and sending both wait until it
  // is run.
  auto pending = callback(transition("web", "http", Readiness::Ready, "", 0));
  EXPECT_TRUE(store->snapshot().empty());
  runtime.block_on(std::move(pending));
  EXPECT_EQ(store->snapshot().size(), 1u);
  EXPECT_EQ(server.calls("ReportEndpointStatus").size(), 1u);
}

TEST_F(EndpointReportTest, EmptyStoreSendsNoSnapshot) {
  runtime.block_on(reassert_endpoint_statuses(client(), "node-1", store));
  // Asks for the calls of all methods, so an empty snapshot sent under any name would fail the
  // test.
  EXPECT_TRUE(server.calls().empty());
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                                "debug qel_agent::channel no endpoint statuses to re-assert "
                                "node_id=node-1"}));
}

TEST_F(EndpointReportTest, SnapshotSendsTheStoreInKeyOrder) {
  // Recorded out of order on purpose, so the sorted result below cannot come from insertion order.
  store->record("web", "http", Readiness::Ready, "");
  store->record("api", "metrics", Readiness::Unready, "timeout");
  store->record("api", "http", Readiness::Ready, "");
  runtime.block_on(reassert_endpoint_statuses(client(), "node-1", store));

  auto calls = server.calls("ReportEndpointStatusSnapshot");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("x-qel-node-id"), "node-1");
  auto req = calls[0].request_as<v1::ReportEndpointStatusSnapshotRequest>();
  EXPECT_EQ(req.report_id().size(), 22u);
  // The id must contain neither base64 padding nor the two characters of the standard alphabet
  // that need escaping in a URL.
  EXPECT_EQ(req.report_id().find_first_of("=+/"), std::string::npos);
  std::vector<std::string> got;
  for (const auto& s : req.statuses()) {
    got.push_back(s.app() + "/" + s.endpoint() + "/" + s.status() + "/" + s.reason());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"api/http/ready/", "api/metrics/unready/timeout",
                                           "web/http/ready/"}));
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                                "info qel_agent::channel endpoint status snapshot re-asserted "
                                "node_id=node-1 endpoints=3"}));
}

TEST_F(EndpointReportTest, SnapshotRepeatAfterClockSkewKeepsItsReportId) {
  store->record("web", "http", Readiness::Ready, "");
  server.reply_once("ReportEndpointStatusSnapshot",
                    test::Reply::status(9, "clock skew").server_time(1700000000));
  // gRPC status 13 is Internal, which is not repeated: the clock skew refusal accounts for the
  // second call, and there is no third.
  server.reply_once("ReportEndpointStatusSnapshot", test::Reply::status(13, "boom"));
  runtime.block_on(reassert_endpoint_statuses(client(), "node-1", store));
  auto calls = server.calls("ReportEndpointStatusSnapshot");
  ASSERT_EQ(calls.size(), 2u);
  // Comparing the whole request covers the report id as well as the statuses; a new id for the
  // repeat would change the bytes.
  EXPECT_EQ(calls[0].request, calls[1].request);
  EXPECT_EQ(logs.take().back(),
            "warn qel_agent::channel endpoint status snapshot failed; the next reconnect re-asserts "
            "node_id=node-1 endpoints=1 error=Internal: boom");
}

TEST(EndpointReport, TransitionKeyJoinsNodeAppEndpointAndSequence) {
  app::EndpointTransition t;
  t.app = "web";
  t.endpoint = "http";
  EXPECT_EQ(transition_key("node-1", t), "node-1:web:http:0");
  // The largest unsigned 64-bit value; formatted through a signed type it would come out as -1.
  t.sequence = 18446744073709551615ull;
  EXPECT_EQ(transition_key("node-1", t), "node-1:web:http:18446744073709551615");
}

}  // namespace
}  // namespace qel::agent
