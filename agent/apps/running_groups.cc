#include "agent/apps/running_groups.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "app/process/group_members.h"
#include "app/process/proc_stat.h"
#include "log/log.h"
#include "rt/blocking.h"
#include "rt/fs.h"
#include "rt/json/parse.h"
#include "rt/os_error.h"

namespace qel::agent {

constexpr auto json_record(json::Tag<RecordedGroup>) {
  return json::record<RecordedGroup>(
      "RecordedGroup", json::field("pid", &RecordedGroup::pid, {.required = true}),
      json::field("start_time", &RecordedGroup::start_time, {.required = true}),
      json::field("what", &RecordedGroup::what));
}

constexpr auto json_record(json::Tag<GroupRecord>) {
  return json::record<GroupRecord>(
      "GroupRecord", json::field("boot_id", &GroupRecord::boot_id, {.required = true}),
      json::field("groups", &GroupRecord::groups, {.required = true}));
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "qel_agent::apps::converge";
constexpr auto kPoll = std::chrono::milliseconds(20);

std::string current_boot_id() {
  auto text = rt::read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

// What /proc tells of the recorded process, when its pid still belongs to it (the same start
// time). A zombie counts: its pid is not free until it is reaped.
std::optional<app::ProcStat> recorded_process(const RecordedGroup& group) {
  if (group.pid <= 1) return std::nullopt;
  auto stat = app::read_proc_stat(group.pid);
  if (!stat || stat->start_time != group.start_time) return std::nullopt;
  return stat;
}

// What a recorded group's id names now.
enum class Standing {
  Led,         // the recorded leader, of this boot, still leads its group (a zombie too)
  Leaderless,  // no process holds the leader's pid: what has that group id is what is left
  Gone,        // the pid names another process now, or one that no longer leads its group
};

// The kernel gives no process a pid that is still a living group's id: while a process of the
// recorded group lives, the leader's pid is either the leader's own or no process's. So when no
// process holds it, whatever is in a group (and session) of that id is what is left of the
// recorded group: its leader was reaped while members ran on, by an init that reaps orphans
// once the agent that kept it unreaped through a stop's grace was killed.
Standing standing_of(const RecordedGroup& group) {
  if (group.pid <= 1) return Standing::Gone;
  if (const auto stat = recorded_process(group)) {
    return stat->group == group.pid ? Standing::Led : Standing::Gone;
  }
  // A zombie can be signalled: only ESRCH says that no process holds the pid.
  if (::kill(group.pid, 0) != 0 && errno == ESRCH) return Standing::Leaderless;
  return Standing::Gone;
}

// The signal to the recorded group, while its id still names it; false when it does not, or
// the group has no process left.
bool signal_left_group(const RecordedGroup& group, int signo) {
  return standing_of(group) != Standing::Gone && ::kill(-group.pid, signo) == 0;
}

// Waits until none of `groups` has a live member, `grace` has passed or `stop` is cancelled;
// returns those that still have one. The looks read the members `members` knows of, and /proc
// whole only before a group is taken as gone.
std::vector<RecordedGroup> wait_for_groups(app::GroupMembers& members,
                                           std::vector<RecordedGroup> groups,
                                           std::chrono::milliseconds grace,
                                           const rt::CancellationToken& stop) {
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const auto live = members.live_groups(deadline);
    std::erase_if(groups, [&live](const RecordedGroup& g) {
      return std::ranges::find(live, g.pid) == live.end();
    });
    const auto now = Clock::now();
    if (groups.empty() || now >= deadline || stop.is_cancelled()) return groups;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
}

// A temporary file of rt::write_file_atomic for the record named `record`: "." + name +
// ".tmp-" + 16 lowercase hexadecimal digits.
bool is_temporary_record_name(std::string_view name, std::string_view record) {
  constexpr std::string_view kInfix = ".tmp-";
  constexpr std::size_t kDigits = 16;
  if (name.size() != 1 + record.size() + kInfix.size() + kDigits || !name.starts_with('.')) {
    return false;
  }
  name.remove_prefix(1);
  if (!name.starts_with(record)) return false;
  name.remove_prefix(record.size());
  if (!name.starts_with(kInfix)) return false;
  name.remove_prefix(kInfix.size());
  return std::ranges::all_of(
      name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files an earlier run's writes of `record` left beside it: regular
// files only, each looked at and removed by name in the open directory, so never through a
// link.
void remove_left_temporary_files(const fs::path& record) {
  const auto dir_path = record.parent_path().empty() ? fs::path(".") : record.parent_path();
  const std::string name = record.filename().string();
  // A directory that cannot be opened or listed is left to the record's own write to report.
  auto dir = rt::open_anchored_dir(rt::AnchoredDir(dir_path), false);
  if (!dir) return;
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_path, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto entry = it->path().filename().string();
    if (is_temporary_record_name(entry, name)) left.push_back(std::move(entry));
  }
  for (const auto& temp : left) {
    struct stat info {};
    if (::fstatat(dir->get(), temp.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (::unlinkat(dir->get(), temp.c_str(), 0) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        QEL_WARN(kTarget, "could not remove a temporary process group record an earlier run left",
                 {"path", (dir_path / temp).string()}, {"error", rt::os_error_text(error)});
      }
      continue;
    }
    QEL_DEBUG(kTarget, "removed a temporary process group record an earlier run left",
              {"path", (dir_path / temp).string()});
  }
}

// Why the record was not read, for its log line.
std::string record_error_text(const std::error_code& error) {
  if (error == std::errc::too_many_symbolic_link_levels) {
    return "a symbolic link, never followed";
  }
  if (error == std::errc::invalid_argument) return "not a regular file";
  if (error == std::errc::file_too_large) {
    return "larger than " + std::to_string(kMaxGroupRecordBytes) + " bytes";
  }
  return rt::os_error_text(error);
}

// The record an earlier run left; none when there is none, or it cannot be read or decoded.
std::optional<GroupRecord> read_left_record(const fs::path& file) {
  auto bytes = rt::read_small_file(file, kMaxGroupRecordBytes, rt::Links::Refuse);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      QEL_WARN(kTarget, "process group record unreadable; taken as empty",
               {"path", file.string()}, {"error", record_error_text(bytes.error())});
    }
    return std::nullopt;
  }
  auto record = decode_group_record(*bytes);
  if (!record) {
    QEL_WARN(kTarget, "process group record unreadable; taken as empty", {"path", file.string()},
             {"error", record.error().message()});
    return std::nullopt;
  }
  return std::move(*record);
}

// The agent is stopping while earlier groups are being stopped: what is left of them goes at
// once, without a wait.
void kill_left_groups_now(const std::vector<RecordedGroup>& groups) {
  for (const auto& group : groups) {
    QEL_WARN(kTarget, "agent stopping; killing a process group an earlier run left",
             {"pid", group.pid}, {"what", group.what});
    signal_left_group(group, SIGKILL);
  }
}

// SIGTERM to the group, and SIGCONT so that a stopped process of it acts on it now rather than
// sitting out the grace. False when the group's id no longer names it, or it is empty.
bool ask_left_group_to_end(const RecordedGroup& group) {
  if (!signal_left_group(group, SIGTERM)) return false;
  ::kill(-group.pid, SIGCONT);
  return true;
}

}  // namespace

std::string encode_group_record(const GroupRecord& record) {
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& g : record.groups) {
    nlohmann::ordered_json item;
    item["pid"] = g.pid;
    item["start_time"] = g.start_time;
    item["what"] = g.what;
    groups.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["boot_id"] = record.boot_id;
  out["groups"] = std::move(groups);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<GroupRecord> decode_group_record(std::string_view bytes) {
  return json::parse<GroupRecord>(bytes);
}

void RunningGroups::open(fs::path file) {
  remove_left_temporary_files(file);
  {
    std::lock_guard lock(mu_);
    file_ = std::move(file);
    record_.boot_id = current_boot_id();
    ++version_;
  }
  write_latest();
}

RunningGroups::~RunningGroups() {
  std::unique_lock lock(mu_);
  written_cv_.wait(lock, [this] { return writes_pending_ == 0; });
}

bool RunningGroups::add(int pid, std::string what) {
  std::optional<std::uint64_t> start_time;
  if (const auto stat = app::read_proc_stat(pid)) start_time = stat->start_time;
  return add(pid, start_time, std::move(what));
}

bool RunningGroups::add(int pid, std::optional<std::uint64_t> start_time, std::string what) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!start_time) return true;
    std::erase_if(record_.groups, [pid](const RecordedGroup& g) { return g.pid == pid; });
    record_.groups.push_back(RecordedGroup{pid, *start_time, std::move(what)});
    ++version_;
  }
  write_latest();
  // A kill_all during the write has not stopped the child if it ran before the record took
  // it: the child must not run now.
  std::lock_guard lock(mu_);
  return !closed_;
}

