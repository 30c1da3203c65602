// What the node tells the server about the machine when it enrolls.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::agent {

// Where the facts come from; tests substitute their own.
struct HostSources {
  // One management query (class, property): the first non-empty value, or nothing.
  std::function<std::optional<std::string>(std::string_view, std::string_view)> wmic;
  // The machine's name as the system reports it, unchanged, or nothing.
  std::function<std::optional<std::string>()> host_name;
};

// The sources of this machine.
HostSources system_host_sources();

// The facts object: "os", "arch", then whatever else can be had ("hostname", the inventory
// members and "ip"). Blocking (child processes or file reads, a name lookup); never fails and
// logs nothing. `server` is the HTTP form of the server URL.
nlohmann::json collect_host_facts(std::string_view server);
nlohmann::json collect_host_facts(std::string_view server, const HostSources& sources);

// Adds "cpu_model", "cpu_cores", "ram_size_mb", "model", "serial_number" and "ip" to `facts`
// where a value results.
void collect_inventory(nlohmann::json& facts, std::string_view server, const HostSources& sources);

// One management query of this machine: classes "bios", "computersystem", "cpu" with the
// properties the inventory uses. Answers from `root` (the file-system root, "/" in
// production) where the platform has no management command.
std::optional<std::string> run_wmic(std::string_view cls, std::string_view property,
                                    const std::filesystem::path& root = "/");

// The platform and architecture this executable was built for.
std::string_view build_os();
std::string_view build_arch();

// A decimal count: blanks around it allowed, an optional "+", digits only, within range.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The host and port the "ip" fact aims at, taken from the server URL text; nothing when the
// port part is present but not a port number.
struct IpTarget {
  std::string host;  // as written, brackets of an IPv6 literal kept
  std::uint16_t port = 0;
  friend bool operator==(const IpTarget&, const IpTarget&) = default;
};
std::optional<IpTarget> ip_target(std::string_view server);

// The local IPv4 address a UDP socket connected towards the target would use (nothing is
// sent), in dotted-decimal form; nothing when any step fails, when the target's first
// address is IPv6, or when the address is a loopback one.
std::optional<std::string> local_ipv4_towards(const IpTarget& target);

}  // namespace qel::agent
