/*
 * Checks the JSON text of a list of installed pool addresses in both directions, then
 * release_fault on single entries, then what the file functions do when the file system refuses.
 * Reading and judging are separate stages: decode_pool_record accepts an entry for ::1, and
 * release_fault is what refuses it. The last test works in a temporary directory and judges
 * failures by the logged warnings.
 */
#include "agent/pool_loopback/pool_record.h"

#include <gtest/gtest.h>

#include "rt/socket_address.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::pool_loopback {
namespace {

namespace fs = std::filesystem;

TEST(PoolLoopbackRecord, WrittenBytes) {
  // The first entry has a quote to escape and both optional fields empty. The second spells its
  // address in capitals with spare zero groups, so the expected 2001:db8::5 shows that the address
  // is written in its normal form, not as it was typed.
  const std::vector<Installed> entries = {
      {.pool = "w\"eb", .address = *rt::parse_ip_address("192.0.2.10"), .dev = "eth1",
       .table = std::nullopt, .gateway_mac = std::nullopt},
      {.pool = "web", .address = *rt::parse_ip_address("2001:DB8:0:0::5"), .dev = "eth1",
       .table = 3207, .gateway_mac = "52:54:00:12:34:56"},
  };
  EXPECT_EQ(encode_pool_record(entries),
            R"([{"pool":"w\"eb","address":"192.0.2.10","dev":"eth1","table":null,"gateway_mac":null},)"
            R"({"pool":"web","address":"2001:db8::5","dev":"eth1","table":3207,"gateway_mac":"52:54:00:12:34:56"}])");
  EXPECT_EQ(encode_pool_record({}), "[]");
  // The entries compare equal although the text spells the second address differently, because
  // both spellings parse to the same address.
  auto back = decode_pool_record(encode_pool_record(entries));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, entries);
}

// One bad entry fails the whole record: the case that lacks dev has a good first entry. Unknown
// fields are skipped, field order is free, and an entry may also be an array in the order pool,
// address, dev, table, gateway_mac.
TEST(PoolLoopbackRecord, Reader) {
  const struct {
    const char* bytes;
    const char* error;  // nullptr: readable
  } cases[] = {
      {R"([{"dev":"eth1","address":"192.0.2.10","pool":"web","extra":[1,{}]}])", nullptr},
      {" [ {\"pool\":\"web\",\"address\":\"192.0.2.10\",\"dev\":\"eth1\",\"table\":null,"
       "\"gateway_mac\":null} ] \n",
       nullptr},
      {R"([["web","2001:db8::5","eth1",3200,"52:54:00:12:34:56"]])", nullptr},
      {R"([{"pool":"web","address":"192.0.2.10","dev":"eth1"},{"pool":"web","address":"192.0.2.11"}])",
       "missing field `dev`"},
      {R"([{"pool":"web","address":"192.0.2.10","dev":"eth1","dev":"eth2"}])",
       "duplicate field `dev`"},
      {R"([{"pool":"web","address":"192.0.2.10/32","dev":"eth1"}])", "invalid IP address syntax"},
      {R"([{"pool":"web","address":"[2001:db8::5]","dev":"eth1"}])", "invalid IP address syntax"},
      {R"([{"pool":"web","address":10,"dev":"eth1"}])", "invalid type"},
      // Well formed: what an entry names is judged entry by entry (release_fault).
      {R"([{"pool":"web","address":"::1","dev":"eth1"}])", nullptr},
      {R"([{"pool":"web","address":"2001:db8::5","dev":"eth1","table":254}])", nullptr},
      {R"([{"pool":"web","address":"2001:db8::5","dev":"eth1","table":"3200"}])", "invalid type"},
      {R"([] x)", "trailing characters"},
      {R"({"pool":"web"})", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = decode_pool_record(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      // A substring is enough, so the message may carry more than the listed text.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  auto optional = decode_pool_record(R"([{"pool":"web","address":"2001:db8::5","dev":"eth1"}])");
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->front().table.has_value());
  EXPECT_FALSE(optional->front().gateway_mac.has_value());
}

// Both ends of the table range pass, while 3199 and 3208 fall just outside it. The fe80::1 case
// has a table within the range, so its fault can come only from the address.
TEST(PoolLoopbackRecord, EntriesTheAgentWouldNotRelease) {
  const struct {
    const char* address;
    std::optional<std::uint32_t> table;
    const char* fault;  // nullptr: released
  } cases[] = {
      {"2001:db8::5", 3200, nullptr},
      {"2001:db8::5", 3207, nullptr},
      {"192.0.2.10", std::nullopt, nullptr},
      {"2001:db8::5", 3208, "table 3208 is outside 3200 to 3207"},
      {"2001:db8::5", 254, "table 254 is outside 3200 to 3207"},
      {"2001:db8::5", 3199, "table 3199 is outside 3200 to 3207"},
      {"::1", std::nullopt, "special-purpose address ::1"},
      {"127.0.0.1", std::nullopt, "special-purpose address 127.0.0.1"},
      {"fe80::1", 3200, "special-purpose address fe80::1"},
      {"169.254.1.1", std::nullopt, "special-purpose address 169.254.1.1"},
      {"0.0.0.0", std::nullopt, "special-purpose address 0.0.0.0"},
      {"ff02::1", std::nullopt, "special-purpose address ff02::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Installed entry{.pool = "web", .address = *rt::parse_ip_address(c.address),
                          .dev = "eth1", .table = c.table, .gateway_mac = std::nullopt};
    const auto fault = release_fault(entry);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault.has_value()) << *fault;
    } else {
      // Comparing optionals turns a missing fault into a plain failure, with no dereference of an
      // empty value.
      EXPECT_EQ(fault, std::optional<std::string>(c.fault));
    }
  }
}

TEST(PoolLoopbackRecord, FileFailuresAreWarnings) {
  test::TempDir dir;
  test::LogRecorder logs("qel_agent=warn");
  write_pool_record(dir / "missing" / "pool-loopbacks.json", {});
  erase_pool_record(dir / "absent.json");
  // A directory that still holds something cannot be removed by a plain remove, so the erase below
  // fails.
  fs::create_directories(dir / "full" / "x");
  erase_pool_record(dir / "full");
  // Three calls give two messages, because erasing a file that is absent is silent.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "could not record the node's pool addresses",
                                 "could not erase the pool address record",
                             }));
  EXPECT_TRUE(std::holds_alternative<NoRecord>(read_pool_record(dir / "absent.json")));
}

}  // namespace
}  // namespace qel::agent::pool_loopback
