// DNS names as the resolver's backend builds and compares them: zone texts, membership of a
// query name in a zone, and names made of one label under a zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace qel::dns {

// An absolute DNS name held as its labels, leftmost first (the root has none). Labels keep the
// case they were given; comparisons are ASCII case-insensitive, as DNS compares names.
class DnsName {
 public:
  DnsName() = default;

  // Parses dotted text ("a.b.example", with or without the final dot; "." or "" is the root).
  // Fails on an empty label, a label over 63 bytes or a name over 255 bytes in wire form.
  static Result<DnsName> from_text(std::string_view text);
  // Builds a name from uncompressed wire form; fails when it is not one.
  static Result<DnsName> from_wire(std::string_view wire);

  const std::vector<std::string>& labels() const { return labels_; }
  // Dotted text with the final dot ("a.example.", "." for the root).
  std::string to_text() const;
  // Uncompressed wire form, labels in their own case.
  std::string to_wire() const;
  std::size_t wire_size() const;

  // ASCII case-insensitive equality.
  friend bool operator==(const DnsName& a, const DnsName& b);

 private:
  std::vector<std::string> labels_;
};

inline constexpr std::size_t kMaxLabelBytes = 63;
inline constexpr std::size_t kMaxNameWireBytes = 255;

// A zone text as a name; fails when the text is not a valid name.
Result<DnsName> parse_zone_name(std::string_view text);

// When `name` equals `zone` or lies below it, the labels below the zone, leftmost first (empty
// for the zone itself); otherwise none.
std::optional<std::vector<std::string>> zone_of_name(const DnsName& name, const DnsName& zone);

// The name made of `label` followed by `zone`; fails when the label is empty, longer than 63
// bytes or holds a dot, or when the name would be too long.
Result<DnsName> label_under_zone(std::string_view label, const DnsName& zone);

// The stricter check for zone texts that also end up in the node's resolver configuration
// and in command arguments: labels of 1 to 63 letters, digits, '-' or '_', none starting with
// '-', at most 253 characters without the optional final dot. The error names the fault.
Result<void> check_host_zone(std::string_view text);

}  // namespace qel::dns
