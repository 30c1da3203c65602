/*
 * Keeps the list of pool addresses held on the node in a small JSON file, and judges which entries
 * may be released. Writing goes through encode_pool_record to an atomic file write, and reading
 * through a UTF-8 check and decode_pool_record, which ends in one of three outcomes. Decoding
 * checks only the form of an entry; release_fault has to be asked separately before an entry is
 * acted on.
 */
#include "agent/pool_loopback/pool_record.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "rt/fs.h"
#include "rt/json/parse.h"
#include "rt/os_error.h"
#include "rt/socket_address.h"
#include "rt/utf8.h"

namespace qel::agent::pool_loopback {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::address;

constexpr std::string_view kTarget = "qel_agent::pool_loopback";

bool read_address(json::Reader& r, address& out) {
  std::string text;
  // Looked at before reading, so that a number or null is reported as a wrong type and only a
  // string can fail as bad address syntax.
  if (r.peek() != json::Token::string) return r.fail_invalid_type("IP address");
  if (!r.read_string(text)) return false;
  auto parsed = rt::parse_ip_address(text);
  if (!parsed) return r.fail_consumed("invalid IP address syntax");
  out = *parsed;
  return true;
}

}  // namespace

constexpr auto json_record(json::Tag<Installed>) {
  return json::record<Installed>(
      "Installed", json::field("pool", &Installed::pool, {.required = true}),
      json::field("address", &Installed::address, {.required = true}, &read_address),
      json::field("dev", &Installed::dev, {.required = true}),
      json::field("table", &Installed::table),
      json::field("gateway_mac", &Installed::gateway_mac));
}

bool in_band(std::uint32_t table) {
  // The upper bound is exclusive: 3207 is in, 3208 is not.
  return table >= kFirstBandTable && table < kFirstBandTable + kBandSize;
}

bool is_special_purpose(const address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 127 || (b[0] == 169 && b[1] == 254);
  }
  return a.to_v6().is_link_local();
}

std::optional<std::string> release_fault(const Installed& entry) {
  if (is_special_purpose(entry.address))
    return "special-purpose address " + entry.address.to_string();
  // Releasing an entry flushes its table, so 254 here would empty the main routing table. An entry
  // without a table passes.
  if (entry.table && !in_band(*entry.table))
    return "table " + std::to_string(*entry.table) + " is outside 3200 to 3207";
  return std::nullopt;
}

std::string encode_pool_record(const std::vector<Installed>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["pool"] = e.pool;
    item["address"] = e.address.to_string();
    item["dev"] = e.dev;
    item["table"] = e.table ? nlohmann::ordered_json(*e.table) : nlohmann::ordered_json();
    item["gateway_mac"] =
        e.gateway_mac ? nlohmann::ordered_json(*e.gateway_mac) : nlohmann::ordered_json();
    out.push_back(std::move(item));
  }
  // By default dump throws on malformed UTF-8. Replacing the bad bytes keeps the write going, and
  // keeps the file valid for read_pool_record, which turns down text that is not UTF-8.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_pool_record(const fs::path& path, const std::vector<Installed>& entries) {
  auto written = rt::write_file_atomic(path, encode_pool_record(entries),
                                       fs::perms::owner_read | fs::perms::owner_write);
  // Only logged, so the caller carries on with its `ip` commands even when no record could be
  // written.
  if (!written)
    QEL_WARN(kTarget, "could not record the node's pool addresses",
             {"error", rt::os_error_text(written.error())});
}

void erase_pool_record(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    QEL_WARN(kTarget, "could not erase the pool address record",
             {"error", rt::os_error_text(ec)});
}

Result<std::vector<Installed>> decode_pool_record(std::string_view bytes) {
  return json::parse<std::vector<Installed>>(bytes);
}

RecordRead read_pool_record(const fs::path& path) {
  auto bytes = rt::read_file(path);
  // Both cases end as NoRecord, on which undo_previous_run returns and leaves the file alone; an
  // Unreadable one it removes.
  if (!bytes || !rt::is_valid_utf8(*bytes)) return NoRecord{};
  auto entries = decode_pool_record(*bytes);
  if (!entries) return Unreadable{entries.error().message()};
  return std::move(*entries);
}

}  // namespace qel::agent::pool_loopback
