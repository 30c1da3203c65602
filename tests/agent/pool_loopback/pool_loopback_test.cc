// PoolLoopback with a recording `ip` in place of the node's: the commands, their order, the
// record at each of them, and what is held afterwards.
#include "agent/pool_loopback/pool_loopback.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rt/fs.h"
#include "rt/socket_address.h"
#include "tests/agent/pool_loopback/ip_double.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::pool_loopback {
namespace {

namespace fs = std::filesystem;
using testing::IpLog;
using Lines = std::vector<std::string>;

constexpr const char* kNic = "52:54:00:aa:bb:01";
constexpr const char* kGateway = "52:54:00:12:34:56";
// eth1 and eth9 both carry kNic, eth1 in upper case. The tests expect eth1, so the match must
// ignore case and settle on the earlier interface, which is also the one flagged UP.
constexpr const char* kLinks =
    R"([{"ifindex":1,"ifname":"lo","address":"00:00:00:00:00:00"},)"
    R"({"ifindex":2,"ifname":"eth1","flags":["UP"],"address":"52:54:00:AA:BB:01"},)"
    R"({"ifindex":3,"ifname":"eth9","address":"52:54:00:aa:bb:01"}])";

// The defaults give an address that can be served with reply routing; tests blank or spoil one MAC
// to leave that path. The address text must parse, as the result is dereferenced unchecked.
PoolAddress pa(std::string address, std::string gateway = kGateway, std::string nic = kNic) {
  return {.pool = "web", .nic_mac = std::move(nic), .gateway_mac = std::move(gateway),
          .address = *rt::parse_ip_address(address)};
}

// The gateway MAC goes with the table: an entry without a table has none, even when the pushed
// address named one, as with IPv4.
Installed held_entry(std::string address, std::optional<std::uint32_t> table) {
  return {.pool = "web", .address = *rt::parse_ip_address(address), .dev = "eth1", .table = table,
          .gateway_mac = table ? std::optional<std::string>(kGateway) : std::nullopt};
}

// The members build on each other in this order: the record path needs the directory, the log
// needs the path, and the pool needs both path and log. Destruction runs backwards, so the pool
// goes before its directory.
struct Node {
  test::TempDir dir;
  fs::path record = dir / "pool-loopbacks.json";
  std::shared_ptr<IpLog> ip = std::make_shared<IpLog>(record);
  // The pool owns the runner, but the log is shared, so a test can script answers and read calls
  // while the pool is in use.
  PoolLoopback pool{record, std::make_unique<testing::IpDouble>(ip)};

