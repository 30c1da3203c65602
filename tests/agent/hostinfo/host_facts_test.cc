/*
 * Checks how facts about the host become a JSON object, from the raw answers up to the finished
 * members. The conversion tests feed fixed answers through fake_sources, and the LinuxInventory
 * tests point the real queries at a temporary root holding copies of kernel files, so neither
 * depends on the hardware. The address tests in between work on the machine's own interfaces.
 * Tests that compare the whole object use a loopback server, for which no address is reported, as
 * that value would differ from host to host.
 */
#include "agent/hostinfo/host_facts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

using Answers = std::map<std::pair<std::string, std::string>, std::string>;

HostSources fake_sources(Answers answers, std::optional<std::string> host_name = std::nullopt) {
  // The map is moved into the closure, so the sources stay usable after the caller's map is gone.
  // A pair that is not in the map answers nullopt, like a query without a result.
  return HostSources{
      [answers = std::move(answers)](std::string_view cls, std::string_view property)
          -> std::optional<std::string> {
        auto it = answers.find({std::string(cls), std::string(property)});
        if (it == answers.end()) return std::nullopt;
        return it->second;
      },
      [host_name] { return host_name; }};
}

TEST(HostFacts, WritesEveryMemberInKeyOrder) {
  const Answers answers = {
      {{"bios", "serialnumber"}, "SN-1"},
      {{"computersystem", "model"}, "Box 9"},
      {{"cpu", "name"}, "Fast CPU"},
      {{"cpu", "numberoflogicalprocessors"}, "8"},
      {{"computersystem", "totalphysicalmemory"}, "17179869184"},
  };
  const auto facts = collect_host_facts("http://127.0.0.1:9", fake_sources(answers, "node-a"));
  // The JSON library keeps object keys sorted, so the order does not depend on the order of
  // collection. Memory is turned from bytes into MiB: 17179869184 / 1048576 = 16384. Architecture
  // and system come from the build and are filled in here, so the test holds on any target.
  EXPECT_EQ(facts.dump(),
            R"({"arch":")" + std::string(build_arch()) +
                R"(","cpu_cores":8,"cpu_model":"Fast CPU","hostname":"node-a","model":"Box 9",)"
                R"("os":")" + std::string(build_os()) +
                R"(","ram_size_mb":16384,"serial_number":"SN-1"})");
}

TEST(HostFacts, LeavesOutWhatCannotBeHad) {
  const struct {
    // An unusable name has to be dropped before the object is written out: by default the JSON
    // library's dump() throws on text that is not UTF-8.
    const char* name;
    std::optional<std::string> host_name;
  } cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"not UTF-8", "bad\xff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = collect_host_facts("http://127.0.0.1", fake_sources({}, c.host_name));
    EXPECT_EQ(facts.dump(), R"({"arch":")" + std::string(build_arch()) + R"(","os":")" +
                                std::string(build_os()) + R"("})");
  }
}

