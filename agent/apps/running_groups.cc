#include "agent/apps/running_groups.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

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

namespace asio = boost::asio;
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

// The recorded leader is still that process and still leads its group, whose id therefore
// cannot belong to anyone else. A zombie counts: its pid is not free until it is reaped.
bool still_leads(const RecordedGroup& group) {
  if (group.pid <= 1) return false;
  const auto stat = app::read_proc_stat(group.pid);
  return stat && stat->start_time == group.start_time && stat->group == group.pid;
}

// Keeps those of `groups` that have a member that has not ended (zombies have).
void keep_groups_with_live_members(std::vector<RecordedGroup>& groups) {
  std::vector<int> ids;
  for (const auto& g : groups) ids.push_back(g.pid);
  const auto live = app::groups_with_live_members(ids);
  std::erase_if(groups, [&live](const RecordedGroup& g) {
    return std::ranges::find(live, g.pid) == live.end();
  });
}

// Waits until none of `groups` has a live member, `grace` has passed or `stop` is cancelled;
// returns those that still have one.
std::vector<RecordedGroup> wait_for_groups(std::vector<RecordedGroup> groups,
                                           std::chrono::milliseconds grace,
                                           const rt::CancellationToken& stop) {
  const auto deadline = Clock::now() + grace;
  for (;;) {
    keep_groups_with_live_members(groups);
    if (groups.empty() || Clock::now() >= deadline || stop.is_cancelled()) return groups;
    std::this_thread::sleep_for(kPoll);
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
    ::kill(-group.pid, SIGKILL);
  }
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
  std::lock_guard lock(mu_);
  file_ = std::move(file);
  record_.boot_id = current_boot_id();
  write_locked();
}

bool RunningGroups::add(int pid, std::string what) {
  const auto stat = app::read_proc_stat(pid);
  if (!stat) return true;
  std::lock_guard lock(mu_);
  std::erase_if(record_.groups, [pid](const RecordedGroup& g) { return g.pid == pid; });
  record_.groups.push_back(RecordedGroup{pid, stat->start_time, std::move(what)});
  write_locked();
  return true;
}

void RunningGroups::remove(int pid) {
  std::lock_guard lock(mu_);
  if (std::erase_if(record_.groups, [pid](const RecordedGroup& g) { return g.pid == pid; }) == 0)
    return;
  write_locked();
}

void RunningGroups::kill_all() const {
  std::lock_guard lock(mu_);
  for (const auto& group : record_.groups) {
    if (still_leads(group)) ::kill(-group.pid, SIGKILL);
  }
}

void RunningGroups::write_locked() {
  if (!file_) return;
  auto written = rt::write_file_atomic(*file_, encode_group_record(record_),
                                       fs::perms::owner_read | fs::perms::owner_write);
  if (!written) {
    QEL_WARN(kTarget, "could not record the running process groups",
             {"error", rt::os_error_text(written.error())});
  }
}

RunningGroups& running_groups() {
  static RunningGroups groups;
  return groups;
}

asio::awaitable<void> record_group_ended(int pid) {
  auto remove = [pid] { running_groups().remove(pid); };
  co_await rt::spawn_blocking(std::move(remove));
}

bool stop_left_groups(const fs::path& file, std::chrono::milliseconds grace,
                      const rt::CancellationToken& stop) {
  if (stop.is_cancelled()) return false;
  auto record = read_left_record(file);
  if (!record || record->groups.empty()) return true;
  if (record->boot_id != current_boot_id()) {
    QEL_DEBUG(kTarget, "process group record is from an earlier boot; nothing to stop");
    return true;
  }
  std::vector<RecordedGroup> signalled;
  for (const auto& group : record->groups) {
    if (!still_leads(group) || ::kill(-group.pid, SIGTERM) != 0) {
      QEL_DEBUG(kTarget, "recorded process group is gone", {"pid", group.pid},
                {"what", group.what});
      continue;
    }
    QEL_WARN(kTarget, "stopping a process group an earlier run left running", {"pid", group.pid},
             {"what", group.what});
    signalled.push_back(group);
  }
  if (signalled.empty()) return true;
  // A leader that ended meanwhile leaves the group's id reserved while members remain, so
  // the SIGKILL still reaches only that group.
  auto left = wait_for_groups(signalled, grace, stop);
  if (stop.is_cancelled()) {
    kill_left_groups_now(left);
    return false;
  }
  for (const auto& group : left) {
    QEL_WARN(kTarget, "process group outlived SIGTERM; killing it", {"pid", group.pid},
             {"what", group.what});
    ::kill(-group.pid, SIGKILL);
  }
  for (const auto& group : wait_for_groups(left, grace, stop)) {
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
