// Starting a child with posix_spawn: streams, working directory, environment, signal state,
// process group; then its pidfd.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "app/process/detail/child_core.h"
#include "rt/os_error.h"

extern char** environ;

namespace qel::app::detail {

namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<> check_command(const ProcessCommand& c) {
  if (holds_nul(c.program)) return fail("the program name holds a NUL byte");
  for (const auto& a : c.args)
    if (holds_nul(a)) return fail("an argument holds a NUL byte");
  if (c.working_dir && holds_nul(c.working_dir->native()))
    return fail("the working directory holds a NUL byte");
  for (const auto& [name, value] : c.env) {
    if (!is_env_name(name))
      return fail(fmt::format("{} cannot be an environment variable name", quoted_env_name(name)));
    if (holds_nul(value))
      return fail(fmt::format("the value of environment variable {} holds a NUL byte", name));
  }
  return {};
}

// The agent's environment with the additions applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& additions) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (additions.contains(std::string(name))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : additions) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// The file to execute for `program`, searched as execvp does but in the child's PATH: each
// entry in order, an empty entry meaning the working directory. The result is relative to the
// child's working directory when the entry is; `working_dir` only serves the checks made here.
Result<std::string> find_program(const std::string& program, const std::string& path,
                                 const std::optional<std::filesystem::path>& working_dir) {
  if (program.empty()) return fail(rt::os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  int error = ENOENT;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    std::filesystem::path checked = candidate;
    if (checked.is_relative() && working_dir) checked = *working_dir / checked;
    struct stat st {};
    if (::stat(checked.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(checked.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(rt::os_error_text(error));
}

// A close-on-exec pipe whose two ends are numbered above 2, so that placing one end on a
// standard stream of the child can never overwrite another end.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(rt::os_error_text(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(rt::os_error_text(errno));
    end.reset(moved);
  }
  return std::pair(std::move(ends[0]), std::move(ends[1]));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int check(int rc, int& first_error) {
  if (rc != 0 && first_error == 0) first_error = rc;
  return rc;
}

}  // namespace

Result<SpawnedChild> spawn_child(const ProcessCommand& command) {
  if (auto ok = check_command(command); !ok) return std::unexpected(ok.error());

  const auto env = child_environment(command.env);
  auto file = find_program(command.program,
                           env_value(env, "PATH").value_or("/bin:/usr/bin"),
                           command.working_dir);
  if (!file) return std::unexpected(file.error());

  SpawnedChild out;
  UniqueFd child_ends[3];
  SpawnSetup setup;
  int error = 0;
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  UniqueFd* parent_ends[3] = {&out.stdin_fd, &out.stdout_fd, &out.stderr_fd};
  for (int n = 0; n < 3; ++n) {
    if (modes[n] == Stdio::Piped) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      // Standard input: the child reads, the agent writes; the other two the reverse.
      if (n == 0) {
        child_ends[n] = std::move(p->first);
        *parent_ends[n] = std::move(p->second);
      } else {
        child_ends[n] = std::move(p->second);
        *parent_ends[n] = std::move(p->first);
      }
      check(::posix_spawn_file_actions_adddup2(&setup.actions_, child_ends[n].get(), n), error);
    } else if (modes[n] == Stdio::Null) {
      check(::posix_spawn_file_actions_addopen(&setup.actions_, n, "/dev/null",
                                               n == 0 ? O_RDONLY : O_WRONLY, 0),
            error);
    }
  }
  if (command.working_dir)
    check(::posix_spawn_file_actions_addchdir_np(&setup.actions_, command.working_dir->c_str()),
          error);
  // Whatever another thread opened without close-on-exec stays out of the child too.
  check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3), error);

  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(::posix_spawnattr_setpgroup(&setup.attr_, 0), error);
  }
  check(::posix_spawnattr_setsigmask(&setup.attr_, &none), error);
  check(::posix_spawnattr_setsigdefault(&setup.attr_, &all), error);
  check(::posix_spawnattr_setflags(&setup.attr_, flags), error);
  if (error != 0) return fail(rt::os_error_text(error));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, file->c_str(), &setup.actions_, &setup.attr_, argv.data(),
                             envp.data());
      rc != 0)
    return fail(rt::os_error_text(rc));
  out.pid = pid;

  // The child stays unreaped until we reap it, so its pid cannot be reused before the pidfd
  // is open.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("open a pidfd: " + rt::os_error_text(e));
  }
  out.pidfd.reset(pidfd);
  return out;
}

}  // namespace qel::app::detail
