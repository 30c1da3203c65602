/*
 * Turns a run of this executable under the name "shutdown" into a recorded reboot request.
 * run_reboot_shim reads the raw argument list from /proc, tests the invoked name and then the
 * running file's path, and on a match passes the remaining arguments to handle_reboot_request.
 * That looks for a restart flag, then for the request path in the environment, and only then
 * writes the file, so a refusal leaves the file untouched.
 */
#include "app/reboot_shim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "app/self_exe.h"
#include "rt/env.h"
#include "rt/os_error.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

// Raw argument bytes need not be text, so they are checked before a path is built from them. The
// name may carry directories, since is_reboot_shim_name looks only at the stem.
bool is_shim_file_name(const std::string& name) {
  if (!rt::is_valid_utf8(name)) return false;
  return is_reboot_shim_name(std::filesystem::path(name));
}

// The process's argument list as the system holds it, program name first; each entry is the
// raw bytes it was given, not necessarily UTF-8.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // If the file cannot be opened this reads as empty, the list stays empty, and run_reboot_shim
  // decides by the executable path alone.
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes.size()) {
    // A NUL ends each entry: "shutdown\0-r\0" gives "shutdown" (start 0, end 8) and "-r" (start 9,
    // end 11). Two NULs in a row keep an empty argument, and a last entry without a NUL runs to
    // the end.
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return args;
}

std::string executable_path() {
  auto path = running_executable();
  return path ? path->string() : std::string();
}

// The shim's own streams: a failed write changes nothing.
void say(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int handle_reboot_request(const std::vector<std::string>& args) {
  bool has_flag = false;
  for (const auto& arg : args) {
    if (is_reboot_flag(arg)) {
      has_flag = true;
      break;
    }
  }
  if (!has_flag) {
    say(stderr, "qel: phase may not power off the node");
    return 1;
  }
  const auto request = rt::get_env(kRebootRequestEnv);
  if (!request || request->empty()) {
    say(stderr, "qel: reboot budget exhausted; request refused");
    return 1;
  }
  std::string content;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) content += ' ';
    content += args[i];
  }
  content += '\n';
  if (auto written = write_request_file(*request, content); !written) {
    say(stderr, "qel: reboot request could not be recorded: " + *request + ": " +
                    rt::os_error_text(written.error()));
    return 1;
  }
  say(stdout, "qel: reboot requested; the runtime restarts this node after the phase");
  return 0;
}

}  // namespace

bool is_reboot_shim_name(const std::filesystem::path& executable) {
  std::string stem = executable.stem().string();
  constexpr std::string_view kName = "shutdown";
  // Only the last extension is gone from the stem, so "shutdown.tar.gz" leaves "shutdown.tar" and
  // fails here. Equal lengths also keep kName[i] in range below.
  if (stem.size() != kName.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

bool is_reboot_flag(std::string_view arg) {
  return arg == "--reboot" || arg == "-r" || arg == "/r" || arg == "/R";
}

rt::FsResult<> write_request_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::error_code ec;
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::system_category());
      break;
    }
    // A write may take only part of the content; the rest goes round again.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The descriptor is closed after a failed write too, but a close error is reported only when no
  // write error came before it.
  if (::close(fd) != 0 && !ec) ec.assign(errno, std::system_category());
  if (ec) return std::unexpected(ec);
  return {};
}

std::optional<int> run_reboot_shim() {
  auto args = command_line();
  const std::string invoked = args.empty() ? std::string() : args.front();
  if (!is_shim_file_name(invoked) && !is_shim_file_name(executable_path())) return std::nullopt;
  // With an empty list there is no program name to drop; the request is then refused for want of a
  // flag.
  if (!args.empty()) args.erase(args.begin());
  return handle_reboot_request(args);
}

}  // namespace qel::app
