// Pool addresses on the loopback: each served address goes onto `lo`, and an IPv6 address
// that comes with a segment gateway MAC has its replies routed through that gateway (a
// permanent neighbour entry, a table of the node's reserved band with a default route, and a
// rule from the address to that table). What may be held is kept in "pool-loopbacks.json".
//
// PoolLoopback is the realizer's state. Its operations block (they run `ip` and write the
// record): the realizer task runs them one at a time on the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands/command_capture.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "agent/pool_loopback/pool_record.h"

namespace qel::agent::pool_loopback {

// One entry of `ip -j link show`.
struct RawLink {
  std::string ifname;
  std::optional<std::string> address;  // the link-layer address
};

// One entry of `ip -6 -j rule show`.
struct RawRule {
  std::optional<std::uint32_t> priority;
  std::optional<std::string> src;
  std::optional<std::uint8_t> srclen;
  std::optional<std::string> table;  // a name ("main") or a number
};

// A rule whose preference lies in the reserved band.
struct BandRule {
  std::string table;  // as `ip` printed it
  std::uint32_t priority = 0;
  std::optional<boost::asio::ip::address> src;  // a single-address source
};

struct PoolLoopbackHandle;

class PoolLoopback {
 public:
  PoolLoopback(std::filesystem::path record_path, std::unique_ptr<CommandRunner> runner);

  // Starts the realizer on `ex` with "pool-loopbacks.json" in `data_dir` and real `ip`
  // commands (unless `runner` is given): it undoes what an earlier run left, realizes every
  // value published on `addresses` and releases everything when stopped. No I/O itself.
  static PoolLoopbackHandle start(const boost::asio::any_io_executor& ex,
                                  const std::filesystem::path& data_dir,
                                  PoolAddressWatch::Receiver addresses,
                                  std::unique_ptr<CommandRunner> runner = nullptr);

  // Makes the node hold the addresses (at most the band's eight), releasing what is no
  // longer wanted. Nothing runs when the same list was last realized completely.
  void realize(const std::vector<PoolAddress>& addresses);
  // Holds exactly `desired`: releases the held entries not in it, drops band rules nothing
  // accounts for, holds the new ones. The record lists both before any command runs. False
  // when an entry could not be held.
  bool apply(const std::vector<Installed>& desired);
  // Releases everything held.
  void release_all();
  // Releases what the record of an earlier run lists, skipping (with a warning) each entry
  // that names what the agent never holds.
  void undo_previous_run();

  const std::vector<Installed>& held() const { return held_; }
  const std::optional<std::vector<PoolAddress>>& last_realized() const { return last_realized_; }

 private:
  std::filesystem::path record_path_;
  std::vector<Installed> held_;  // sorted by address
  std::optional<std::vector<PoolAddress>> last_realized_;
  std::unique_ptr<CommandRunner> runner_;
};

// Runs `ip` with the arguments ("-6" first when `v6`); a failure is logged at debug.
bool run_ip(CommandRunner& runner, bool v6, std::vector<std::string> args);
// Takes one entry off the node: its rule and table, its address, and its gateway neighbour
// unless an entry of `others` on the same interface uses the same gateway.
void release_pool_address(CommandRunner& runner, const Installed& entry,
                          const std::vector<Installed>& others);
// The gateway's modified EUI-64 link-local address for a MAC text of six hexadecimal bytes;
// none when the text is not one.
std::optional<boost::asio::ip::address_v6> gateway_link_local(std::string_view mac);
// The rule as a band rule, when its preference lies in the band and it names a table.
std::optional<BandRule> band_rule(const RawRule& rule);

Result<std::vector<RawLink>> parse_links(std::string_view json);
Result<std::vector<RawRule>> parse_rules(std::string_view json);

}  // namespace qel::agent::pool_loopback