  Node() { ip->links(kLinks); }
  std::string record_text() const { return rt::read_file(record).value_or(""); }
};

// The rule comes last, so replies are not sent to table 3200 before its default route exists. The
// permanent neighbour spares resolving the computed gateway address, and "onlink" has the kernel
// accept that gateway without a matching route.
const Lines kHoldV6 = {
    "ip -6 addr replace 2001:db8::5/128 dev lo",
    "ip -6 neigh replace fe80::5054:ff:fe12:3456 lladdr 52:54:00:12:34:56 dev eth1 nud permanent",
    "ip -6 route replace default via fe80::5054:ff:fe12:3456 dev eth1 onlink table 3200",
    "ip -6 rule add pref 3200 from 2001:db8::5 lookup 3200",
};
// The rule goes first, so no lookup meets a table that is being emptied. The neighbour goes last,
// and is kept when another wanted address uses the same gateway.
const Lines kReleaseV6 = {
    "ip -6 rule del pref 3200",
    "ip -6 route flush table 3200",
    "ip -6 addr del 2001:db8::5/128 dev lo",
    "ip -6 neigh del fe80::5054:ff:fe12:3456 dev eth1",
};
// Compared as text, so the key order and the lack of spaces matter.
constexpr const char* kRecordV6 =
    R"([{"pool":"web","address":"2001:db8::5","dev":"eth1","table":3200,"gateway_mac":"52:54:00:12:34:56"}])";

TEST(PoolLoopback, HoldsAndReleasesAnIpv6AddressWithReplyRouting) {
  Node node;
  test::LogRecorder logs("qel_agent=info");
  node.pool.realize({pa("2001:db8::5")});
  // Two listings come before any change: the interfaces, to find the device by its MAC, and the
  // rules, to find strays and rules already in place.
  Lines expected = {"ip -j link show", "ip -6 -j rule show"};
  expected.insert(expected.end(), kHoldV6.begin(), kHoldV6.end());
  EXPECT_EQ(node.ip->calls(), expected);
  // The record names the address before the first command that changes the node.
  EXPECT_EQ(node.ip->records()[0], "");
  // Call 1 is the rule listing. The record is thus written between the two listings, and a run cut
  // short during the hold leaves an entry to undo.
  EXPECT_EQ(node.ip->records()[1], kRecordV6);
  EXPECT_EQ(node.record_text(), kRecordV6);
  // Owner read and write, nothing for group or others.
  EXPECT_EQ(fs::status(node.record).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(logs.take(), Lines{"info qel_agent::pool_loopback holding pool address, replies "
                               "routed through the segment gateway pool=web address=2001:db8::5 "
                               "dev=eth1 table=3200"});
  node.ip->take();
  node.pool.release_all();
  // The double lists no rules here, yet the rule at 3200 is deleted all the same: the held entry
  // decides what is released, not the listing.
  expected = {"ip -6 -j rule show"};
  expected.insert(expected.end(), kReleaseV6.begin(), kReleaseV6.end());
  EXPECT_EQ(node.ip->calls(), expected);
  // Holding nothing means having no record file, not a file with an empty list.
  EXPECT_FALSE(fs::exists(node.record));
  EXPECT_TRUE(node.pool.held().empty());
  EXPECT_EQ(logs.take(), Lines{"info qel_agent::pool_loopback pool address released pool=web "
                               "address=2001:db8::5"});
}

TEST(PoolLoopback, AnIpv4AddressOnlyGoesOntoTheLoopback) {
  Node node;
  node.pool.realize({pa("192.0.2.10")});
  // pa() supplies a gateway MAC, but IPv4 has no reply routing here: no table, no neighbour and
  // not even a rule listing.
  EXPECT_EQ(node.ip->take(), (Lines{"ip -j link show", "ip addr replace 192.0.2.10/32 dev lo"}));
  EXPECT_EQ(node.record_text(),
            R"([{"pool":"web","address":"192.0.2.10","dev":"eth1","table":null,"gateway_mac":null}])");
  node.pool.release_all();
  EXPECT_EQ(node.ip->take(), Lines{"ip addr del 192.0.2.10/32 dev lo"});
  EXPECT_FALSE(fs::exists(node.record));
}

TEST(PoolLoopback, TablesGoToIpv6AddressesWithAGatewayInAddressOrder) {
  Node node;
  // 2001:db8::5 comes before 2001:db8::6 but has no gateway MAC, so it takes no table and 3200
  // goes to 2001:db8::6.
  node.pool.realize({pa("192.0.2.10"), pa("2001:db8::5", ""), pa("2001:db8::6"),
                     pa("2001:db8::7")});
  std::vector<Installed> expected = {held_entry("192.0.2.10", std::nullopt),
                                     held_entry("2001:db8::5", std::nullopt),
                                     held_entry("2001:db8::6", 3200), held_entry("2001:db8::7", 3201)};
  EXPECT_EQ(node.pool.held(), expected);
  EXPECT_TRUE(node.pool.last_realized().has_value());
}

TEST(PoolLoopback, ServesNoMoreThanTheBand) {
  Node node;
  test::LogRecorder logs("qel_agent=info");
  std::vector<PoolAddress> nine;
  // Without gateway MACs none of the nine needs a table, so the limit of eight counts addresses,
  // not tables in use.
  for (int i = 1; i <= 9; ++i) nine.push_back(pa("2001:db8::" + std::to_string(i), ""));
  node.pool.realize(nine);
  ASSERT_EQ(node.pool.held().size(), 8u);
  EXPECT_EQ(node.pool.held().back().address.to_string(), "2001:db8::8");
  auto error = logs.find(
      "more pool addresses pushed than a node's reserved band holds; serving the first of them");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->fields["pushed"], "9");
  EXPECT_EQ(error->fields["held"], "8");
  // Leaving out the ninth address makes the result incomplete, so there is no last realized list.
  EXPECT_FALSE(node.pool.last_realized().has_value());
  node.ip->take();
  node.pool.realize(nine);  // not complete before: realized again
  // The interfaces are listed again, but the eight held entries already match and are not touched.
  EXPECT_EQ(node.ip->take(), Lines{"ip -j link show"});
}

// An address whose table moves (an address before it left) is released in its old form and
// held in its new one; the gateway neighbour both share stays.
TEST(PoolLoopback, AShiftedTableIsReleasedAndHeldAgain) {
  Node node;
  node.pool.realize({pa("2001:db8::5"), pa("2001:db8::6")});
  node.ip->take();
  node.pool.realize({pa("2001:db8::6")});
  // Both old forms are released before the new one is held, since 2001:db8::6 needs the table that
  // 2001:db8::5 had. There is no "neigh del", because the new entry still uses that gateway.
  EXPECT_EQ(node.ip->calls(),
            (Lines{
                "ip -j link show",
                "ip -6 -j rule show",
                "ip -6 rule del pref 3200",
                "ip -6 route flush table 3200",
                "ip -6 addr del 2001:db8::5/128 dev lo",
                "ip -6 rule del pref 3201",
                "ip -6 route flush table 3201",
                "ip -6 addr del 2001:db8::6/128 dev lo",
                "ip -6 addr replace 2001:db8::6/128 dev lo",
                "ip -6 neigh replace fe80::5054:ff:fe12:3456 lladdr 52:54:00:12:34:56 dev eth1 "
                "nud permanent",
                "ip -6 route replace default via fe80::5054:ff:fe12:3456 dev eth1 onlink table 3200",
                "ip -6 rule add pref 3200 from 2001:db8::6 lookup 3200",
            }));
  // While the change runs, the record holds the old and the new entries together, with 2001:db8::6
  // listed under both 3201 and 3200. Whichever step a run stops at, what it set up is on record.
  const std::string both =
      R"([{"pool":"web","address":"2001:db8::5","dev":"eth1","table":3200,"gateway_mac":"52:54:00:12:34:56"},)"
      R"({"pool":"web","address":"2001:db8::6","dev":"eth1","table":3201,"gateway_mac":"52:54:00:12:34:56"},)"
      R"({"pool":"web","address":"2001:db8::6","dev":"eth1","table":3200,"gateway_mac":"52:54:00:12:34:56"}])";
  EXPECT_EQ(node.ip->records()[1], both);
  // Once the change is done, the record shrinks to what is held.
  EXPECT_EQ(node.record_text(),
            R"([{"pool":"web","address":"2001:db8::6","dev":"eth1","table":3200,"gateway_mac":"52:54:00:12:34:56"}])");
  EXPECT_EQ(node.pool.held(), std::vector<Installed>{held_entry("2001:db8::6", 3200)});
}

// Band rules nobody accounts for are dropped (their band table flushed, no other table);
// rules outside the band and an existing reply rule stay.
TEST(PoolLoopback, SweepsStrayBandRules) {
  Node node;
  test::LogRecorder logs("qel_agent=warn");
  // Priorities 0 and 3300 lie outside the band, 3200 is the reply rule of the pushed address, 3203
  // and 3205 are strays, and 3206 names no table.
  node.ip->rules(R"([{"priority":0,"src":"all","table":"local"},)"
                 R"({"priority":3200,"src":"2001:db8::5","table":"3200"},)"
                 R"({"priority":3203,"src":"2001:db8::9","table":"3203"},)"
                 R"({"priority":3205,"src":"all","table":"main"},)"
                 R"({"priority":3206},)"
                 R"({"priority":3300,"src":"2001:db8::5","table":"3300"}])");
  node.pool.realize({pa("2001:db8::5")});
  // The rule at 3205 goes but its table is not flushed, as that would wipe the node's main routes.
  // The rule at 3206 is left alone. kHoldV6[3] is missing because the reply rule is already listed
  // and must not be added twice.
  EXPECT_EQ(node.ip->calls(),
            (Lines{
                "ip -j link show",
                "ip -6 -j rule show",
                "ip -6 rule del pref 3203",
                "ip -6 route flush table 3203",
                "ip -6 rule del pref 3205",
                kHoldV6[0],
                kHoldV6[1],
                kHoldV6[2],
            }));
  EXPECT_EQ(logs.take(),
            (Lines{"warn qel_agent::pool_loopback dropping a pool-address rule no snapshot "
                   "accounts for pref=3203 table=3203",
                   "warn qel_agent::pool_loopback dropping a pool-address rule no snapshot "
                   "accounts for pref=3205 table=main"}));
}

TEST(PoolLoopback, UnlistableInterfacesChangeNothing) {
  // The listing can fail, be unreadable through a repeated key, or have an interface without a
  // name. The last two share one message.
  const struct {
    const char* name;
    CapturedCommand listing;
    const char* event;
  } cases[] = {
      {"fails", {.stdout_text = "", .output = "Cannot open netlink socket", .success = false},
       "could not list the node's interfaces"},
      {"unreadable", {.stdout_text = R"([{"ifname":"lo","ifname":"lo"}])", .output = "", .success = true},
       "could not read the node's interfaces"},
      {"no name", {.stdout_text = R"([{"address":"52:54:00:aa:bb:01"}])", .output = "", .success = true},
       "could not read the node's interfaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    // Something is held first, so the test can show that a bad listing does not release it.
    node.pool.realize({pa("192.0.2.10")});
    node.ip->take();
    test::LogRecorder logs("qel_agent=info");
    // Returning nullopt leaves the other commands to the double's default answers.
    node.ip->script([&](const std::string& line) -> std::optional<CapturedCommand> {
      if (line == "ip -j link show") return c.listing;
      return std::nullopt;
    });
    node.pool.realize({pa("192.0.2.11")});
    EXPECT_EQ(node.ip->take(), Lines{"ip -j link show"});
    EXPECT_EQ(logs.messages(), Lines{c.event});
    EXPECT_EQ(node.pool.held(), std::vector<Installed>{held_entry("192.0.2.10", std::nullopt)});
    // The earlier complete run no longer counts, so the next realize does not take its list as
    // already done.
    EXPECT_FALSE(node.pool.last_realized().has_value());
  }
}

// A special-purpose address never reaches `ip`: releasing ::1 would take the node's own.
TEST(PoolLoopback, SpecialPurposeAddressesAreSkipped) {
  for (const char* address : {"0.0.0.0", "127.0.0.5", "169.254.1.1", "224.0.0.1", "::", "::1",
                              "fe80::1", "ff02::1"}) {
    SCOPED_TRACE(address);
    Node node;
    test::LogRecorder logs("qel_agent=info");
    node.pool.realize({pa(address)});
    EXPECT_EQ(logs.messages(), Lines{"special-purpose pool address; skipping it"});
    EXPECT_EQ(node.ip->calls(), Lines{"ip -j link show"});
    EXPECT_TRUE(node.pool.held().empty());
    // A skipped address leaves the run incomplete, as a failed one does.
    EXPECT_FALSE(node.pool.last_realized().has_value());
  }
}

TEST(PoolLoopback, EntriesThatCannotBeServedTakeNoTable) {
  Node node;
  test::LogRecorder logs("qel_agent=warn");
  // In turn: an unknown NIC MAC, a gateway MAC of three parts, an unknown NIC MAC again, and one
  // good entry.
  node.pool.realize({pa("192.0.2.10", "", "52:54:00:ff:ff:ff"), pa("2001:db8::4", "52:54:00"),
                     pa("2001:db8::5", kGateway, "52:54:00:ff:ff:ff"), pa("2001:db8::6")});
  EXPECT_EQ(logs.messages(),
            (Lines{"no interface carries the node's overlay NIC MAC; skipping this pool address",
                   "unreadable segment gateway MAC; skipping this pool address",
                   "no interface carries the node's overlay NIC MAC; skipping this pool address"}));
  // Had the two refused IPv6 addresses used up tables, 2001:db8::6 would have got 3202 instead of
  // 3200.
  EXPECT_EQ(node.pool.held(), std::vector<Installed>{held_entry("2001:db8::6", 3200)});
  EXPECT_FALSE(node.pool.last_realized().has_value());
}

TEST(PoolLoopback, ARepeatRunsNothingAndAFailedHoldIsRetried) {
  Node node;
  test::LogRecorder logs("qel_agent=info");
  const std::vector<PoolAddress> wanted = {pa("192.0.2.10"), pa("2001:db8::5")};
  // Fails the IPv4 hold alone. The result does not set success, and the pool takes that as a
  // failure.
  node.ip->script([](const std::string& line) -> std::optional<CapturedCommand> {
    if (line.starts_with("ip addr replace 192.0.2.10"))
      return CapturedCommand{.output = "RTNETLINK answers: busy"};
    return std::nullopt;
  });
  node.pool.realize(wanted);
  EXPECT_EQ(node.ip->calls()[2], "ip addr replace 192.0.2.10/32 dev lo");
  // A failed hold is followed by the release of the same address, so nothing half done stays
  // behind.
  EXPECT_EQ(node.ip->calls()[3], "ip addr del 192.0.2.10/32 dev lo");
  EXPECT_EQ(logs.count("could not hold the pool address on the loopback"), 1u);
  // One failed address does not stop the next from being held.
  EXPECT_EQ(node.pool.held(), std::vector<Installed>{held_entry("2001:db8::5", 3200)});
  EXPECT_FALSE(node.pool.last_realized().has_value());

  // An empty script puts the double back to its default answers.
  node.ip->script({});
  node.ip->take();
  node.pool.realize(wanted);
  // The retry covers what is missing: 2001:db8::5 is already held and gets no commands.
  EXPECT_EQ(node.ip->take(), (Lines{"ip -j link show", "ip -6 -j rule show",
                                    "ip addr replace 192.0.2.10/32 dev lo"}));
  EXPECT_TRUE(node.pool.last_realized().has_value());
  node.pool.realize(wanted);
  // The same list after a complete run is answered from memory, without even listing the
  // interfaces.
  EXPECT_EQ(node.ip->take(), Lines{});
}

TEST(PoolLoopback, AFailedReplyRouteReleasesTheAddress) {
  Node node;
  test::LogRecorder logs("qel_agent=error");
  node.ip->script([](const std::string& line) -> std::optional<CapturedCommand> {
    if (line.starts_with("ip -6 route replace"))
      return CapturedCommand{.output = "Nexthop has invalid gateway"};
    return std::nullopt;
  });
  node.pool.realize({pa("2001:db8::5")});
  // The route is the third step, so the rule was never added. The release still runs its four
  // commands, the rule's included, rather than tracking how far the hold got.
  EXPECT_EQ(node.ip->calls(), (Lines{"ip -j link show", "ip -6 -j rule show", kHoldV6[0], kHoldV6[1],
                                     kHoldV6[2], kReleaseV6[0], kReleaseV6[1], kReleaseV6[2],
                                     kReleaseV6[3]}));
  // The log names the computed link-local gateway, not the MAC it was pushed as.
  EXPECT_EQ(logs.take(), Lines{"error qel_agent::pool_loopback could not route replies from the pool "
                               "address through the segment gateway pool=web address=2001:db8::5 "
                               "dev=eth1 gateway=fe80::5054:ff:fe12:3456"});
  EXPECT_TRUE(node.pool.held().empty());
  EXPECT_FALSE(fs::exists(node.record));
}

TEST(PoolLoopback, GatewayLinkLocalAddresses) {
  // 52:54:00:12:34:56 becomes 5054:00ff:fe12:3456 after flipping bit 0x02 of the first byte and
  // inserting ff:fe. Parts are read as hex numbers up to ff, so "+2", "0FF" and "a" pass. A wrong
  // number of parts, 100, an empty part, a bare sign, a minus and a 0x prefix are refused.
  const struct {
    const char* mac;
    const char* gateway;  // nullptr: not a MAC
  } cases[] = {
      {"52:54:00:12:34:56", "fe80::5054:ff:fe12:3456"},
      {"00:00:00:00:00:00", "fe80::200:ff:fe00:0"},
      {"+2:0FF:a:B:c:d", "fe80::ff:aff:fe0b:c0d"},
      {"52:54:00:12:34", nullptr},
      {"52:54:00:12:34:56:78", nullptr},
      {"52:54:00:12:34:100", nullptr},
      {"52:54:00:12:34:", nullptr},
      {"52:54:00:12:34:+", nullptr},
      {"52:54:00:12:34:-1", nullptr},
      {"52:54:00:12:34:0x1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    auto g = gateway_link_local(c.mac);
    if (c.gateway == nullptr) {
      EXPECT_FALSE(g.has_value());
    } else {
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->to_string(), c.gateway);
    }
  }
}

TEST(PoolLoopback, RulesOfTheBand) {
  // parse_rules reads the listing as it is; band_rule then picks out the band's rules and
  // interprets them.
  auto rules = parse_rules(
      R"([{"priority":3200,"src":"2001:db8::5","table":"3200"},)"
      R"({"priority":3201,"src":"2001:db8::","srclen":64,"table":"3201"},)"
      R"({"priority":3202,"src":"2001:db8::7","srclen":128,"table":"3202"},)"
      R"({"priority":3205,"src":"all","table":"main"},)"
      R"({"priority":3207,"src":"2001:db8::5"},)"
      R"({"priority":3199,"table":"3199"},{"priority":3208,"table":"3208"},{"table":"3200"}])");
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  std::vector<std::string> band;
  for (const auto& raw : *rules) {
    if (auto r = band_rule(raw))
      band.push_back(std::to_string(r->priority) + " " + r->table + " " +
                     (r->src ? r->src->to_string() : "-"));
  }
  // The /64 at 3201 stays a band rule but has no source, as it does not name one address; a length
  // of 128 does. The rule without a table, the one without a priority, and 3199 and 3208 just
  // outside the band give nothing.
  EXPECT_EQ(band, (Lines{"3200 3200 2001:db8::5", "3201 3201 -", "3202 3202 2001:db8::7",
                         "3205 main -"}));
  // A repeated key makes the whole listing unreadable instead of letting one of the values win.
  EXPECT_FALSE(parse_rules(R"([{"priority":3200,"priority":3201}])").has_value());
}

TEST(PoolLoopback, UndoesTheRecordOfAnEarlierRun) {
  Node node;
  test::LogRecorder logs("qel_agent=info");
  // The table is 3201, where a new run would start at 3200, so the undo has to follow the record
  // and not assign tables afresh.
  const std::string left =
      R"([{"pool":"web","address":"2001:db8::5","dev":"eth1","table":3201,"gateway_mac":"52:54:00:12:34:56"}])";
  {
    std::ofstream(node.record) << left;
  }
  node.ip->rules(R"([{"priority":3201,"src":"2001:db8::5","table":"3201"},)"
                 R"({"priority":3204,"src":"2001:db8::8","table":"3204"}])");
  node.pool.undo_previous_run();
  // Recorded entries are released first, then strays are swept. The rule at 3201 is deleted once,
  // since the record accounts for it, and the one at 3204 counts as a stray.
  EXPECT_EQ(node.ip->calls(), (Lines{
                                  "ip -6 -j rule show",
                                  "ip -6 rule del pref 3201",
                                  "ip -6 route flush table 3201",
                                  "ip -6 addr del 2001:db8::5/128 dev lo",
                                  "ip -6 neigh del fe80::5054:ff:fe12:3456 dev eth1",
                                  "ip -6 rule del pref 3204",
                                  "ip -6 route flush table 3204",
                              }));
  // At the first command the record is still whole, so an undo that is cut short can be run again.
  EXPECT_EQ(node.ip->records()[0], left);
  EXPECT_EQ(logs.messages(), (Lines{"undoing pool addresses left by a previous run",
                                    "pool address released",
                                    "dropping a pool-address rule no snapshot accounts for"}));
  EXPECT_EQ(logs.find("undoing pool addresses left by a previous run")->fields["addresses"], "1");
  EXPECT_FALSE(fs::exists(node.record));
  EXPECT_TRUE(node.pool.held().empty());
}

TEST(PoolLoopback, UndoSkipsOnlyTheEntriesItWouldNotHold) {
  Node node;
  test::LogRecorder logs("qel_agent=info");
  {
    // The good entry sits between one with the node's own address and one with a table outside the
    // band.
    std::ofstream(node.record)
        << R"([{"pool":"web","address":"::1","dev":"lo","table":null,"gateway_mac":null},)"
           R"({"pool":"web","address":"2001:db8::5","dev":"eth1","table":3200,"gateway_mac":"52:54:00:12:34:56"},)"
           R"({"pool":"web","address":"2001:db8::7","dev":"eth1","table":254,"gateway_mac":null}])";
  }
  node.ip->rules(R"([{"priority":3200,"src":"2001:db8::5","table":"3200"}])");
  node.pool.undo_previous_run();
  Lines expected = {"ip -6 -j rule show"};
  expected.insert(expected.end(), kReleaseV6.begin(), kReleaseV6.end());
  EXPECT_EQ(node.ip->calls(), expected);
  // The refused entries are out of the record before the first command, so a repeated undo would
  // not meet them again.
  EXPECT_EQ(node.ip->records()[0], kRecordV6);
  EXPECT_EQ(logs.messages(), (Lines{"pool address record entry the agent would not hold; skipping it",
                                    "pool address record entry the agent would not hold; skipping it",
                                    "undoing pool addresses left by a previous run",
                                    "pool address released"}));
  // The two skips are logged in record order, each with its own reason: the address for the first,
  // the table for the second.
  EXPECT_EQ(logs.events()[0].fields["error"], "special-purpose address ::1");
  EXPECT_EQ(logs.events()[1].fields["error"], "table 254 is outside 3200 to 3207");
  EXPECT_EQ(logs.find("undoing pool addresses left by a previous run")->fields["addresses"], "1");
  EXPECT_FALSE(fs::exists(node.record));
}

TEST(PoolLoopback, RecordsThatUndoNothing) {
  const std::string unreadable = "unreadable pool address record; ignoring it";
  const std::string skipped = "pool address record entry the agent would not hold; skipping it";
  // A missing field or an address that does not parse discards the whole record, even when another
  // entry is good, as in "no dev". Entries that parse but name a loopback address or table 3208
  // are skipped one by one.
  const struct {
    const char* name;
    std::optional<std::string> record;  // none: no file
    Lines messages;
  } cases[] = {
      {"no record", std::nullopt, {}},
      {"empty", "[]", {}},
      {"not UTF-8", std::string("[\"\xff\"]"), {}},
      {"no dev", R"([{"pool":"web","address":"192.0.2.10"},{"pool":"web","address":"192.0.2.11","dev":"eth1"}])",
       {unreadable}},
      {"not an address", R"([{"pool":"web","address":"web","dev":"eth1"}])", {unreadable}},
      {"only entries it would not hold",
       R"([{"pool":"web","address":"127.0.0.1","dev":"lo"},)"
       R"({"pool":"web","address":"2001:db8::5","dev":"eth1","table":3208}])",
       {skipped, skipped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    // Recording from debug up means an empty message list shows that nothing was logged even at
    // that level.
    test::LogRecorder logs("qel_agent=debug");
    if (c.record) std::ofstream(node.record) << *c.record;
    node.pool.undo_previous_run();
    // With nothing to undo, the rules are not listed either, so these runs do not sweep strays.
    EXPECT_EQ(node.ip->calls(), Lines{});
    EXPECT_EQ(logs.messages(), c.messages);
    // For the record that is not UTF-8 the test leaves open whether the file stays. In the other
    // cases it must be gone, the unreadable ones included.
    if (c.name != std::string_view("not UTF-8")) {
      EXPECT_FALSE(fs::exists(node.record));
    }
  }
}

}  // namespace
}  // namespace qel::agent::pool_loopback
