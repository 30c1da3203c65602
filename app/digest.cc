/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes it as lower-case hex. The one-shot
 * function drives the incremental class: construction starts the digest, updates feed it, and
 * finishing yields 32 raw bytes, which the text form passes through the hex writer.
 */
#include "app/digest.h"

#include <openssl/evp.h>

#include <cassert>

namespace qel::app {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High four bits first: 0x3a becomes '3', then 'a'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_digest(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_digest();
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a few hundred bytes is not a condition this program recovers from.
  const bool ok = impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1;
  assert(ok);
  (void)ok;
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from object holds no Impl, so it may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &size);
  return out;
}

std::string Sha256::finish_digest() {
  const auto raw = finish();
  return "sha256:" + hex_lower(raw);
}

}  // namespace qel::app
