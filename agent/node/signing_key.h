// The node's Ed25519 signing key, made from its 32-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "rt/result.h"

namespace qel::agent {

class SigningKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  using Seed = std::array<std::uint8_t, kSeedSize>;
  using Signature = std::array<std::uint8_t, 64>;
  using PublicKey = std::array<std::uint8_t, 32>;

  static Result<SigningKey> from_seed(std::span<const std::uint8_t, kSeedSize> seed);
  // A new key from the operating system's random source; also returns its seed.
  static Result<std::pair<SigningKey, Seed>> generate();

  // Copies share the underlying key; signing is thread-safe.
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  ~SigningKey();

  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;
  const PublicKey& public_key() const { return public_key_; }

 private:
  struct Key;
  SigningKey(std::shared_ptr<const Key> key, const PublicKey& public_key);

  std::shared_ptr<const Key> key_;
  PublicKey public_key_{};
};

}  // namespace qel::agent
