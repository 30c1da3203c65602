#include "app/reboot_shim.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "rt/utf8.h"

namespace qel::app {
namespace {

bool is_shim_file_name(const std::string& name) {
  if (!rt::is_valid_utf8(name)) return false;
  return is_reboot_shim_name(std::filesystem::path(name));
}

// The name the process was started under: the first entry of its argument list.
std::string invocation_name() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

// The file the process runs from; a symbolic link is already resolved here.
std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Records a reboot request made through the shim and returns the exit code.
int handle_reboot_request() {
  // The request recording comes with the app lifecycle; until then every request is refused,
  // so a phase never believes a reboot was scheduled.
  std::fputs("shutdown: reboot requests are not supported by this build of qel-agent\n", stderr);
  return 1;
}

}  // namespace

bool is_reboot_shim_name(const std::filesystem::path& executable) {
  std::string stem = executable.stem().string();
  constexpr std::string_view kName = "shutdown";
  if (stem.size() != kName.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

std::optional<int> run_reboot_shim() {
  if (!is_shim_file_name(invocation_name()) && !is_shim_file_name(executable_path())) {
    return std::nullopt;
  }
  return handle_reboot_request();
}

}  // namespace qel::app
