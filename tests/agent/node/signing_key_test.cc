/*
 * Checks Ed25519 keys against a published test vector and checks that generated keys are not
 * repeated.
 */
#include "agent/node/signing_key.h"

#include <gtest/gtest.h>

namespace qel::agent {
namespace {

// Writes two lowercase digits a byte, high half first, so 0x9d gives "9d", the form in which the
// vector's values are written.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(SigningKey, MatchesRfc8032Vector) {
  const SigningKey::Seed seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                 0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  auto key = SigningKey::from_seed(seed);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex(key->public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing uses no randomness, so the same seed and message give the same 64 bytes and
  // the signature can be compared whole.
  EXPECT_EQ(hex(key->sign(std::string_view())),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// Both halves of each generated pair must differ, so a constant seed or key would be noticed.
TEST(SigningKey, GeneratedKeysDiffer) {
  auto a = SigningKey::generate();
  auto b = SigningKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->second, b->second);
  EXPECT_NE(a->first.public_key(), b->first.public_key());
}

}  // namespace
}  // namespace qel::agent
