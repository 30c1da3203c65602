// Content digests as the OCI distribution API writes them: "sha256:" and 64 lower-case
// hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qel::app {

// Lower-case hexadecimal of the bytes, two digits each.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// "sha256:" followed by the 64 lower-case hex digits of the bytes' SHA-256 (71 characters).
std::string sha256_digest(std::string_view bytes);

// An incremental SHA-256, for content that arrives in pieces. Not thread-safe; movable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  // "sha256:" plus the hex of `finish()`.
  std::string finish_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::app
