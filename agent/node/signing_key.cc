/*
 * Builds Ed25519 keys from raw seeds with OpenSSL and signs with them. `generate` draws a random
 * seed and goes through `from_seed`, which also derives the public key and stores it beside the
 * private one. Copies hold the same OpenSSL key through a shared pointer, which frees it with the
 * last of them.
 */
#include "agent/node/signing_key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cassert>

namespace qel::agent {

struct SigningKey::Key {
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* pkey;
};

SigningKey::SigningKey(std::shared_ptr<const Key> key, const PublicKey& public_key)
    : key_(std::move(key)), public_key_(public_key) {}

SigningKey::~SigningKey() = default;

Result<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (pkey == nullptr) return fail("create Ed25519 key from seed");
  // From here the shared pointer owns `pkey`, so the failure return below frees it too.
  auto key = std::make_shared<const Key>(pkey);
  PublicKey pub{};
  // Goes in as the room available and comes back as the bytes written, hence the second check.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
    return fail("derive Ed25519 public key");
  }
  return SigningKey(std::move(key), pub);
}

Result<std::pair<SigningKey, SigningKey::Seed>> SigningKey::generate() {
  Seed seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return fail("generate seed: random source failed");
  }
  auto key = from_seed(seed);
  if (!key) return std::unexpected(key.error());
  return std::pair{std::move(*key), seed};
}

SigningKey::Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  // A new context for each call keeps the signing state local, so concurrent calls share only the
  // key.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = sig.size();
  // Ed25519 takes no digest and signs in one shot.
  [[maybe_unused]] bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
  assert(ok && len == sig.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

SigningKey::Signature SigningKey::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

}  // namespace qel::agent
