// The record "pool-loopbacks.json": what the pool-address realizer may hold on the node, so
// that a run that ended without releasing it can be undone by the next one.
//
//   [{"pool":"web","address":"2001:db8::5","dev":"eth1","table":3200,
//     "gateway_mac":"52:54:00:12:34:56"}]
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/result.h"

namespace qel::agent::pool_loopback {

// The node's reserved band: routing tables and rule preferences 3200 to 3207.
inline constexpr std::uint32_t kFirstBandTable = 3200;
inline constexpr std::uint32_t kBandSize = 8;
bool in_band(std::uint32_t table);

// One pool address held (or about to be held) on the loopback.
struct Installed {
  std::string pool;
  boost::asio::ip::address address;
  std::string dev;  // the interface carrying the node's overlay NIC MAC
  // Table and rule preference for replies, when they are routed through the gateway.
  std::optional<std::uint32_t> table;
  std::optional<std::string> gateway_mac;  // lower case

  friend bool operator==(const Installed&, const Installed&) = default;
};

// Addresses that never go onto the loopback: unspecified, loopback (127/8, ::1), multicast
// and link-local (169.254/16, fe80::/10). Releasing one would take a node's own address.
bool is_special_purpose(const boost::asio::ip::address& address);
// Why releasing a recorded entry would touch what the agent never holds (a special-purpose
// address, a table outside the band such as main's 254); none for an entry it may hold.
std::optional<std::string> release_fault(const Installed& entry);

// The compact file bytes: every key always written, null for an absent table or MAC.
std::string encode_pool_record(const std::vector<Installed>& entries);

// Writes the record in one piece (a crash never leaves part of it); failures are warnings.
void write_pool_record(const std::filesystem::path& path, const std::vector<Installed>& entries);
// Removes the record; an absent one is no failure, any other is a warning.
void erase_pool_record(const std::filesystem::path& path);

// What read_pool_record found.
struct NoRecord {};  // absent, or not readable as UTF-8 text
struct Unreadable {
  std::string error;
};
using RecordRead = std::variant<NoRecord, Unreadable, std::vector<Installed>>;

// Decodes the record's bytes: one array of objects (keys in any order, unknown ones ignored,
// `table` and `gateway_mac` optional or null) or five-element arrays. One malformed element
// spoils the whole record; what each entry names is checked by release_fault.
Result<std::vector<Installed>> decode_pool_record(std::string_view bytes);
RecordRead read_pool_record(const std::filesystem::path& path);

}  // namespace qel::agent::pool_loopback
