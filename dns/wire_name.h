// A DNS name held in fixed space in its uncompressed wire form, for the answers the listener
// gives without waiting: read from a request, compared with zones and answered from without
// allocating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dns/name.h"

namespace qel::dns {

class WireName {
 public:
  // Reads the uncompressed name at the start of `wire`, folding ASCII letters to lower case as
  // DNS compares names. Returns the number of bytes it took, or 0 when `wire` does not start
  // with such a name (a compression pointer or reserved label type, a label or name too long,
  // or bytes missing); the name is then the root.
  std::size_t read(std::span<const std::uint8_t> wire);

  // The wire form in lower case, final root label included.
  std::span<const std::uint8_t> wire() const { return {bytes_.data(), size_}; }
  std::size_t label_count() const { return count_; }
  // Label `i`, leftmost first, without its length byte.
  std::string_view label(std::size_t i) const {
    return {reinterpret_cast<const char*>(bytes_.data()) + offsets_[i] + 1, bytes_[offsets_[i]]};
  }
  // Where label `i` begins in wire(); label_count() gives the root label's offset.
  std::size_t offset(std::size_t i) const { return i < count_ ? offsets_[i] : size_ - 1u; }

  // When the name equals `zone` or lies below it, the number of labels below it. `zone` is a
  // name in lower-case wire form with `zone_labels` labels.
  std::optional<std::size_t> labels_below(std::span<const std::uint8_t> zone,
                                          std::size_t zone_labels) const;

  DnsName to_name() const;

 private:
  std::array<std::uint8_t, kMaxNameWireBytes> bytes_{};
  std::array<std::uint8_t, 128> offsets_{};  // a 255-byte name has at most 127 labels
  std::size_t size_ = 1;                     // the root: one zero byte
  std::size_t count_ = 0;
};

// ASCII letters folded to lower case, every other byte kept: the DNS comparison form.
inline std::uint8_t fold_case(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

}  // namespace qel::dns