TEST(HostFacts, ConvertsCountsAndMemory) {
  // Surrounding white space and a leading plus are accepted; inner spaces, hex, a minus sign or a
  // lack of digits give no member. Cores must fit 32 bits, so 4294967295 passes and 4294967296
  // does not; memory bytes must fit 64 bits. The division to MiB rounds down: 1048575 bytes give
  // 0, which is still written as a member.
  const struct {
    std::string cores;
    std::string memory;
    std::optional<std::uint64_t> cpu_cores;
    std::optional<std::uint64_t> ram_size_mb;
  } cases[] = {
      {" 16 ", "17179869184", 16, 16384},
      {"+8", "1048575", 8, 0},
      {"\t4\r\n", "1048576", 4, 1},
      {"sixteen", "-1", std::nullopt, std::nullopt},
      {"+", "", std::nullopt, std::nullopt},
      {"4294967295", "18446744073709551615", 4294967295u, 17592186044415u},
      {"4294967296", "18446744073709551616", std::nullopt, std::nullopt},
      {"1 6", "0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores + " / " + c.memory);
    nlohmann::json facts = nlohmann::json::object();
    collect_inventory(facts, "http://127.0.0.1",
                      fake_sources({{{"cpu", "numberoflogicalprocessors"}, c.cores},
                                    {{"computersystem", "totalphysicalmemory"}, c.memory}}));
    // Keeps an absent member apart from one that is 0, which the memory row with 1048575 bytes
    // relies on.
    const auto member = [&](const char* name) -> std::optional<std::uint64_t> {
      if (!facts.contains(name)) return std::nullopt;
      return facts[name].get<std::uint64_t>();
    };
    EXPECT_EQ(member("cpu_cores"), c.cpu_cores);
    EXPECT_EQ(member("ram_size_mb"), c.ram_size_mb);
  }
}

// An empty answer is treated like no answer; the object gets no empty strings.
TEST(HostFacts, EmptyTextValuesGiveNoMember) {
  nlohmann::json facts = nlohmann::json::object();
  collect_inventory(facts, "http://127.0.0.1",
                    fake_sources({{{"bios", "serialnumber"}, ""}, {{"cpu", "name"}, ""}}));
  EXPECT_FALSE(facts.contains("serial_number"));
  EXPECT_FALSE(facts.contains("cpu_model"));
}

TEST(IpRule, TargetFromServerText) {
  const struct {
    const char* server;
    std::optional<IpTarget> target;
  } cases[] = {
      {"https://server:8443/", IpTarget{"server", 8443}},
      {"http://192.0.2.7", IpTarget{"192.0.2.7", 80}},
      {"https://server", IpTarget{"server", 443}},
      {"server.example", IpTarget{"server.example", 80}},
      {"ws://server:81", IpTarget{"ws://server", 81}},
      {"http://server:8080///", IpTarget{"server", 8080}},
      {"http://server:80/api", IpTarget{"server:80/api", 80}},
      {"http://[::1]", IpTarget{"[::1]", 80}},
      {"https://[2001:db8::1]:8443", IpTarget{"[2001:db8::1]", 8443}},
      {"http://server:0", IpTarget{"server", 0}},
      {"http://server:65535", IpTarget{"server", 65535}},
      {"http://server:", std::nullopt},
      {"http://server:99999", std::nullopt},
      {"http://server:65536", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(ip_target(c.server), c.target);
  }
}

TEST(IpRule, NoAddressTowardsLoopbackOrIpv6) {
  EXPECT_EQ(local_ipv4_towards({"127.0.0.1", 80}), std::nullopt);
  EXPECT_EQ(local_ipv4_towards({"127.9.9.9", 443}), std::nullopt);
  EXPECT_EQ(local_ipv4_towards({"[::1]", 80}), std::nullopt);
  EXPECT_EQ(local_ipv4_towards({"::1", 80}), std::nullopt);
  const auto facts = collect_host_facts("https://127.0.0.1:8443/", fake_sources({}));
  EXPECT_FALSE(facts.contains("ip"));
}

// An IPv4 address of this machine's own interfaces other than the loopback: a socket
// connected towards it takes it as its local address, without any traffic.
std::optional<std::string> own_non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // The loop stops at the first match instead of returning from inside, so the list is freed on
  // that path too.
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    // The address is in network byte order; after the conversion the top byte is the first octet,
    // and 127 marks the loopback.
    if ((ntohl(in.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(IpRule, TheLocalAddressTowardsTheServerIsTheFact) {
  const auto own = own_non_loopback_ipv4();
  // A machine or container with only the loopback has nothing to compare with, so the test is
  // skipped there instead of failing.
  if (!own) GTEST_SKIP() << "no IPv4 address besides the loopback";
  EXPECT_EQ(local_ipv4_towards({*own, 9}), *own);
  const auto facts = collect_host_facts("https://" + *own + ":8443/", fake_sources({}));
  // The default "" turns a missing member into a failed comparison instead of an exception.
  EXPECT_EQ(facts.value("ip", ""), *own);
}

// The management queries answered from a fixture of the kernel's tables.
class LinuxInventory : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& content) {
    const auto path = root_ / relative;
    // Creates the directories on the way, so a test writes just the files it needs; those it
    // leaves out are missing for the query too.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::optional<std::string> query(std::string_view cls, std::string_view property) {
    // The temporary root takes the place of "/", so the sys and proc paths are looked up below it.
    return run_wmic(cls, property, root_.path());
  }
  test::TempDir root_;
};

TEST_F(LinuxInventory, AnswersFromDmiAndProc) {
  // The trailing space and the newline must not reach the answer, which is "ABC123".
  write("sys/class/dmi/id/product_serial", "ABC123 \n");
  write("sys/class/dmi/id/product_name", "Box 9\n");
  write("proc/meminfo", "MemTotal:       16384000 kB\nMemFree:  1 kB\n");
  std::string cpuinfo;
  // Two packages with eight processors each, numbered 0 to 15. A count of all entries would give
  // 16, not the 8 expected below.
  for (int package = 0; package < 2; ++package) {
    for (int i = 0; i < 8; ++i) {
      cpuinfo += "processor\t: " + std::to_string(package * 8 + i) +
                 "\nmodel name\t: Fast CPU @ 3GHz\nphysical id\t: " + std::to_string(package) +
                 "\n\n";
    }
  }
  write("proc/cpuinfo", cpuinfo);

  EXPECT_EQ(query("bios", "serialnumber"), "ABC123");
  EXPECT_EQ(query("computersystem", "model"), "Box 9");
  EXPECT_EQ(query("cpu", "name"), "Fast CPU @ 3GHz");
  EXPECT_EQ(query("cpu", "numberoflogicalprocessors"), "8");  // per package, never summed
  // Class and property match in any case. The file counts in kB and the answer is in bytes:
  // 16384000 * 1024 = 16777216000.
  EXPECT_EQ(query("ComputerSystem", "TotalPhysicalMemory"), "16777216000");
  EXPECT_EQ(query("os", "caption"), std::nullopt);
}

TEST_F(LinuxInventory, NothingWhereTheValueIsMissing) {
  // Nothing is left of this after trimming, so it counts as no serial number, just like a missing
  // file.
  write("sys/class/dmi/id/product_serial", " \n");
  write("proc/cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n\n");
  EXPECT_EQ(query("bios", "serialnumber"), std::nullopt);
  EXPECT_EQ(query("computersystem", "model"), std::nullopt);
  EXPECT_EQ(query("cpu", "name"), std::nullopt);
  // Without "physical id" lines the entries are counted together as one package, which gives 2;
  // the model name has no such fallback.
  EXPECT_EQ(query("cpu", "numberoflogicalprocessors"), "2");
  EXPECT_EQ(query("computersystem", "totalphysicalmemory"), std::nullopt);
}

}  // namespace
}  // namespace qel::agent
