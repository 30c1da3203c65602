/*
 * Checks how requests are signed and how the signing clock follows the server's. A signer adds a
 * stored offset to the local clock, the resulting timestamp is signed together with the method
 * path, and the offset is replaced when a server time is noted. The tests drive the clock through
 * a captured variable, so offsets and timestamps are exact, including at the ends of the 64-bit
 * range.
 */
#include "agent/server/proof.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/agent_server.h"
#include "tests/support/signing_key.h"

namespace qel::agent {
namespace {

TEST(Proof, SignsMethodPathAndTimestamp) {
  const std::int64_t t = 1'700'000'000;
  auto key = test::signing_key(7);
  // The second offset brings the corrected time to t - t - 5 = -5, so a negative timestamp is
  // signed as well.
  for (std::int64_t offset : {std::int64_t{0}, -t - 5}) {
    SCOPED_TRACE(offset);
    ProofSigner signer(key, [&] { return t; });
    if (offset != 0) signer.note_server_time(t + offset);
    const std::int64_t ts = signer.now();
    EXPECT_EQ(ts, t + offset);
    Metadata md;
    attach_proof(md, "node-1", key, "/qel.agent.v1.AgentService/Heartbeat", ts);
    auto proof = md.get("x-qel-proof");
    ASSERT_TRUE(proof.has_value());
    auto dot = proof->find('.');
    EXPECT_EQ(proof->substr(0, dot), std::to_string(ts));  // "-5" when negative
    // The part after the dot has the same length whatever the timestamp.
    EXPECT_EQ(proof->size() - dot - 1, 86u);
    EXPECT_EQ(test::verify_proof("/qel.agent.v1.AgentService/Heartbeat", *proof, key.public_key()),
              ts);
    // The path is covered by the signature, so a proof made for one method does not verify for
    // another.
    EXPECT_FALSE(test::verify_proof("/qel.agent.v1.AgentService/Connect", *proof,
                                    key.public_key()).has_value());
    EXPECT_EQ(md.get("x-qel-node-id"), "node-1");
  }
}

TEST(Proof, HeadersAreSetNotAdded) {
  auto key = test::signing_key(7);
  Metadata md;
  insert_node_id_header(md, "a");
  insert_node_id_header(md, "b");
  insert_proof_header(md, key, "/p", 1);
  insert_proof_header(md, key, "/p", 2);
  // Four inserts leave two entries, as the later value replaces the earlier one. The lookup below
  // also ignores case.
  EXPECT_EQ(md.entries().size(), 2u);
  EXPECT_EQ(md.get("X-QEL-Node-Id"), "b");
  EXPECT_TRUE(md.get("x-qel-proof")->starts_with("2."));
}

// Copies share one offset, so a correction noted through either is seen by both. It is measured
// from the raw clock: at 1010, noting 1010 gives 0, although the corrected time was 1130.
TEST(Proof, CorrectionReplacesTheOffsetAndIsShared) {
  std::int64_t clock = 1000;
  ProofSigner signer(test::signing_key(7), [&] { return clock; });
  ProofSigner copy = signer;
  signer.note_server_time(1120);
  EXPECT_EQ(copy.offset(), 120);
  clock = 1010;
  EXPECT_EQ(copy.now(), 1130);
  copy.note_server_time(1010);
  EXPECT_EQ(signer.offset(), 0);
}

// Offsets and timestamps never wrap: a server time whose offset from the clock does not fit
// in 64 bits is refused like an unreadable one, and a timestamp past a range end stays there.
TEST(Proof, ExtremeServerTimesNeverWrap) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t t = 1'700'000'000;
  // With the clock at t, kMin - t does not fit, so the old offset of 120 stays. kMax - t does fit,
  // and five seconds later the sum would be kMax + 5, so the timestamp is held at kMax.
  const struct {
    const char* name;
    std::int64_t clock;
    std::int64_t server_time;
    bool corrected;
    std::int64_t offset;     // after the correction (120 before it)
    std::int64_t later;      // the clock when the timestamp is taken
    std::int64_t timestamp;  // taken then
  } cases[] = {
      {"lowest server time", t, kMin, false, 120, t, t + 120},
      {"highest server time before the epoch", -5, kMax, false, 120, -5, 115},
      {"highest server time", t, kMax, true, kMax - t, t + 5, kMax},
      {"lowest representable offset", t, kMin + t, true, kMin, -1, kMin},
      {"ordinary time", t, t - 30, true, -30, t + 1, t - 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t clock = 1000;
    ProofSigner signer(test::signing_key(7), [&] { return clock; });
    // Gives every row an offset of 120 to start from, so a refused correction shows as unchanged
    // rather than as zero.
    signer.note_server_time(1120);
    clock = c.clock;
    EXPECT_EQ(signer.note_server_time(c.server_time), c.corrected);
    EXPECT_EQ(signer.offset(), c.offset);
    clock = c.later;
    EXPECT_EQ(signer.now(), c.timestamp);
  }
}

TEST(Proof, ServerTimeIsReadOnlyFromSkewRefusals) {
  // The whole value must be a decimal number with at most one sign that fits in 64 bits; spaces,
  // exponents and a lone sign are rejected. The last row has a valid number under another code,
  // which is ignored.
  const struct {
    StatusCode code;
    std::optional<std::string> value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {StatusCode::FailedPrecondition, "1700000000", 1700000000},
      {StatusCode::FailedPrecondition, "+42", 42},
      {StatusCode::FailedPrecondition, "-42", -42},
      {StatusCode::FailedPrecondition, "9223372036854775807", 9223372036854775807},
      {StatusCode::FailedPrecondition, "9223372036854775808", std::nullopt},
      {StatusCode::FailedPrecondition, " 42", std::nullopt},
      {StatusCode::FailedPrecondition, "42 ", std::nullopt},
      {StatusCode::FailedPrecondition, "4e2", std::nullopt},
      {StatusCode::FailedPrecondition, "", std::nullopt},
      {StatusCode::FailedPrecondition, "-", std::nullopt},
      {StatusCode::FailedPrecondition, "+", std::nullopt},
      {StatusCode::FailedPrecondition, "+-4", std::nullopt},
      {StatusCode::FailedPrecondition, std::nullopt, std::nullopt},
      {StatusCode::Unavailable, "1700000000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    CallStatus status{c.code, "refused", {}};
    // A row without a value adds no header at all, which is a different case from the row with an
    // empty one.
    if (c.value) status.metadata.add("x-qel-server-time", *c.value);
    EXPECT_EQ(server_time_from_status(status), c.expected);
  }
}

}  // namespace
}  // namespace qel::agent
