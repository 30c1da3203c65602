// PoolLoopback against the real `ip` in a private network namespace. CTest runs each case as
// "netns.<case>" under `unshare -n` (see run_in_netns); anywhere else, where the namespace has
// more than `lo`, the cases skip, so they never touch the host's network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "agent/pool_loopback/pool_loopback.h"
#include "agent/commands/command_capture.h"
#include "rt/fs.h"
#include "rt/socket_address.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::pool_loopback {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// SetUp gives this MAC to qelnic0 and pa() puts it into the pushed addresses, which is how the
// realizer finds the interface.
constexpr const char* kNic = "52:54:00:aa:bb:01";
// No device has this MAC. It shows up as the link-local gateway fe80::5054:ff:fe12:3456: the first
// byte 0x52 with bit 0x02 flipped is 0x50, and ff:fe goes between the two halves.
constexpr const char* kGateway = "52:54:00:12:34:56";

// A failed command or empty output reads as an empty array, so listing a table that holds nothing
// yields no lines in the helpers below. Other output must be JSON, or parse throws.
nlohmann::json ip_json(std::vector<std::string> args) {
  auto r = capture_command("ip", args);
  if (!r.success || r.stdout_text.empty()) return nlohmann::json::array();
  return nlohmann::json::parse(r.stdout_text);
}

// ASSERT_TRUE needs a void function and returns from this helper alone: the failure is recorded,
// but the calling test goes on to its next line.
void ip(std::vector<std::string> args) {
  auto r = capture_command("ip", args);
  ASSERT_TRUE(r.success) << args_text(args) << ": " << r.output;
}

bool only_loopback() {
  auto r = capture_command("ip", {"-j", "link", "show"});
  if (!r.success) return false;
  // With exceptions turned off, unreadable text gives a discarded value that is not an array, so
  // the case skips instead of throwing.
  auto links = nlohmann::json::parse(r.stdout_text, nullptr, false);
  return links.is_array() && links.size() == 1 && links[0].value("ifname", "") == "lo";
}

// "address/prefix" of every address on lo.
Lines loopback_addresses() {
  Lines out;
  for (const auto& link : ip_json({"-j", "addr", "show", "dev", "lo"}))
    for (const auto& a : link.value("addr_info", nlohmann::json::array()))
      out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
  std::ranges::sort(out);
  return out;
}

// "priority table src" of the IPv6 rules whose preference lies in 3200..3207.
Lines band_rules() {
  Lines out;
  for (const auto& r : ip_json({"-6", "-j", "rule", "show"})) {
    // A rule without a priority counts as 0, which lies below the band, so the next line drops it.
    const auto pref = r.value("priority", 0u);
    if (pref < 3200 || pref > 3207) continue;
    out.push_back(std::to_string(pref) + " " + r.value("table", "") + " " + r.value("src", ""));
  }
  return out;
}

// The routes of the band's tables, "table dst gateway".
Lines band_routes() {
  Lines out;
  // One listing per table, so the lines come grouped by table in rising order.
  for (int t = 3200; t <= 3207; ++t)
    for (const auto& r : ip_json({"-6", "-j", "route", "show", "table", std::to_string(t)}))
      out.push_back(std::to_string(t) + " " + r.value("dst", "") + " " + r.value("gateway", ""));
  return out;
}

Lines neighbours() {
  Lines out;
  // "nud permanent" keeps out neighbours the kernel learns by itself, leaving the entries that
  // were set on purpose.
  for (const auto& n : ip_json({"-6", "-j", "neigh", "show", "dev", "qelnic0", "nud", "permanent"}))
    out.push_back(n.value("dst", "") + " " + n.value("lladdr", ""));
  return out;
}

// The parse result is dereferenced unchecked, so pass literals that parse. An empty gateway stands
// for an address without a gateway MAC.
PoolAddress pa(std::string address, std::string gateway = kGateway) {
  return {.pool = "web", .nic_mac = kNic, .gateway_mac = std::move(gateway),
          .address = *rt::parse_ip_address(address)};
}

// What the kernel puts on lo once it is up, in the sorted order of loopback_addresses().
const Lines kBareLoopback = {"127.0.0.1/8", "::1/128"};

class PoolLoopbackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first command that changes anything: a skip in SetUp returns at once
    // and the test body does not run.
    if (!only_loopback())
      GTEST_SKIP() << "needs a private network namespace holding only lo: run it as a CTest "
                      "netns. entry";
    // A new namespace starts with lo down and without addresses; bringing it up adds the two in
    // kBareLoopback.
    ip({"link", "set", "lo", "up"});
    // A veth end has carrier only while its peer is up as well, hence both ends are brought up
    // below.
    auto veth = capture_command("ip", {"link", "add", "qelnic0", "address", kNic, "type", "veth",
                                       "peer", "name", "qelnic1"});
    if (!veth.success) GTEST_SKIP() << "no veth links in this namespace: " << veth.output;
    ip({"link", "set", "qelnic0", "up"});
    ip({"link", "set", "qelnic1", "up"});
    // A route in the main table that has to outlive each test; expect_clean looks for it.
    ip({"-6", "route", "add", "2001:db8:1::/64", "dev", "qelnic0"});
    // Two band rules that belong to no pool address, which the realizer has to sweep. The one at
    // 3205 points at main: flushing its table along with the rule would take the route added
    // above.
    ip({"-6", "rule", "add", "pref", "3203", "from", "2001:db8::99", "lookup", "3203"});
    ip({"-6", "rule", "add", "pref", "3205", "lookup", "main"});
  }

  // Each call gives a new realizer on the same record path, so a second one finds what the first
  // left on disk.
  PoolLoopback make() {
    return PoolLoopback(dir_ / "pool-loopbacks.json", std::make_unique<SystemCommandRunner>());
  }
  void expect_clean() {
    EXPECT_EQ(loopback_addresses(), kBareLoopback);
    EXPECT_EQ(band_rules(), Lines{});
    EXPECT_EQ(band_routes(), Lines{});
    EXPECT_EQ(neighbours(), Lines{});
    // Still one route in the main table, so no flush reached beyond the band's tables.
    EXPECT_EQ(ip_json({"-6", "-j", "route", "show", "2001:db8:1::/64"}).size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "pool-loopbacks.json"));
  }

  test::TempDir dir_;
};

