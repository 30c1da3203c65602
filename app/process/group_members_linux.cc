#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "app/process/group_members.h"
#include "app/process/proc_stat.h"

namespace qel::app {

namespace {

// How many entries of /proc a scan reads between two looks at the clock.
constexpr int kEntriesPerClockLook = 64;

// The first fields of a stat line, up to the start time (field 22), fit with room to spare: a
// command name is at most 64 bytes, each number at most 20 digits.
constexpr std::size_t kStatBytes = 1024;

// PID/stat below the open directory `proc`, read with one call into a buffer on the stack: no
// allocation for each of the thousands of processes a scan reads.
std::optional<ProcStat> read_stat_at(int proc, std::string_view pid) {
  constexpr std::string_view kStat = "/stat";
  char path[32];
  if (pid.size() + kStat.size() >= sizeof path) return std::nullopt;
  auto end = std::ranges::copy(pid, path).out;
  *std::ranges::copy(kStat, end).out = '\0';
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char line[kStatBytes];
  ssize_t n;
  do {
    n = ::read(fd, line, sizeof line);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(line, static_cast<std::size_t>(n)));
}

std::optional<ProcStat> read_stat_at(int proc, int pid) {
  char name[16];
  const auto [end, ec] = std::to_chars(name, name + sizeof name, pid);
  if (ec != std::errc()) return std::nullopt;
  return read_stat_at(proc, std::string_view(name, end));
}

// A process that is one of a group's members: in the group and its session, not ended.
bool is_member(const ProcStat& stat, int group) {
  return stat.group == group && stat.session == group && !stat.has_ended();
}

// An open directory, closed on destruction.
struct Dir {
  DIR* dir = nullptr;
  explicit Dir(const std::filesystem::path& path) : dir(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir) ::closedir(dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

}  // namespace

GroupMembers::GroupMembers(std::vector<int> groups, std::filesystem::path proc)
    : proc_(std::move(proc)), groups_(std::move(groups)) {}

std::vector<int> GroupMembers::live_groups(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  const bool first = !scanned_;
  if (first) {
    if (!scan(groups_, deadline)) return groups_;  // nothing known yet: all may live
    scanned_ = true;
  } else {
    refresh();
  }
  std::vector<int> without;  // groups none of whose known members lives
  for (const int group : groups_) {
    if (std::ranges::none_of(members_, [group](const Member& m) { return m.group == group; }))
      without.push_back(group);
  }
  if (without.empty()) return publish(groups_);
  // A member forked (or moved into the group) since the last scan is known only to /proc.
  if (!first && !scan(without, deadline)) return publish(groups_);
  std::erase_if(groups_, [this](int group) {
    return std::ranges::none_of(members_, [group](const Member& m) { return m.group == group; });
  });
  return publish(groups_);
}

std::vector<int> GroupMembers::publish(std::vector<int> live) {
  std::vector<int> pids;
  for (const auto& m : members_) pids.push_back(m.pid);
  std::lock_guard lock(found_mu_);
  found_ = std::move(pids);
  return live;
}

std::vector<int> GroupMembers::known_members() {
  std::lock_guard lock(found_mu_);
  return found_;
}

bool GroupMembers::scan(std::span<const int> groups, Clock::time_point deadline) {
  Dir dir(proc_);
  if (!dir.dir) return false;
  const int proc = ::dirfd(dir.dir);
  std::vector<Member> found;
  int until_clock_look = kEntriesPerClockLook;
  while (const dirent* entry = ::readdir(dir.dir)) {
    if (--until_clock_look == 0) {
      if (Clock::now() >= deadline) return false;
      until_clock_look = kEntriesPerClockLook;
    }
    const std::string_view name(entry->d_name);
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    const auto stat = read_stat_at(proc, name);
    if (!stat || std::ranges::find(groups, stat->group) == groups.end()) continue;
    if (is_member(*stat, stat->group)) found.push_back({pid, stat->group, stat->start_time});
  }
  std::erase_if(members_, [groups](const Member& m) {
    return std::ranges::find(groups, m.group) != groups.end();
  });
  members_.insert(members_.end(), found.begin(), found.end());
  return true;
}

void GroupMembers::refresh() {
  Dir dir(proc_);
  if (!dir.dir) return;  // nothing known: the members stay as they were
  const int proc = ::dirfd(dir.dir);
  std::erase_if(members_, [proc](const Member& m) {
    const auto stat = read_stat_at(proc, m.pid);
    return !stat || stat->start_time != m.start_time || !is_member(*stat, m.group);
  });
}

}  // namespace qel::app
