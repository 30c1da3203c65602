/*
 * Exercises the agent's gRPC client against an in-process test server, with the fixture's channel
 * reaching it directly or through a WebSocket relay. The parameterised tests share a fixture that
 * owns the I/O thread, server, optional relay, signer and client; coroutines run on the I/O thread
 * while the test thread queues replies and inspects the calls that arrived. A reply has to be
 * queued before the call it answers, since a call without one gets the server's default answer. A
 * table of unary calls feeds both the round-trip test and the limit-and-stop test, so a new row
 * must suit both. The remaining tests cover clock correction, bad replies, and the bidirectional
 * channel.
 */
#include "agent/server/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>

#include "agent/server/transport/channel.h"
#include "proto/agent.pb.h"
#include "tests/support/agent_server.h"
#include "tests/support/http2_status_server.h"
#include "tests/support/io_thread.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/ws_server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using test::AgentTestServer;
using test::ReceivedCall;
using test::Reply;

// The signing clock stands still at this second, so timestamps recovered from proofs can be
// compared exactly instead of within a tolerance.
constexpr std::int64_t kNow = 1'700'000'000;

// How the agent's channel reaches the test server: directly, or through the WebSocket
// tunnel to a relay in front of it ("ws" or "wss" with a certificate the test trusts).
enum class Route { Direct, Tunnel, SecureTunnel };

// Supplies the suffix of each generated test name. The final return is there for a value outside
// the enumerators, because the switch has no default.
std::string route_name(const ::testing::TestParamInfo<Route>& info) {
  switch (info.param) {
    case Route::Direct: return "Direct";
    case Route::Tunnel: return "Tunnel";
    case Route::SecureTunnel: return "SecureTunnel";
  }
  return "";
}

// Members are built in declaration order and destroyed in reverse, and the constructor relies on
// it: client_ is initialised from route_channel(), which already uses server_, dir_, ca_ and
// relay_. Moving client_ above any of these would make it use an object that does not exist yet.
class ClientTest : public ::testing::TestWithParam<Route> {
 protected:
  ClientTest()
      : key_(test::signing_key(3)),
        signer_(key_, [] { return kNow; }),
        client_(route_channel(), signer_, "node-1") {}
  // The variable is process-wide, so it is cleared here; otherwise a later test would still be
  // pointed at this test's CA file. Clearing it when it was never set does nothing.
  ~ClientTest() override { ::unsetenv("SSL_CERT_FILE"); }

  // Direct uses the server's own channel. The tunnel routes start a relay that forwards to the
  // server's port, then build the channel from a URL with the relay's port, which is why the relay
  // must exist before the URL is put together.
  std::shared_ptr<grpc::Channel> route_channel() {
    if (GetParam() == Route::Direct) return server_.channel();
    test::WsServerOptions options;
    options.relay_port = server_.port();
    std::string scheme = "ws";
    if (GetParam() == Route::SecureTunnel) {
      options.tls = ca_.issue();
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the variable names it and before the channel is built.
      std::ofstream(dir_ / "ca.pem") << ca_.cert_pem();
      ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
      scheme = "wss";
    }
    relay_ = std::make_unique<test::WsServer>(std::move(options));
    auto target = parse_server_url(scheme + "://localhost:" + std::to_string(relay_->port()));
    auto channel = build_channel(*target, Transport::WebSocketTunnel);
    EXPECT_TRUE(channel) << channel.error().message();
    return *channel;
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    // Hands the coroutine to the I/O thread and returns its result, so the calling test thread
    // waits here until the coroutine is done.
    return io_.run(std::move(body));
  }

  // Declared first and therefore destroyed last, after the client, relay and server.
  test::IoThread io_;
  AgentTestServer server_;
  test::TempDir dir_;
  test::TestCa ca_;
  // Stays null on the Direct route. Kept as a member because the relay has to live as long as the
  // channel that passes through it.
  std::unique_ptr<test::WsServer> relay_;
  SigningKey key_;
  ProofSigner signer_;
  AgentServiceClient client_;
};