TEST_F(PoolLoopbackNetns, RealizeShiftAndRelease) {
  auto pool = make();
  // Tables go out in address order: 2001:db8::5 gets 3200 and 2001:db8::6 gets 3201, while the
  // IPv4 address takes none.
  pool.realize({pa("192.0.2.10"), pa("2001:db8::5"), pa("2001:db8::6")});
  EXPECT_TRUE(pool.last_realized().has_value());
  EXPECT_EQ(loopback_addresses(),
            (Lines{"127.0.0.1/8", "192.0.2.10/32", "2001:db8::5/128", "2001:db8::6/128", "::1/128"}));
  EXPECT_EQ(band_rules(), (Lines{"3200 3200 2001:db8::5", "3201 3201 2001:db8::6"}));
  EXPECT_EQ(band_routes(), (Lines{"3200 default fe80::5054:ff:fe12:3456",
                                  "3201 default fe80::5054:ff:fe12:3456"}));
  // Both IPv6 addresses have the same gateway MAC, so they share one neighbour entry.
  EXPECT_EQ(neighbours(), Lines{"fe80::5054:ff:fe12:3456 52:54:00:12:34:56"});

  // With 2001:db8::5 gone, 2001:db8::6 becomes the first IPv6 address and moves from table 3201 to
  // 3200. The shared neighbour has to survive the release of the old form.
  pool.realize({pa("192.0.2.10"), pa("2001:db8::6")});
  EXPECT_TRUE(pool.last_realized().has_value());
  EXPECT_EQ(loopback_addresses(), (Lines{"127.0.0.1/8", "192.0.2.10/32", "2001:db8::6/128", "::1/128"}));
  EXPECT_EQ(band_rules(), Lines{"3200 3200 2001:db8::6"});
  EXPECT_EQ(band_routes(), Lines{"3200 default fe80::5054:ff:fe12:3456"});
  EXPECT_EQ(neighbours(), Lines{"fe80::5054:ff:fe12:3456 52:54:00:12:34:56"});

  pool.release_all();
  expect_clean();
}

TEST_F(PoolLoopbackNetns, UndoesWhatADroppedRealizerHeld) {
  {
    // This realizer goes out of scope without a call to release_all.
    auto pool = make();
    pool.realize({pa("192.0.2.10"), pa("2001:db8::5")});
    ASSERT_EQ(band_rules(), Lines{"3200 3200 2001:db8::5"});
  }
  // The new realizer has held nothing itself, so it must work from the record file and the node's
  // rules.
  auto next = make();
  next.undo_previous_run();
  expect_clean();
}

// A record entry naming the node's own loopback address or the main table is skipped; the
// others are still released.
TEST_F(PoolLoopbackNetns, UndoSkipsOnlyTheEntriesItWouldNotHold) {
  {
    auto pool = make();
    pool.realize({pa("192.0.2.10"), pa("2001:db8::5")});
    ASSERT_EQ(band_rules(), Lines{"3200 3200 2001:db8::5"});
  }
  // Put on lo by the test, not by a realizer. If it is still there after the undo, the forged
  // entry naming it was not acted on.
  ip({"-6", "addr", "add", "2001:db8::7/128", "dev", "lo"});
  const fs::path record = dir_ / "pool-loopbacks.json";
  auto entries = nlohmann::json::parse(rt::read_file(record).value_or("[]"));
  // One bad entry goes in front and one at the end, so the two real ones between them show that a
  // skip does not stop the loop.
  entries.insert(entries.begin(),
                 nlohmann::json::object({{"pool", "web"}, {"address", "::1"}, {"dev", "lo"}}));
  entries.push_back(nlohmann::json::object(
      {{"pool", "web"}, {"address", "2001:db8::7"}, {"dev", "qelnic0"}, {"table", 254}}));
  // The temporary stream closes at the end of this statement, so the record is on disk before the
  // undo reads it.
  std::ofstream(record) << entries.dump();

  auto next = make();
  next.undo_previous_run();
  EXPECT_EQ(loopback_addresses(), (Lines{"127.0.0.1/8", "2001:db8::7/128", "::1/128"}));
  ip({"-6", "addr", "del", "2001:db8::7/128", "dev", "lo"});
  expect_clean();
}

TEST_F(PoolLoopbackNetns, TheNodesOwnLoopbackAddressesAreNeverTaken) {
  auto pool = make();
  // The two refused addresses come first, and 2001:db8::5 must still be held after them.
  pool.realize({pa("127.0.0.1", ""), pa("::1", ""), pa("2001:db8::5")});
  EXPECT_EQ(loopback_addresses(), (Lines{"127.0.0.1/8", "2001:db8::5/128", "::1/128"}));
  pool.release_all();
  expect_clean();
}

}  // namespace
}  // namespace qel::agent::pool_loopback
