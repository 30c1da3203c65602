#include "agent/server/wire_check.h"

#include <gtest/gtest.h>

#include "proto/agent.pb.h"

namespace qel::agent {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

TEST(Encoding, MatchesTheWireExamples) {
  v1::DisconnectRequest disconnect;
  disconnect.set_session("abc");
  disconnect.set_reason("agent shutdown");

  v1::ReportAppStatusRequest failed_app;
  failed_app.set_exit_code(-1);
  v1::ReportAppStatusRequest zero_app;
  zero_app.set_app("a");

  v1::SignCertificateRequest csr;
  for (const char* san : {"a", "", "c"}) csr.add_sans(san);

  v1::ClientFrame pong0;
  pong0.mutable_pong();
  v1::ClientFrame pong5;
  pong5.mutable_pong()->set_nonce(5);
  v1::ClientFrame closed;
  closed.mutable_plugin_closed();
  v1::ClientFrame batch;
  batch.mutable_log_batch();

  v1::TermExit exit;
  exit.set_session_id("ab");
  exit.set_code(-1);

  v1::LogRecord record;
  record.set_node_id("n");
  record.set_message("m");

  const std::string ten_ff = std::string(9, '\xFF') + '\x01';
  const struct {
    const char* name;
    const google::protobuf::MessageLite& message;
    std::string expected;
  } cases[] = {
      {"empty connect", v1::ConnectRequest(), ""},
      {"ping request", v1::PingRequest(), ""},
      {"disconnect", disconnect, bytes({0x0A, 3}) + "abc" + bytes({0x12, 14}) + "agent shutdown"},
      {"exit code -1", failed_app, bytes({0x28}) + ten_ff},
      {"zero exit code and version", zero_app, bytes({0x12, 1}) + "a"},
      {"empty san kept", csr, bytes({0x1A, 1, 'a', 0x1A, 0, 0x1A, 1, 'c'})},
      {"pong 0", pong0, bytes({0x3A, 0x00})},
      {"pong 5", pong5, bytes({0x3A, 0x02, 0x08, 0x05})},
      {"empty plugin closed", closed, bytes({0x52, 0x00})},
      {"empty log batch", batch, bytes({0x0A, 0x00})},
      {"term exit", exit, bytes({0x0A, 2, 'a', 'b', 0x10}) + ten_ff},
      {"log record", record, bytes({0x0A, 1, 'n', 0x4A, 1, 'm'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.SerializeAsString(), c.expected);
  }
}

template <class M>
Result<M> decode(const std::string& wire) {
  if (auto r = check_wire(*M::descriptor(), wire); !r) return std::unexpected(r.error());
  M m;
  if (!m.ParseFromString(wire)) return fail("parse failed after the check");
  return m;
}

TEST(StrictDecoding, RefusesWhatTheLibraryWouldAccept) {
  const std::string eleven_continuations = bytes({0x10}) + std::string(10, '\x80') + '\x01';
  const std::string tenth_byte_two = bytes({0x10}) + std::string(9, '\xFF') + '\x02';
  const struct {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string wire;
    std::string error;  // empty: accepted
  } cases[] = {
      {"empty heartbeat", v1::HeartbeatResponse::descriptor(), "", ""},
      {"number as length-delimited", v1::ConnectResponse::descriptor(), bytes({0x1A, 1, 0}),
       "ConnectResponse.heartbeat_interval_secs: wire type 2 (length-delimited), expected 0 "
       "(varint)"},
      {"bytes not UTF-8", v1::GetSecretResponse::descriptor(), bytes({0x0A, 2, 0xFF, 0xFE}), ""},
      {"string not UTF-8", v1::ResolveArtifactResponse::descriptor(),
       bytes({0x12, 2, 0xFF, 0xFE}), "ResolveArtifactResponse.digest: string is not valid UTF-8"},
      {"overlong UTF-8", v1::PingResponse::descriptor(), bytes({0x0A, 2, 0xC0, 0xAF}),
       "PingResponse.pong: string is not valid UTF-8"},
      {"unknown varint", v1::PingResponse::descriptor(), bytes({0x78, 1}), ""},
      {"unknown 64-bit", v1::PingResponse::descriptor(), bytes({0x79, 1, 2, 3, 4, 5, 6, 7, 8}), ""},
      {"unknown length", v1::PingResponse::descriptor(), bytes({0x7A, 1, 0}), ""},
      {"unknown group", v1::PingResponse::descriptor(), bytes({0x7B, 0x08, 1, 0x7C}), ""},
      {"unknown 32-bit", v1::PingResponse::descriptor(), bytes({0x7D, 1, 2, 3, 4}), ""},
      {"group end without start", v1::PingResponse::descriptor(), bytes({0x7C}),
       "PingResponse: end group without a start group"},
      {"group closed by another number", v1::PingResponse::descriptor(), bytes({0x7B, 0x84, 1}),
       "PingResponse: unexpected end group tag"},
      {"over-long varint", v1::HeartbeatResponse::descriptor(), eleven_continuations,
       "HeartbeatResponse.request_version: invalid varint"},
      {"tenth varint byte above 1", v1::HeartbeatResponse::descriptor(), tenth_byte_two,
       "HeartbeatResponse.request_version: invalid varint"},
      {"truncated varint", v1::HeartbeatResponse::descriptor(), bytes({0x10, 0x80}),
       "HeartbeatResponse.request_version: invalid varint"},
      {"key above 32 bits", v1::PingResponse::descriptor(), bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       "PingResponse: invalid key value 4294967296"},
      {"wire type 6", v1::PingResponse::descriptor(), bytes({0x0E}),
       "PingResponse: invalid wire type value 6"},
      {"field number 0", v1::PingResponse::descriptor(), bytes({0x00, 0x00}),
       "PingResponse: invalid tag value 0"},
      {"length past the end", v1::PingResponse::descriptor(), bytes({0x0A, 5, 'a', 'b'}),
       "PingResponse.pong: buffer underflow"},
      {"nested length past its message", v1::ServerFrame::descriptor(),
       bytes({0x52, 3, 0x0A, 5, 'a', 'b', 'c', 'd', 'e'}),
       "ResolverState.project: delimited length exceeded; within ServerFrame.kind"},
      {"frame member as varint", v1::ServerFrame::descriptor(), bytes({0x30, 5}),
       "ServerFrame.kind: wire type 0 (varint), expected 2 (length-delimited)"},
      {"error names the enclosing fields", v1::ServerFrame::descriptor(),
       bytes({0x52, 4, 0x1A, 2, 0x20, 1}),
       "ResolverPool.members: wire type 0 (varint), expected 2 (length-delimited); within "
       "ResolverState.pools; within ServerFrame.kind"},
      {"term open with non-UTF-8 session", v1::ServerFrame::descriptor(),
       bytes({0x1A, 3, 0x0A, 1, 0xFF}), "TermOpen.session_id: string is not valid UTF-8"},
      {"term input with non-UTF-8 data", v1::ServerFrame::descriptor(),
       bytes({0x22, 3, 0x12, 1, 0xFF}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_wire(*c.type, c.wire);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

TEST(StrictDecoding, NestingLimitCoversGroupsAndMessages) {
  std::string deep = std::string(101, '\x7B') + std::string(101, '\x7C');
  auto r = check_wire(*v1::PingResponse::descriptor(), deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("recursion limit"), std::string::npos);
  std::string shallow = std::string(50, '\x7B') + std::string(50, '\x7C');
  EXPECT_TRUE(check_wire(*v1::PingResponse::descriptor(), shallow).has_value());
}

TEST(Decoding, KeepsProtocolSemantics) {
  auto empty = decode<v1::ServerFrame>(bytes({0x12, 0}) + bytes({0x6A, 0}) + bytes({0xA2, 0x06, 0}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->kind_case(), v1::ServerFrame::KIND_NOT_SET);

  auto last_wins = decode<v1::ServerFrame>(bytes({0x32, 0, 0x3A, 0}));
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_TRUE(last_wins->has_terminate());

  // Two resolver states: the later project replaces, pools are appended.
  auto merged = decode<v1::ServerFrame>(bytes({0x52, 7, 0x0A, 1, 'a', 0x1A, 2, 0x0A, 0}) +
                                        bytes({0x52, 7, 0x0A, 1, 'b', 0x1A, 2, 0x0A, 0}));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->resolver_state().project(), "b");
  EXPECT_EQ(merged->resolver_state().pools_size(), 2);

  auto ping = decode<v1::ServerFrame>(bytes({0x32, 0}));
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->has_ping());
  EXPECT_EQ(ping->ping().nonce(), 0u);

  // online = varint 2, cols = 2^32 + 80.
  auto member = decode<v1::ResolverMember>(bytes({0x20, 2}));
  ASSERT_TRUE(member.has_value());
  EXPECT_TRUE(member->online());
  auto open = decode<v1::TermOpen>(bytes({0x10, 0xD0, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->cols(), 80u);

  auto no_state = decode<v1::ResolveOrgNameResponse>("");
  ASSERT_TRUE(no_state.has_value());
  EXPECT_FALSE(no_state->has_state());

  auto secret = decode<v1::GetSecretResponse>(bytes({0x0A, 2, 0xFF, 0xFE}));
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->value(), bytes({0xFF, 0xFE}));
}

}  // namespace
}  // namespace qel::agent
