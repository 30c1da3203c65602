/*
 * Holds a DNS name as a list of labels without the root, converts it from and to text and wire
 * form, and relates names to zones. from_text and from_wire enforce the length limits, and to_wire
 * relies on them. Labels keep the case they came in, while comparisons ignore ASCII case.
 * check_host_zone stands apart: it only inspects text, by stricter character rules, and builds no
 * name.
 */
#include "dns/name.h"

#include <fmt/format.h>

#include <algorithm>

namespace qel::dns {
namespace {

// ASCII only, as DNS compares names; std::tolower would depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::size_t wire_size_of(const std::vector<std::string>& labels) {
  std::size_t n = 1;
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

}  // namespace

Result<DnsName> DnsName::from_text(std::string_view text) {
  DnsName name;
  if (text.ends_with('.')) text.remove_suffix(1);
  // Both an empty text and a single dot end here as the root, the name with no labels.
  if (text.empty()) return name;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return fail(fmt::format("invalid DNS name \"{}\": empty label", text));
    if (label.size() > kMaxLabelBytes)
      return fail(fmt::format("invalid DNS name \"{}\": label longer than 63 bytes", text));
    name.labels_.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (name.wire_size() > kMaxNameWireBytes)
    return fail(fmt::format("invalid DNS name \"{}\": longer than 255 bytes", text));
  return name;
}

Result<DnsName> DnsName::from_wire(std::string_view wire) {
  DnsName name;
  std::size_t pos = 0;
  while (true) {
    if (pos >= wire.size()) return fail("invalid DNS name: truncated wire form");
    auto len = static_cast<unsigned char>(wire[pos]);
    if (len == 0) break;
    // This also turns away compression pointers, whose first byte is 192 or more.
    if (len > kMaxLabelBytes || pos + 1 + len > wire.size())
      return fail("invalid DNS name: bad label length");
    name.labels_.emplace_back(wire.substr(pos + 1, len));
    pos += 1 + len;
  }
  // The zero byte must be the last one; anything after it is an error.
  if (pos + 1 != wire.size() || name.wire_size() > kMaxNameWireBytes)
    return fail("invalid DNS name: bad wire form");
  return name;
}

std::string DnsName::to_text() const {
  if (labels_.empty()) return ".";
  std::string out;
  for (const auto& l : labels_) {
    out += l;
    out += '.';
  }
  return out;
}

std::string DnsName::to_wire() const {
  std::string out;
  out.reserve(wire_size());
  for (const auto& l : labels_) {
    out += static_cast<char>(l.size());
    out += l;
  }
  out += '\0';
  return out;
}

std::size_t DnsName::wire_size() const { return wire_size_of(labels_); }

bool operator==(const DnsName& a, const DnsName& b) {
  return std::ranges::equal(a.labels_, b.labels_, equal_ci);
}

Result<DnsName> parse_zone_name(std::string_view text) { return DnsName::from_text(text); }

// Gives the labels in front of the zone: a.b.example.com in example.com leaves 4 - 2 = 2 labels, a
// and b. The zone's own name gives an empty list, while a name outside gives nullopt. Whole labels
// are compared, so badexample.com is not in example.com.
std::optional<std::vector<std::string>> zone_of_name(const DnsName& name, const DnsName& zone) {
  const auto& n = name.labels();
  const auto& z = zone.labels();
  if (n.size() < z.size()) return std::nullopt;
  auto below = n.size() - z.size();
  if (!std::equal(z.begin(), z.end(), n.begin() + static_cast<std::ptrdiff_t>(below), equal_ci))
    return std::nullopt;
  return std::vector<std::string>(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(below));
}

Result<DnsName> label_under_zone(std::string_view label, const DnsName& zone) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.find('.') != std::string_view::npos)
    return fail(fmt::format("invalid DNS label \"{}\"", label));
  // from_wire would refuse the joined name too, but its error would not show the name.
  if (zone.wire_size() + 1 + label.size() > kMaxNameWireBytes)
    return fail(fmt::format("DNS name \"{}.{}\" is too long", label, zone.to_text()));
  // Joined in wire form: exact for any zone, the root and labels holding odd bytes included.
  std::string wire(1, static_cast<char>(label.size()));
  wire += label;
  wire += zone.to_wire();
  return DnsName::from_wire(wire);
}

Result<void> check_host_zone(std::string_view text) {
  auto shown = [&] {
    std::string out;
    for (unsigned char c : text) {
      // Escaped so that the quoted text stays readable on one line; a newline shows as \x0a.
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') out += fmt::format("\\x{:02x}", c);
      else out += static_cast<char>(c);
    }
    return out;
  };
  std::string_view body = text;
  if (body.ends_with('.')) body.remove_suffix(1);
  if (body.empty()) return fail(fmt::format("zone \"{}\" is empty", shown()));
  // 253 characters make 255 bytes on the wire, with the first label's length byte and the root's
  // zero byte.
  if (body.size() > 253) return fail(fmt::format("zone \"{}\" is longer than 253 characters", shown()));
  std::size_t start = 0;
  // The equal case catches an empty last label: "a.." loses one dot, and after label a start is 2,
  // the size of "a.", so one more round runs. For "a" start goes to 2, past the size 1, and the
  // loop ends.
  while (start <= body.size()) {
    auto dot = body.find('.', start);
    if (dot == std::string_view::npos) dot = body.size();
    auto label = body.substr(start, dot - start);
    if (label.empty()) return fail(fmt::format("zone \"{}\" has an empty label", shown()));
    if (label.size() > kMaxLabelBytes)
      return fail(fmt::format("zone \"{}\" has a label longer than 63 characters", shown()));
    if (label.front() == '-')
      return fail(fmt::format("zone \"{}\" has a label starting with '-'", shown()));
    for (unsigned char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return fail(fmt::format("zone \"{}\" holds a character not allowed in a DNS name", shown()));
    }
    start = dot + 1;
  }
  return {};
}

}  // namespace qel::dns
