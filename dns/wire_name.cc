/*
 * Parses an uncompressed DNS name into a fixed buffer, case-folded and with each label's offset
 * noted, so that zone membership becomes one byte comparison. A failed read leaves the root name
 * and returns 0.
 */
#include "dns/wire_name.h"

#include <algorithm>
#include <cstring>

namespace qel::dns {

std::size_t WireName::read(std::span<const std::uint8_t> wire) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (true) {
    if (pos >= wire.size() || pos >= kMaxNameWireBytes) break;
    const std::uint8_t len = wire[pos];
    if (len == 0) {
      bytes_[pos] = 0;
      size_ = pos + 1;
      count_ = count;
      return size_;
    }
    // Compression pointers and the reserved label types end the fast reading.
    if (len > kMaxLabelBytes || pos + 1 + len >= wire.size() || pos + 1 + len >= kMaxNameWireBytes) {
      break;
    }
    // For the bytes 1 'a' 0, the label starts at 0 and the next length is read at 2, giving size 3
    // and count 1.
    offsets_[count++] = static_cast<std::uint8_t>(pos);
    bytes_[pos] = len;
    for (std::size_t i = 1; i <= len; ++i) bytes_[pos + i] = fold_case(wire[pos + i]);
    pos += 1 + len;
  }
  bytes_[0] = 0;
  size_ = 1;
  count_ = 0;
  return 0;
}

std::optional<std::size_t> WireName::labels_below(std::span<const std::uint8_t> zone,
                                                  std::size_t zone_labels) const {
  if (zone_labels > count_ || zone.size() > size_) return std::nullopt;
  const std::size_t below = count_ - zone_labels;
  const std::size_t at = offset(below);
  if (size_ - at != zone.size() || std::memcmp(bytes_.data() + at, zone.data(), zone.size()) != 0)
    return std::nullopt;
  return below;
}

DnsName WireName::to_name() const {
  auto name = DnsName::from_wire(
      std::string_view(reinterpret_cast<const char*>(bytes_.data()), size_));
  return name ? std::move(*name) : DnsName();
}

}  // namespace qel::dns