// One row per unary method: the request the agent sends, the reply the server gives, and the
// call that makes it; the response comes back re-encoded for comparison.
struct UnaryCase {
  std::string method;
  // Held by base-class pointer so that rows with different message types fit in one vector. The
  // same request object is captured by the call below, so the expected bytes come from the very
  // message that is sent.
  std::shared_ptr<google::protobuf::Message> request;
  std::shared_ptr<google::protobuf::Message> response;
  // Responses are reduced to their serialised bytes, which gives all rows one signature whatever
  // their response type.
  std::function<asio::awaitable<CallResult<std::string>>(const AgentServiceClient&)> call;
};

// Deduces the message types from its arguments and erases them. The function passed in receives
// the client and the typed request and returns the typed awaitable.
template <class Resp, class Req, class Fn>
UnaryCase make_case(std::string method, Req request, Resp response, Fn fn) {
  auto req = std::make_shared<Req>(std::move(request));
  return UnaryCase{std::move(method), req, std::make_shared<Resp>(std::move(response)),
                   [req, fn](const AgentServiceClient& c) -> asio::awaitable<CallResult<std::string>> {
                     // The coroutine reads req and fn from the lambda object after the call
                     // expression has returned, so the UnaryCase holding that lambda must outlive
                     // the awaitable. The loops over unary_cases() meet this, as the vector lives
                     // for the whole loop.
                     auto r = co_await fn(c, *req);
                     if (!r) co_return std::unexpected(r.error());
                     co_return r->SerializeAsString();
                   }};
}

