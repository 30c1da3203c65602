/*
 * Builds the JSON object that describes this machine: build target, host name, hardware inventory
 * and the local address used towards the server. The values come from HostSources, whose replies
 * are optional text; a value that is absent, empty or unparsable leaves its member out, so readers
 * must accept a partial object. The server URL serves only to find the address.
 */
#include "agent/hostinfo/host_facts.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "rt/url_scheme.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

// Accepts white space around the number and one leading plus sign, which from_chars itself
// refuses. " +8 " gives 8; "-1", "1.5" and "++8" give nothing, and so does 4294967296 when T is 32
// bits wide.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  text = rt::trim_unicode_whitespace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void add_text(nlohmann::json& facts, const char* member, std::optional<std::string> value) {
  if (value && !value->empty()) facts[member] = std::move(*value);
}

}  // namespace

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  return parse_decimal<std::uint32_t>(text);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  return parse_decimal<std::uint64_t>(text);
}

// Fixed when the agent is compiled: it names the build's target, not the processor found at run
// time.
std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
#error "unknown target architecture"
#endif
}

nlohmann::json collect_host_facts(std::string_view server) {
  return collect_host_facts(server, system_host_sources());
}

nlohmann::json collect_host_facts(std::string_view server, const HostSources& sources) {
  nlohmann::json facts = nlohmann::json::object();
  facts["os"] = build_os();
  facts["arch"] = build_arch();
  // A name that is not valid UTF-8 is left out, since JSON text cannot carry its bytes unchanged.
  if (auto name = sources.host_name(); name && !name->empty() && rt::is_valid_utf8(*name)) {
    facts["hostname"] = *name;
  }
  collect_inventory(facts, server, sources);
  return facts;
}

void collect_inventory(nlohmann::json& facts, std::string_view server,
                       const HostSources& sources) {
  // The queries run one after another in this order; members are added afterwards.
  auto serial = sources.wmic("bios", "serialnumber");
  auto model = sources.wmic("computersystem", "model");
  auto cpu_model = sources.wmic("cpu", "name");
  auto cores = sources.wmic("cpu", "numberoflogicalprocessors");
  auto memory = sources.wmic("computersystem", "totalphysicalmemory");

  add_text(facts, "cpu_model", std::move(cpu_model));
  if (auto n = cores ? parse_decimal_u32(*cores) : std::nullopt) facts["cpu_cores"] = *n;
  if (auto bytes = memory ? parse_decimal_u64(*memory) : std::nullopt) {
    // Bytes to units of 1024 * 1024, rounded down: 17179869184 becomes 16384.
    facts["ram_size_mb"] = *bytes >> 20;
  }
  add_text(facts, "model", std::move(model));
  add_text(facts, "serial_number", std::move(serial));

  if (auto target = ip_target(server)) {
    if (auto ip = local_ipv4_towards(*target)) facts["ip"] = *ip;
  }
}

std::optional<IpTarget> ip_target(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  std::uint16_t port = 80;
  if (auto url = rt::split_url_scheme(server)) {
    if (url->scheme == "https" || url->scheme == "http") server = url->rest;
    if (url->scheme == "https") port = 443;
  }
  const auto colon = server.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view digits = server.substr(colon + 1);
    // An empty suffix passes this test as well, so "host:" reaches the check below and yields
    // nothing. A suffix with other characters is taken as part of the host.
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint16_t explicit_port = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), explicit_port);
      // The 16-bit type sets the upper bound: 65535 is accepted, 65536 overflows and yields
      // nothing instead of falling back to the default port.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
      }
      return IpTarget{std::string(server.substr(0, colon)), explicit_port};
    }
  }
  return IpTarget{std::string(server), port};
}

}  // namespace qel::agent