void RunningGroups::remove(int pid, std::optional<std::uint64_t> start_time) {
  {
    std::lock_guard lock(mu_);
    const auto that_one = [pid, start_time](const RecordedGroup& g) {
      return g.pid == pid && (!start_time || g.start_time == *start_time);
    };
    if (std::erase_if(record_.groups, that_one) == 0) return;
    ++version_;
    if (write_queued_) return;  // the queued write has yet to take the set: it takes this too
    write_queued_ = true;
    ++writes_pending_;
  }
  rt::spawn_blocking_detached([this] {
    write_latest(true);
    std::lock_guard lock(mu_);
    --writes_pending_;
    written_cv_.notify_all();
  });
}

bool RunningGroups::Watch::started(int pid, std::optional<std::uint64_t> start_time) {
  if (start_time) start_time_ = *start_time;
  return groups_.add(pid, start_time, what_);
}

void RunningGroups::Watch::ended(int pid) {
  const std::uint64_t start_time = start_time_;
  groups_.remove(pid, start_time != 0 ? std::optional(start_time) : std::nullopt);
}

void RunningGroups::kill_all() {
  std::vector<RecordedGroup> groups;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    groups = record_.groups;
  }
  for (const auto& group : groups) {
    const auto stat = recorded_process(group);
    if (!stat) continue;
    // A child still at its gate may not lead its group yet; its own pid, unreaped, is still
    // its own.
    if (stat->group == group.pid) ::kill(-group.pid, SIGKILL);
    ::kill(group.pid, SIGKILL);
  }
}

