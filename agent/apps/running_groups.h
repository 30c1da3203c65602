// The process groups the agent runs now: each started app's, and an install phase's while it
// runs. They are held in memory and, once open() names the file, in "process-groups.json" in
// the data directory, rewritten whole at each change (a temporary file, flushed, renamed), so
// that a run which ends without stopping them (killed, crashed, forced out) leaves a record
// that the next run reads before its first pass. A group is added before its command runs (its
// leader waits at a gate until the record naming it is on disk), so a run killed at any moment
// leaves nothing running that its record does not name:
//
//   {"boot_id":"6e2c…","groups":[{"pid":4242,"start_time":981234,"what":"app web"}]}
//
// A group is known by its leader: its pid, which is the group's id, and its start time (field
// 22 of /proc/PID/stat, clock ticks since the boot named by "boot_id"). A pid that another
// process has taken since, or that no longer leads its group, is never signalled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/group_watch.h"
#include "app/process/proc_stat.h"
#include "rt/cancel.h"
#include "rt/result.h"

namespace qel::agent {

inline constexpr std::string_view kGroupRecordFileName = "process-groups.json";

struct RecordedGroup {
  int pid = 0;
  std::uint64_t start_time = 0;
  std::string what;  // "app web", "install phase of web"

  friend bool operator==(const RecordedGroup&, const RecordedGroup&) = default;
};

struct GroupRecord {
  std::string boot_id;
  std::vector<RecordedGroup> groups;

  friend bool operator==(const GroupRecord&, const GroupRecord&) = default;
};

std::string encode_group_record(const GroupRecord& record);
Result<GroupRecord> decode_group_record(std::string_view bytes);

// Thread-safe. The set is held in memory under a lock held only for memory work; the file is
// written under a lock of its own, each writer writing the latest set when its turn comes (a
// write that a later one already covered is skipped), so a slow disk holds back only the
// writers and never kill_all. open and add block on the file system once the record is open:
// call them from the blocking pool (the Watch is called there). remove never waits for the
// disk: the stop of an app is done once the app is, whatever the disk does.
class RunningGroups {
 public:
  RunningGroups() = default;
  RunningGroups(const RunningGroups&) = delete;
  RunningGroups& operator=(const RunningGroups&) = delete;
  // Waits for the write that remove() queued, if any.
  ~RunningGroups();

  // Keeps the record in `file` from now on, written at once with what runs now. First removes
  // the temporary files that writes of an earlier run, killed while they wrote, left beside
  // `file` (regular files of exactly the temporary name rt::write_file_atomic gives; a link or
  // anything else of that name stays): one agent runs per data directory, so none is a live
  // writer's.
  void open(std::filesystem::path file);
  // A child leading a group of its own has started; not yet reaped. A pid whose start time
  // cannot be read (the child is already gone) is not recorded. Returns once the file holds a
  // set that includes the group (or its write failed, which is logged). False, and nothing
  // recorded, once kill_all has run, also when it ran during the write: the child must not run
  // its command.
  bool add(int pid, std::string what);
  // add() with the child's start time already read, while it was certainly unreaped (none: it
  // could not be read, and nothing is recorded).
  bool add(int pid, std::optional<std::uint64_t> start_time, std::string what);
  // That child has been reaped (or killed at its gate). With `start_time`, only the entry of
  // that very process goes: word of an end that comes late never takes the entry of a later
  // child that was given the same pid. The set changes at once; the file is rewritten soon
  // after on the blocking pool, never waited for here (one write queued at a time, which
  // writes the set as it is when its turn comes). Should the run end before that write does
  // (a disk that stalls), the file still names the group: the next run finds its leader gone,
  // or another process under its pid with another start time, and leaves that alone.
  void remove(int pid, std::optional<std::uint64_t> start_time = std::nullopt);
  // The forced exit's last act, from memory alone (never waits on the disk nor on a writer):
  // SIGKILL to every recorded process that is still the recorded one (same start time) and,
  // when it leads its group, to that group. Closes the set: nothing is recorded or written
  // from then on, and the file stays as it is for the next run.
  void kill_all();

  // The seam through which a spawn tells of its group, named `what`, before the group's
  // command runs; borrows this.
  class Watch final : public app::GroupWatch {
   public:
    Watch(RunningGroups& groups, std::string what) : groups_(groups), what_(std::move(what)) {}
    bool started(int pid, std::optional<std::uint64_t> start_time) override;
    void ended(int pid) override;

   private:
    RunningGroups& groups_;
    std::string what_;
    std::atomic<std::uint64_t> start_time_{0};  // of the child it was told of; 0: unknown
  };

 private:
  // Writes the set as it is when the file's turn comes, unless a write already holds it.
  // `queued`: the write remove() queued, which lets the next change queue another once it has
  // its turn.
  void write_latest(bool queued = false);

  std::mutex mu_;  // memory only: never held across a file-system call
  std::optional<std::filesystem::path> file_;
  GroupRecord record_;
  std::uint64_t version_ = 0;  // counts the changes of record_ and file_
  bool closed_ = false;
  bool write_queued_ = false;        // a queued write has not had its turn yet
  int writes_pending_ = 0;           // queued writes not yet finished
  std::condition_variable written_cv_;  // with mu_: writes_pending_ fell

  std::mutex write_mu_;        // the file: held across a write and its flush
  std::uint64_t written_ = 0;  // version_ of the set the file holds
};

// The agent process's one set: its apps and phases, whichever task starts them. Never
// destroyed: a blocking-pool job may still use it while the process exits after a forced
// exit.
RunningGroups& running_groups();

// RunningGroups::remove of running_groups(): the app's group leaves the set at once; the file
// follows without being waited for.
void record_group_ended(int pid);

// The largest record read: some 100,000 groups.
inline constexpr std::size_t kMaxGroupRecordBytes = 16 * 1024 * 1024;

// At start, before anything runs: reads the record an earlier run left in `file` and stops the
// groups it names that are still there: those whose leader is still the recorded process of this
// boot and still leads its group, and those whose leader has gone (reaped while its members ran
// on) whose group id no process holds as its pid while live processes are in that group and its
// session (the kernel gives no process a pid that a living group still has as its id, so they
// are what is left of the recorded group). SIGTERM (and SIGCONT, so that a stopped process acts
// on it) to each such group, up to `grace` for all their members to end, then SIGKILL to the
// groups that still have members (and up to `grace` more for them to go). Each group stopped is
// logged. The members are looked at one by one once a first scan of /proc has found them; /proc
// is scanned whole again only before a group is taken as gone. A record that cannot be read or
// decoded counts as empty (logged): so does anything at `file` but a regular file of at most
// kMaxGroupRecordBytes (a symbolic link, a FIFO, a device), which is never followed, waited on
// or read past the bound; a missing one is no record. True once done; false when `stop` was
// cancelled first: the groups signalled by then get SIGKILL at once, nothing more is waited
// for, and the record should be left for the next run. Blocks: call it from the blocking pool.
bool stop_left_groups(const std::filesystem::path& file, std::chrono::milliseconds grace,
                      const rt::CancellationToken& stop = {});

}  // namespace qel::agent