// Builds fresh messages on each call. Method strings must be the server's method names, because
// they select the queued reply, the recorded calls and the path that the proof is checked against.
std::vector<UnaryCase> unary_cases() {
  std::vector<UnaryCase> cases;
  v1::ConnectRequest connect;
  connect.set_node_id("node-1");
  v1::ConnectResponse connected;
  connected.set_session("s-1");
  connected.set_summary_json(R"({"version":3})");
  connected.set_heartbeat_interval_secs(15);
  cases.push_back(make_case("Connect", connect, connected,
                            [](auto& c, auto& r) { return c.connect(r); }));

  v1::HeartbeatRequest beat;
  beat.set_session("s-1");
  v1::HeartbeatResponse beat_reply;
  beat_reply.set_terminate(true);
  beat_reply.set_request_version(7);
  // The client method takes only the session and builds the request itself, so comparing the
  // received bytes with this message shows that it sets nothing else.
  cases.push_back(make_case("Heartbeat", beat, beat_reply,
                            [](auto& c, auto& r) { return c.heartbeat(r.session()); }));

  v1::DisconnectRequest bye;
  bye.set_session("s-1");
  bye.set_reason("agent shutdown");
  cases.push_back(make_case("Disconnect", bye, v1::DisconnectResponse(),
                            [](auto& c, auto& r) { return c.disconnect(r); }));

  v1::ResolveArtifactRequest artifact;
  artifact.set_reference("web:1.0");
  artifact.set_artifact_type("application/vnd.qelvo.app.v1");
  v1::ResolveArtifactResponse resolved;
  resolved.set_repository("r/web");
  resolved.set_digest("sha256:ab");
  resolved.set_artifact_type("t");
  cases.push_back(make_case("ResolveArtifact", artifact, resolved,
                            [](auto& c, auto& r) { return c.resolve_artifact(r); }));

  v1::ResolveOrgNameRequest name;
  name.set_project("p");
  name.set_name("db");
  v1::ResolveOrgNameResponse state;
  state.mutable_state()->set_project("p");
  auto* pool = state.mutable_state()->add_pools();
  pool->add_members()->set_online(true);
  pool->add_endpoints()->set_port(443);
  cases.push_back(make_case("ResolveOrgName", name, state,
                            [](auto& c, auto& r) { return c.resolve_org_name(r); }));

  v1::RegistryLoginRequest login;
  login.set_repository("r/web");
  v1::RegistryLoginResponse token;
  token.set_scheme("Bearer");
  token.set_token("t");
  token.set_username("u");
  // A negative number checks that the sign survives the trip; the exit code of -1 further down
  // does the same for a request.
  token.set_expires_at(-5);
  cases.push_back(make_case("RegistryLogin", login, token,
                            [](auto& c, auto& r) { return c.registry_login(r); }));

  v1::GetSecretRequest secret;
  secret.set_reference("db-password");
  v1::GetSecretResponse secret_value;
  // The length is given because the value contains a zero byte, where construction from a plain C
  // string would stop after one byte. The bytes are not valid UTF-8 either, so treating the secret
  // as text would damage it.
  secret_value.set_value(std::string("\xFF\x00\xFE", 3));
  cases.push_back(make_case("GetSecret", secret, secret_value,
                            [](auto& c, auto& r) { return c.get_secret(r); }));

  v1::SignCertificateRequest csr;
  csr.set_csr_pem("pem");
  csr.set_purpose("client_mtls");
  csr.add_sans("a");
  // An empty element of a repeated field still counts. An encoder that skipped it as a default
  // value would send one entry instead of two.
  csr.add_sans("");
  csr.set_request_id("rid");
  v1::SignCertificateResponse cert;
  cert.set_leaf_pem("leaf");
  cert.add_chain_pem("ca1");
  cert.add_chain_pem("ca2");
  cert.set_not_after_unix(1'800'000'000);
  cert.set_key_pem("key");
  cases.push_back(make_case("SignCertificate", csr, cert,
                            [](auto& c, auto& r) { return c.sign_certificate(r); }));

  v1::GetCaBundleRequest bundle;
  bundle.set_scope("proj:p");
  v1::GetCaBundleResponse chain;
  chain.add_chain_pem("ca");
  cases.push_back(make_case("GetCaBundle", bundle, chain,
                            [](auto& c, auto& r) { return c.get_ca_bundle(r); }));

  v1::ReportAppStatusRequest app;
  app.set_report_id("r");
  app.set_app("web");
  app.set_status("failed");
  app.set_exit_code(-1);
  app.set_summary_version(3);
  app.set_reason("exit-error");
  cases.push_back(make_case("ReportAppStatus", app, v1::ReportAppStatusResponse(),
                            [](auto& c, auto& r) { return c.report_app_status(r); }));

  v1::ReportEndpointStatusRequest endpoint;
  endpoint.set_transition_key("node-1:web:http:1");
  endpoint.set_app("web");
  endpoint.set_endpoint("http");
  endpoint.set_status("ready");
  cases.push_back(make_case("ReportEndpointStatus", endpoint, v1::ReportEndpointStatusResponse(),
                            [](auto& c, auto& r) { return c.report_endpoint_status(r); }));

  v1::ReportEndpointStatusSnapshotRequest snapshot;
  snapshot.set_report_id("r");
  snapshot.add_statuses()->set_app("web");
  snapshot.add_statuses()->set_status("unready");
  cases.push_back(make_case("ReportEndpointStatusSnapshot", snapshot,
                            v1::ReportEndpointStatusSnapshotResponse(),
                            [](auto& c, auto& r) { return c.report_endpoint_status_snapshot(r); }));

  v1::PingResponse pong;
  pong.set_pong("pong");
  cases.push_back(make_case("Ping", v1::PingRequest(), pong,
                            [](auto& c, auto& r) { return c.ping(r); }));
  return cases;
}

// Checks both directions as bytes: what the server received equals the row's request, and what the
// client returned equals the row's response. The headers are then checked by method: Ping has
// neither, Connect has only the proof, and the others have both.
TEST_P(ClientTest, EveryUnaryCallRoundTripsWithItsMetadata) {
  server_.require_proofs(key_.public_key());
  for (const auto& c : unary_cases()) {
    SCOPED_TRACE(c.method);
    server_.reply_once(c.method, Reply::ok(*c.response));
    auto reply = run(c.call(client_));
    ASSERT_TRUE(reply.has_value()) << describe(reply.error());
    EXPECT_EQ(*reply, c.response->SerializeAsString());

    auto calls = server_.calls(c.method);
    // Each method appears in one row and the server is new for this test, so exactly one call also
    // proves that nothing was repeated.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, c.request->SerializeAsString());
    auto proof = calls[0].header("x-qel-proof");
    auto node_id = calls[0].header("x-qel-node-id");
    if (c.method == "Ping") {
      EXPECT_FALSE(proof.has_value());
      EXPECT_FALSE(node_id.has_value());
      continue;
    }
    ASSERT_TRUE(proof.has_value());
    // verify_proof yields the signed timestamp, which equals the bare clock here because no
    // refusal has shifted the signer's offset.
    EXPECT_EQ(test::verify_proof(method_path(c.method), *proof, key_.public_key()), kNow);
    // Connect carries the node id in its message, not in a header.
    if (c.method == "Connect") {
      EXPECT_FALSE(node_id.has_value());
    } else {
      EXPECT_EQ(node_id, "node-1");
    }
  }
}

TEST_P(ClientTest, ClockSkewRefusalsCorrectAndRepeatPerMethod) {
  // Code 9 is FAILED_PRECONDITION in gRPC. A refusal corrects the clock only when that code comes
  // together with a server time.
  auto skew = [](std::int64_t server_time) {
    return Reply::status(9, "clock skew").server_time(server_time);
  };
  v1::ReportAppStatusRequest app;
  app.set_app("web");
  // Each row lists the queued refusals, how many calls should arrive, and the signer's final
  // offset. In "refused twice" the first refusal sets the offset to 120, the repeat is signed at
  // kNow + 120, and the second refusal moves the offset to 130 without a third call. The final
  // offset and the repeat's offset therefore differ.
  const struct {
    const char* name;
    std::string method;
    // When the client makes more calls than there are replies, the extra one gets the server's
    // default answer; the row that finally succeeds depends on this.
    std::vector<Reply> replies;
    std::size_t expected_calls;
    std::int64_t expected_offset;
    bool ok;
    std::int64_t repeat_offset = 0;  // the offset the repeat was signed with
  } cases[] = {
      {"repeated once, then succeeds", "ReportAppStatus", {skew(kNow + 120)}, 2, 120, true, 120},
      {"refused twice", "ReportAppStatus", {skew(kNow + 120), skew(kNow + 130)}, 2, 130, false,
       120},
      {"refusal without a time", "ReportAppStatus", {Reply::status(9, "skew")}, 1, 0, false},
      {"time on another code", "ReportAppStatus",
       {Reply::status(14, "down").server_time(kNow + 50)}, 1, 0, false},
      {"connect repeats once", "Connect", {skew(kNow - 30), skew(kNow - 40)}, 2, -40, false, -30},
      {"heartbeat corrects but leaves the beat to its caller", "Heartbeat", {skew(kNow + 7)}, 1,
       7, false},
      {"disconnect neither corrects nor repeats", "Disconnect", {skew(kNow + 9)}, 1, 0, false},
      {"ping neither corrects nor repeats", "Ping", {skew(kNow + 9)}, 1, 0, false},
      // An offset that does not fit in 64 bits reads as no time at all.
      {"lowest server time is no time", "ReportAppStatus",
       {skew(std::numeric_limits<std::int64_t>::min())}, 1, 0, false},
      {"lowest server time leaves the beat alone", "Heartbeat",
       {skew(std::numeric_limits<std::int64_t>::min())}, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server, signer and client per row, so the offset starts at zero and the call count is
    // not carried over. The signer uses the fixture's key because the repeat's proof is verified
    // with that key.
    AgentTestServer server;
    ProofSigner signer(key_, [] { return kNow; });
    AgentServiceClient client(server.channel(), signer, "node-1");
    for (const auto& r : c.replies) server.reply_once(c.method, r);
    // The lambda is a temporary whose captures the coroutine uses. This is sound because run()
    // finishes within the same full expression, before the temporary is destroyed.
    auto result = run([&]() -> asio::awaitable<CallResult<bool>> {
      // Drops the response value, so methods with different response types can share one return
      // type.
      auto ok = [](auto r) -> CallResult<bool> {
        if (!r) return std::unexpected(r.error());
        return true;
      };
      if (c.method == "ReportAppStatus") co_return ok(co_await client.report_app_status(app));
      if (c.method == "Connect") co_return ok(co_await client.connect(v1::ConnectRequest()));
      if (c.method == "Heartbeat") co_return ok(co_await client.heartbeat("s"));
      if (c.method == "Disconnect") co_return ok(co_await client.disconnect(v1::DisconnectRequest()));
      co_return ok(co_await client.ping(v1::PingRequest()));
    }());
    EXPECT_EQ(result.has_value(), c.ok);
    auto calls = server.calls(c.method);
    EXPECT_EQ(calls.size(), c.expected_calls);
    EXPECT_EQ(signer.offset(), c.expected_offset);
    // Only rows that expect a repeat get here with two calls. For Connect the repeat must carry
    // kNow - 30, from the first refusal, although the signer ends at -40.
    if (calls.size() == 2) {
      // The repeat is signed afresh with the corrected clock.
      EXPECT_NE(calls[0].header("x-qel-proof"), calls[1].header("x-qel-proof"));
      auto ts = test::verify_proof(method_path(c.method), *calls[1].header("x-qel-proof"),
                                   key_.public_key());
      EXPECT_EQ(ts, kNow + c.repeat_offset);
    }
    // Heartbeat leaves the repeat to its caller, so the returned error has to tell the two cases
    // apart: it counts as a skew refusal in the row that ends at offset 7, and not in the row
    // whose server time was unusable.
    if (!c.ok && c.method == "Heartbeat") {
      // The caller beats again at once only after a correction.
      EXPECT_EQ(is_clock_skew_refusal(result.error()), c.expected_offset != 0);
    }
  }
}

TEST_P(ClientTest, MalformedOrMissingRepliesFail) {
  // The key takes 1 byte and the length 4, so 4194299 + 5 = 4194304. The assertion below guards
  // this sum, as the boundary rows mean nothing if the message is not exactly at the limit.
  std::string big_summary(4'194'299, 'x');  // with key and length: exactly 4 MiB
  v1::ConnectResponse at_limit;
  at_limit.set_summary_json(big_summary);
  ASSERT_EQ(at_limit.ByteSizeLong(), 4'194'304u);
  v1::ConnectResponse over_limit;
  // One more character leaves the length prefix at 4 bytes, so the message is 4194305 bytes, the
  // figure in the expected error.
  over_limit.set_summary_json(big_summary + "x");

  const struct {
    const char* name;
    Reply reply;
    std::optional<StatusCode> code;  // nullopt: accepted
    // Compared as a prefix, so a row may leave out the tail of a longer message.
    std::string message;
  } cases[] = {
      {"wrong wire type", Reply::bytes(std::string("\x1A\x01\x00", 3)), StatusCode::Internal,
       "decode ConnectResponse: ConnectResponse.heartbeat_interval_secs: wire type 2"},
      {"no message", Reply::no_message(), StatusCode::Internal, "Missing response message."},
      {"at the size limit", Reply::ok(at_limit), std::nullopt, ""},
      {"over the size limit", Reply::ok(over_limit), StatusCode::OutOfRange,
       "received message of 4194305 bytes exceeds the limit of 4194304 bytes"},
      {"server status kept", Reply::status(16, "who are you").trailer("x-extra", "1"),
       StatusCode::Unauthenticated, "who are you"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share the fixture's client, so each one also shows that the channel still works
    // after the failure before it.
    server_.reply_once("Connect", c.reply);
    auto r = run(client_.connect({}));
    if (!c.code) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, *c.code);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
}

// The peer answers with a bare HTTP status and no grpc-status, as a proxy in front of the server
// might. The code is then derived from the HTTP status: 404 becomes Unimplemented and 502 becomes
// Unavailable.
TEST(ClientHttp, ResponsesWithoutGrpcStatusAreNormalised) {
  test::IoThread io;
  const struct {
    int http;
    StatusCode code;
  } cases[] = {{404, StatusCode::Unimplemented}, {502, StatusCode::Unavailable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http);
    test::Http2StatusServer proxy(c.http);
    // This client has no signer or node id. Ping is the call used because it carries no proof.
    AgentServiceClient client(
        grpc::CreateChannel(proxy.address(), grpc::InsecureChannelCredentials()));
    auto r = io.run(client.ping(v1::PingRequest()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message,
              "grpc-status header missing, mapped from HTTP status code " + std::to_string(c.http));
  }
}

TEST(StatusNames, AreCamelCase) {
  EXPECT_EQ(code_name(StatusCode::FailedPrecondition), "FailedPrecondition");
  EXPECT_EQ(code_name(StatusCode::Unauthenticated), "Unauthenticated");
  EXPECT_EQ(describe(CallStatus{StatusCode::Unavailable, "down", {}}), "Unavailable: down");
}

// The timer runs on the executor of the awaiting coroutine and lives in this coroutine's frame, so
// it does not block the I/O thread and goes away if the wait is cancelled.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_P(ClientTest, AbandonedCallIsCancelledAndTheChannelStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  // The handler chooses by request content, so one registration serves both the call that hangs
  // and the later one that must succeed.
  server_.on("GetSecret", [](const ReceivedCall& call) {
    return call.request_as<v1::GetSecretRequest>().reference() == "hang" ? Reply::never()
                                                                          : Reply{};
  });
  v1::GetSecretRequest hang;
  hang.set_reference("hang");
  auto raced = run([&]() -> asio::awaitable<bool> {
    // The || operator cancels the side that loses. Index 1 means the sleep finished first, so the
    // call was dropped while still unanswered.
    auto r = co_await (client_.get_secret(hang) || sleep_ms(20));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  v1::GetSecretRequest ok;
  ok.set_reference("ok");
  auto again = run(client_.get_secret(ok));
  EXPECT_TRUE(again.has_value());
}

// A server that accepts a call and never answers: the app and endpoint calls end at the
// client's limit, every call at its stop; the server sees each cancelled, and the channel
// serves the next call.
TEST_P(ClientTest, UnansweredCallsEndAtTheLimitOrTheStop) {
  // Names must match the method strings in unary_cases(). Connect and ResolveOrgName are neither
  // listed here nor skipped below, so only the stop is tested for them.
  const std::set<std::string> limited = {"ResolveArtifact", "RegistryLogin",   "GetSecret",
                                         "SignCertificate", "GetCaBundle",     "ReportAppStatus",
                                         "ReportEndpointStatus", "ReportEndpointStatusSnapshot"};
  // Returns a separate client with the 150 ms limit; client_ itself keeps its own settings.
  const AgentServiceClient short_limit = client_.with_call_limit(std::chrono::milliseconds(150));
  for (const auto& c : unary_cases()) {
    SCOPED_TRACE(c.method);
    if (c.method == "Heartbeat" || c.method == "Disconnect" || c.method == "Ping") continue;
    if (limited.contains(c.method)) {
      server_.reply_once(c.method, Reply::never());
      auto late = run(c.call(short_limit));
      ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error().code, StatusCode::DeadlineExceeded);
      EXPECT_EQ(late.error().message, "no answer within 150 ms");
      // The client returns as soon as its limit passes, and the server learns of the cancellation
      // a little later, so this waits instead of checking once.
      EXPECT_TRUE(server_.wait_open_calls_at_most(c.method, 0));
    }
    // Unlimited or not, a stop ends the call at once.
    rt::CancellationToken stop;
    const AgentServiceClient stoppable = client_.stopped_by(stop);
    server_.reply_once(c.method, Reply::never());
    // For a limited method the server has already recorded the timed-out call, so arrival is
    // detected as growth over this count and not as a count above zero.
    const auto arrived_before = server_.calls(c.method).size();
    auto stopped = run([&]() -> asio::awaitable<CallResult<std::string>> {
      using namespace asio::experimental::awaitable_operators;
      auto call = c.call(stoppable);
      // The stop comes once the server holds the call: one that came before the call arrived
      // (a slow first connection) would leave the unanswered reply to the next call, which
      // has no limit for some methods.
      auto cancel = [&]() -> asio::awaitable<void> {
        // The wait is bounded at 4000 rounds of 5 ms, about 20 seconds. After that the stop is
        // sent anyway, so a call that never arrives ends in a result instead of a hang.
        for (int i = 0; i < 4000 && server_.calls(c.method).size() == arrived_before; ++i) {
          co_await sleep_ms(5);
        }
        stop.cancel();
      };
      // The && operator runs both sides together and waits for both. As cancel() yields nothing,
      // the combined result is just the call's.
      auto r = co_await (std::move(call) && cancel());
      co_return r;
    }());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, StatusCode::Cancelled);
    EXPECT_EQ(stopped.error().message, "call cancelled: the agent is stopping");
    EXPECT_TRUE(server_.wait_open_calls_at_most(c.method, 0));
    // Once stopped, nothing more goes out.
    const auto before = server_.calls(c.method).size();
    EXPECT_FALSE(run(c.call(stoppable)).has_value());
    EXPECT_EQ(server_.calls(c.method).size(), before);
    // The client without the stop still gets an answer, so the stop ended only its own client's
    // calls. It also shows that no unanswered reply was left in the queue.
    EXPECT_TRUE(run(c.call(short_limit)).has_value());
  }
}

// The coroutine plays the agent while the test thread plays the server: ping with 42, echoed pong,
// half-close by the client, then the server's final status. The coroutine returns a string naming
// the step that failed, which shows up in the last comparison.
TEST_P(ClientTest, ChannelExchangesFramesBothWaysAndEndsCleanly) {
  // A named lambda: the coroutine refers to its captures after this statement.
  auto body = [&]() -> asio::awaitable<std::string> {
    auto stream = co_await client_.open_channel();
    if (!stream) co_return "open: " + describe(stream.error());
    auto frame = co_await stream->read();
    // Three outcomes are kept apart: a failed read, a stream that ended (success with no frame),
    // and a frame of another kind.
    if (!frame || !*frame || !(*frame)->has_ping()) co_return "no ping";
    v1::ClientFrame pong;
    pong.mutable_pong()->set_nonce((*frame)->ping().nonce());
    if (!co_await stream->write(pong)) co_return "write failed";
    if (!co_await stream->writes_done()) co_return "writes done failed";
    auto end = co_await stream->read();
    if (!end) co_return "end: " + describe(end.error());
    co_return *end ? "frame instead of end" : "clean end";
  };
  // Spawned rather than run, because this thread has to go on and act as the server while the
  // coroutine waits for frames.
  auto client_side = io_.spawn(body());

  auto peer = server_.next_channel();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->call().header("x-qel-node-id"), "node-1");
  EXPECT_EQ(test::verify_proof(method_path("OpenChannel"), *peer->call().header("x-qel-proof"),
                               key_.public_key()),
            kNow);
  v1::ServerFrame ping;
  ping.mutable_ping()->set_nonce(42);
  EXPECT_TRUE(peer->push(ping));
  auto pong = peer->read<v1::ClientFrame>();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->pong().nonce(), 42u);
  // The server finishes only after seeing the client's half-close; ending earlier would race with
  // the client's writes_done().
  EXPECT_TRUE(peer->wait_client_done());
  peer->finish();
  EXPECT_EQ(client_side.get(), "clean end");
}

// Each row ends the stream in a different way, and the client must report the matching status from
// its read.
TEST_P(ClientTest, ChannelEndsWithTheServersStatusOrTheClientsCancel) {
  const struct {
    const char* name;
    std::function<void(test::ServerChannel&)> server_action;
    bool client_cancels;
    std::string expected;
  } cases[] = {
      {"server fails the call", [](auto& p) { p.finish(14, "going away"); }, false,
       "Unavailable: going away"},
      {"malformed frame", [](auto& p) { p.push_bytes(std::string("\x30\x05", 2)); }, false,
       "Internal: decode ServerFrame: ServerFrame.kind: wire type 0 (varint), expected 2 "
       "(length-delimited)"},
      {"client cancels", [](auto&) {}, true, "Cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto stream = co_await client_.open_channel();
      if (!stream) co_return "open: " + describe(stream.error());
      // Cancelled after opening but before reading, so the read meets a call that is already over.
      if (c.client_cancels) {
        stream->cancel();
      }
      auto r = co_await stream->read();
      if (r) co_return "no failure";
      co_return describe(r.error());
    };
    auto client_side = io_.spawn(body());
    auto peer = server_.next_channel();
    ASSERT_NE(peer, nullptr);
    c.server_action(*peer);
    // A failure that races the response headers may surface at open instead of at read.
    auto outcome = client_side.get();
    // A substring match accepts the status with or without the "open: " prefix, so either
    // "Unavailable: going away" or "open: Unavailable: going away" passes.
    EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
    EXPECT_TRUE(peer->wait_over());
    // The std::string makes this compare text and not pointers. In the other two rows it is the
    // client that gives up the call, so the server must see it cancelled.
    if (c.name != std::string("server fails the call")) {
      EXPECT_TRUE(peer->cancelled());
    }
  }
}

// A server may end a stream with OK before its response headers have left: the stream
// opened and ended cleanly, as when the headers come first.
TEST_P(ClientTest, ChannelEndedBeforeItsHeadersEndsCleanly) {
  // Ends the call with OK and no frame. Opening must still succeed, and the first read must report
  // the end as success without a frame.
  server_.reply_once("OpenChannel", Reply::no_message());
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await client_.open_channel();
    if (!stream) co_return "open: " + describe(stream.error());
    auto end = co_await stream->read();
    if (!end) co_return "read: " + describe(end.error());
    co_return *end ? "a frame" : "clean end";
  }());
  EXPECT_EQ(outcome, "clean end");
}

// The refusal has the same code and a server time that would make a unary call correct and repeat.
// Opening a channel does neither: one call arrives and the offset stays at zero.
TEST_P(ClientTest, RefusedChannelIsNotRepeated) {
  server_.reply_once("OpenChannel", Reply::status(9, "skew").server_time(kNow + 60));
  auto code = run([&]() -> asio::awaitable<StatusCode> {
    auto r = co_await client_.open_channel();
    co_return r ? StatusCode::Ok : r.error().code;
  }());
  EXPECT_EQ(code, StatusCode::FailedPrecondition);
  EXPECT_EQ(server_.calls("OpenChannel").size(), 1u);
  EXPECT_EQ(signer_.offset(), 0);
}

// Runs each TEST_P above once per route; the plain TEST cases run once.
INSTANTIATE_TEST_SUITE_P(Routes, ClientTest,
                         ::testing::Values(Route::Direct, Route::Tunnel, Route::SecureTunnel),
                         route_name);

}  // namespace
}  // namespace qel::agent