void RunningGroups::write_latest(bool queued) {
  std::lock_guard write_lock(write_mu_);
  GroupRecord record;
  fs::path file;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    // From here on this write takes the set as it is; a change after it queues another.
    if (queued) write_queued_ = false;
    if (!file_ || closed_ || version_ == written_) return;
    record = record_;
    file = *file_;
    version = version_;
  }
  auto written = rt::write_file_atomic(file, encode_group_record(record),
                                       fs::perms::owner_read | fs::perms::owner_write);
  if (!written) {
    QEL_WARN(kTarget, "could not record the running process groups",
             {"error", rt::os_error_text(written.error())});
    return;
  }
  written_ = version;
}

RunningGroups& running_groups() {
  // Allocated once and never destroyed, as the blocking pool and the child reaper are: after a
  // forced exit, a job on the blocking pool may still be inside it while the process exits.
  static auto* groups = new RunningGroups;
  return *groups;
}

void record_group_ended(int pid) { running_groups().remove(pid); }

bool stop_left_groups(const fs::path& file, std::chrono::milliseconds grace,
                      const rt::CancellationToken& stop) {
  if (stop.is_cancelled()) return false;
  auto record = read_left_record(file);
  if (!record || record->groups.empty()) return true;
  if (record->boot_id != current_boot_id()) {
    QEL_DEBUG(kTarget, "process group record is from an earlier boot; nothing to stop");
    return true;
  }
  struct Candidate {
    RecordedGroup group;
    bool leaderless;
  };
  std::vector<Candidate> candidates;
  std::vector<int> ids;
  for (const auto& group : record->groups) {
    const auto standing = standing_of(group);
    if (standing == Standing::Gone) {
      QEL_DEBUG(kTarget, "recorded process group is gone", {"pid", group.pid},
                {"what", group.what});
      continue;
    }
    candidates.push_back({group, standing == Standing::Leaderless});
    ids.push_back(group.pid);
  }
  if (candidates.empty()) return true;
  app::GroupMembers members(std::move(ids));
  const auto live = members.live_groups();  // the one scan of /proc that finds their members
  std::vector<RecordedGroup> signalled;
  for (const auto& [group, leaderless] : candidates) {
    // A group without its leader counts only while it has a live member: its id is then still
    // its own, and those members are all that is left of it.
    if ((leaderless && std::ranges::find(live, group.pid) == live.end()) ||
        !ask_left_group_to_end(group)) {
      QEL_DEBUG(kTarget, "recorded process group is gone", {"pid", group.pid},
                {"what", group.what});
      continue;
    }
    if (leaderless) {
      QEL_WARN(kTarget,
               "stopping what is left of a process group an earlier run left running; its "
               "leader has ended",
               {"pid", group.pid}, {"what", group.what});
    } else {
      QEL_WARN(kTarget, "stopping a process group an earlier run left running",
               {"pid", group.pid}, {"what", group.what});
    }
    signalled.push_back(group);
  }
  if (signalled.empty()) return true;
  // A leader that ended meanwhile leaves the group's id reserved while members remain, so
  // the SIGKILL still reaches only that group.
  auto left = wait_for_groups(members, signalled, grace, stop);
  if (stop.is_cancelled()) {
    kill_left_groups_now(left);
    return false;
  }
  for (const auto& group : left) {
    QEL_WARN(kTarget, "process group outlived SIGTERM; killing it", {"pid", group.pid},
             {"what", group.what});
    signal_left_group(group, SIGKILL);
  }
  for (const auto& group : wait_for_groups(members, left, grace, stop)) {
    QEL_WARN(kTarget, "process group still has members after SIGKILL", {"pid", group.pid},
             {"what", group.what});
  }
  for (const auto& group : signalled) {
    if (std::ranges::find(left, group) == left.end()) {
      QEL_INFO(kTarget, "process group left by an earlier run stopped", {"pid", group.pid},
               {"what", group.what});
    }
  }
  return !stop.is_cancelled();
}

}  // namespace qel::agent
