// Linux has no management command: the inventory queries are answered from the kernel's
// DMI and processor tables, with the same meaning the queries have elsewhere.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "agent/hostinfo/host_facts.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads to the end of the stream instead of asking for a size first, because files under /proc and
// /sys do not report their real length. An empty file gives an empty string, not nothing.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

// The trimmed view points into the local `text`, so the result has to be a copy. Blank content
// counts as no value.
std::optional<std::string> non_empty(std::string_view raw) {
  const std::string text = rt::lossy_utf8(raw);
  const std::string_view trimmed = rt::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The path pieces have no leading slash on purpose: appending an absolute path with `/` would
// discard `root`. The kernel normally lets only root read product_serial, so an unprivileged
// process gets nothing for it.
std::optional<std::string> dmi(const std::filesystem::path& root, const char* name) {
  auto content = read_file(root / "sys/class/dmi/id" / name);
  return content ? non_empty(*content) : std::nullopt;
}

// /proc/cpuinfo as one key/value map per logical processor.
using CpuEntry = std::vector<std::pair<std::string, std::string>>;

// Splits each line at its first colon, so later colons stay in the value. A line without a colon,
// normally the blank one between processors, closes the current entry.
std::vector<CpuEntry> cpu_entries(const std::filesystem::path& root) {
  std::vector<CpuEntry> out;
  auto content = read_file(root / "proc/cpuinfo");
  if (!content) return out;
  std::istringstream in(*content);
  std::string line;
  CpuEntry current;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      // The emptiness test keeps consecutive separator lines from producing empty entries.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    std::string key = line.substr(0, colon);
    // For "model name\t: X" this leaves "model name", while the value keeps its leading blank.
    // With an all-blank key the search gives npos, npos + 1 wraps to 0, and the whole key is
    // erased.
    key.erase(key.find_last_not_of(" \t") + 1);
    current.emplace_back(std::move(key), line.substr(colon + 1));
  }
  // The last entry may end at the end of the file with no blank line after it.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<std::string> cpu_value(const CpuEntry& entry, std::string_view key) {
  for (const auto& [k, v] : entry) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Entries with a missing or blank model name are passed over, so the first usable one wins.
std::optional<std::string> cpu_name(const std::filesystem::path& root) {
  for (const auto& entry : cpu_entries(root)) {
    if (auto v = cpu_value(entry, "model name")) {
      if (auto name = non_empty(*v)) return name;
    }
  }
  return std::nullopt;
}

// The query counts per processor package; several packages are never summed, so this is the
// number of logical processors sharing the first one's "physical id".
std::optional<std::string> logical_processors(const std::filesystem::path& root) {
  const auto entries = cpu_entries(root);
  // The outer optional says whether a package has been chosen, the inner one whether that entry
  // had a "physical id". Where no entry has one, all compare equal and every processor counts;
  // with two packages of 8 processors the result is 8.
  std::optional<std::optional<std::string>> first_package;
  unsigned count = 0;
  for (const auto& entry : entries) {
    // Some architectures append a block about the board, which is not a processor.
    if (!cpu_value(entry, "processor")) continue;
    auto package = cpu_value(entry, "physical id");
    if (!first_package) first_package = package;
    if (package == *first_package) ++count;
  }
  if (count == 0) return std::nullopt;
  return std::to_string(count);
}

// Total memory in bytes, as the query reports it.
std::optional<std::string> total_memory(const std::filesystem::path& root) {
  auto content = read_file(root / "proc/meminfo");
  if (!content) return std::nullopt;
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:" is 9 characters long. A line "MemTotal: 2048 kB" becomes "2097152".
    std::istringstream fields(line.substr(9));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib >> unit) || unit != "kB") return std::nullopt;
    // Checked before multiplying, since an unsigned product would wrap silently.
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return std::to_string(kib * 1024);
  }
  return std::nullopt;
}

std::optional<std::string> system_host_name() {
  char name[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if the system cuts
  // it short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string_view build_os() { return "linux"; }

// The lambda is needed because a plain pointer to run_wmic would not carry the default for `root`.
HostSources system_host_sources() {
  return HostSources{
      [](std::string_view cls, std::string_view property) { return run_wmic(cls, property); },
      system_host_name};
}

std::optional<std::string> run_wmic(std::string_view cls, std::string_view property,
                                    const std::filesystem::path& root) {
  if (iequals(cls, "bios") && iequals(property, "serialnumber")) {
    return dmi(root, "product_serial");
  }
  if (iequals(cls, "computersystem") && iequals(property, "model")) {
    return dmi(root, "product_name");
  }
  if (iequals(cls, "computersystem") && iequals(property, "totalphysicalmemory")) {
    return total_memory(root);
  }
  if (iequals(cls, "cpu") && iequals(property, "name")) return cpu_name(root);
  if (iequals(cls, "cpu") && iequals(property, "numberoflogicalprocessors")) {
    return logical_processors(root);
  }
  return std::nullopt;
}

std::optional<std::string> local_ipv4_towards(const IpTarget& target) {
  sockaddr_storage address{};
  socklen_t address_len = 0;
  const std::string& host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // A bracketed IPv6 literal needs no lookup, and an IPv4 socket can never reach it.
    return std::nullopt;
  }
  addrinfo hints{};
  // Both families are requested and only the first result is used. Asking for IPv4 alone would
  // change the answer for hosts whose first address is IPv6.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // Copied out because the list is freed before the address is used.
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  address_len = found->ai_addrlen;
  ::freeaddrinfo(found);
  if (address.ss_family != AF_INET) return std::nullopt;

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  // Binding to the wildcard address leaves the choice open; connecting makes the kernel pick a
  // route and with it the source address that getsockname then reads.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), address_len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    const std::uint32_t ip = ntohl(local.sin_addr.s_addr);
    if ((ip >> 24) != 127) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) result = text;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace qel::agent
