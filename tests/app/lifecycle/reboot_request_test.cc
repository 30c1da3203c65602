#include "app/lifecycle/reboot_request.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/lifecycle/phase_marker.h"
#include "app/self_exe.h"
#include "rt/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// prepare_reboot_shim and place_reboot_shim, as a phase with a command has them.
RebootShim prepare_and_place(const fs::path& dir) {
  auto shim = prepare_reboot_shim(dir, "web", "1.0", "install");
  EXPECT_TRUE(shim.has_value()) << shim.error().message();
  if (!shim) return {};
  auto placed = place_reboot_shim(*shim);
  EXPECT_TRUE(placed.has_value()) << placed.error().message();
  return *shim;
}

// The placed shim, run as a phase would run it with the given request variable.
test::ProcessResult run_shim(const RebootShim& shim, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {(shim.shim_dir / "shutdown").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions options;
  options.env["QEL_REBOOT_REQUEST"] =
      shim.request_path ? std::optional(shim.request_path->string()) : std::nullopt;
  return test::run_process(argv, options);
}

// What the shim does during a phase: records a request.
void record_request(const RebootShim& shim) {
  ASSERT_TRUE(shim.request_path.has_value());
  std::ofstream(*shim.request_path) << "/r /t 0\n";
}

TEST(RebootShimPlacement, TheRunningBinaryBecomesAWorkingShim) {
  test::TempDir data;
  std::ofstream(data / "reboot-request") << "left from an earlier run\n";
  fs::create_directories(data / "reboot-shim");
  std::ofstream(data / "reboot-shim" / "shutdown") << "an older shim\n";
  std::ofstream(data / "reboot-shim" / "shutdown.cmd") << "older form\n";

  auto shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(shim.has_value()) << shim.error().message();
  EXPECT_EQ(*shim, (RebootShim{data.path(), data / "reboot-shim", data / "reboot-request", 0}));
  EXPECT_FALSE(fs::exists(data / "reboot-request"));
  EXPECT_EQ(read_phase_marker(data.path()), (PhaseMarker{"web", "1.0", "install", 0, false}));
  // Placed only for a phase about to run.
  EXPECT_EQ(rt::read_file(data / "reboot-shim" / "shutdown").value_or(""), "an older shim\n");
  ASSERT_TRUE(place_reboot_shim(*shim).has_value());
  EXPECT_FALSE(fs::exists(data / "reboot-shim" / "shutdown.cmd"));

  // A hard link to this very test executable, whose entry acts as the shim.
  const auto placed = stat_of(data / "reboot-shim" / "shutdown");
  const auto self = stat_of("/proc/self/exe");
  EXPECT_EQ(placed.st_ino, self.st_ino);
  EXPECT_EQ(placed.st_dev, self.st_dev);

  auto run = run_shim(*shim, {"-r", "now"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "qel: reboot requested; the runtime restarts this node after the phase\n");
  EXPECT_EQ(rt::read_file(data / "reboot-request").value_or(""), "-r now\n");
}

// A directory on /dev/shm (tmpfs) when that is another file system than this executable's;
// an empty path otherwise.
class OtherFileSystemDir {
 public:
  OtherFileSystemDir() {
    std::string pattern = "/dev/shm/qel-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    if (stat_of(path_).st_dev == stat_of("/proc/self/exe").st_dev) {
      fs::remove(path_);
      path_.clear();
    }
  }
  ~OtherFileSystemDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Across file systems no copy of the agent is made: a symbolic link to it serves, since the
// name it is called by makes it the shim.
TEST(RebootShimPlacement, LinksTheBinarySymbolicallyAcrossFileSystems) {
  OtherFileSystemDir data;
  if (data.path().empty()) GTEST_SKIP() << "no /dev/shm on another file system here";

  const auto shim = prepare_and_place(data.path());
  const auto path = shim.shim_dir / "shutdown";
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), fs::read_symlink("/proc/self/exe"));

  auto run = run_shim(shim, {"/R", "/t", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(rt::read_file(data.path() / "reboot-request").value_or(""), "/R /t 5\n");
}

// The order of the ways to place the shim: a hard link, else a symbolic link, else a copy
// (for a program whose file is gone, which no link can reach).
TEST(RebootShimPlacement, HardLinkElseSymbolicLinkElseCopy) {
  test::TempDir same;
  OtherFileSystemDir other_dir;
  const fs::path& other = other_dir.path();  // empty: those cases are left out
  const auto self = fs::read_symlink("/proc/self/exe");
  const struct {
    const char* name;
    fs::path exe;
    fs::path dir;
    ShimPlacement placement;
  } cases[] = {
      {"same file system", self, same.path(), ShimPlacement::HardLink},
      {"other file system", self, other, ShimPlacement::SymbolicLink},
      {"file replaced since the start", fs::path(self.string() + " (deleted)"), other,
       ShimPlacement::Copy},
      {"file replaced, same file system", fs::path(self.string() + " (deleted)"), same.path(),
       ShimPlacement::Copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir.empty()) continue;
    const auto shim = c.dir / (std::string("shutdown-") + c.name);
    auto placed = place_shim_file(c.exe, shim);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_EQ(*placed, c.placement);
    const auto st = stat_of(shim);
    EXPECT_EQ(fs::is_symlink(shim), c.placement == ShimPlacement::SymbolicLink);
    EXPECT_EQ(st.st_ino == stat_of("/proc/self/exe").st_ino,
              c.placement != ShimPlacement::Copy);
    if (c.placement == ShimPlacement::Copy) {
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    EXPECT_EQ(st.st_size, stat_of("/proc/self/exe").st_size);
  }
}

// A small tmpfs of its own at `dir` (`flags` as mount takes them, e.g. MS_NOEXEC), mounted in
// a mount namespace private to this thread (the machine's own mounts never change), unmounted
// at the end. Not mounted where this process may not make one (not root).
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& dir, const char* size, unsigned long flags = 0)
      : flags_(flags) {
    fs::create_directories(dir);
    const std::string options = std::string("size=") + size;
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      dir_ = dir;
    }
  }
  ~SmallFileSystem() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return !dir_.empty(); }
  // From now on nothing in it can be created, changed or removed.
  void make_read_only() {
    ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | flags_, nullptr), 0)
        << std::strerror(errno);
  }

 private:
  fs::path dir_;
  unsigned long flags_;
};

// A data directory where a copy of the agent could not serve: on a file system too small for
// one, or mounted noexec (a search of PATH passes a file there by, and the phase's shutdown
// would reach the system's). A phase still gets a working shim, linked to the agent
// elsewhere; a copy (for a program whose file is gone) fails with the system's own error and
// leaves nothing behind.
TEST(RebootShimPlacement, WhereACopyCannotServeTheAgentIsLinked) {
  const struct {
    const char* name;
    const char* size;
    unsigned long flags;
    std::errc copy_error;
  } cases[] = {
      {"too small", "256k", 0, std::errc::no_space_on_device},
      {"noexec", "256m", MS_NOEXEC, std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    SmallFileSystem mounted(dir / "data", c.size, c.flags);
    if (!mounted.mounted()) GTEST_SKIP() << "no private mount namespace here";
    const auto data = dir / "data";

    const auto shim = prepare_and_place(data);
    EXPECT_TRUE(fs::is_symlink(shim.shim_dir / "shutdown"));
    auto run = run_shim(shim, {"-r"});
    EXPECT_EQ(run.exit_code, 0) << run.err;

    const auto copy = data / "copy";
    if (c.copy_error == std::errc::no_space_on_device) {
      auto copied = copy_running_executable(copy);
      ASSERT_FALSE(copied.has_value());
      EXPECT_EQ(copied.error(), c.copy_error) << copied.error().message();
    }
    auto placed = place_shim_file("/gone/qel-agent (deleted)", copy);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), c.copy_error) << placed.error().message();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename());
    std::ranges::sort(left);
    EXPECT_EQ(left,
              (std::vector<std::string>{"phase-reboot.json", "reboot-request", "reboot-shim"}));
  }
}

// Whatever cannot be removed from the shim's place serves only when it is the agent itself
// (the only thing a running shim can be here); anything else fails the placement, with the
// removal's error, and puts the reboot history back as it was found.
TEST(RebootShimPlacement, WhatCannotBeRemovedServesOnlyWhenItIsTheAgent) {
  const auto self = running_executable();
  ASSERT_TRUE(self.has_value());
  enum class Left { Directory, AgentOnReadOnly, ScriptOnReadOnly };
  const struct {
    const char* name;
    Left left;
    const char* error;  // none: placed
  } cases[] = {
      {"directory with an entry", Left::Directory, "Directory not empty (os error 39)"},
      {"the agent, read-only", Left::AgentOnReadOnly, nullptr},
      {"another program, read-only", Left::ScriptOnReadOnly, "Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto data = dir / "data";
    const auto path = data / "reboot-shim" / "shutdown";
    std::optional<SmallFileSystem> read_only;
    if (c.left != Left::Directory) {
      read_only.emplace(data, "64m");
      if (!read_only->mounted()) GTEST_SKIP() << "no private mount namespace here";
    }
    fs::create_directories(data);
    ASSERT_TRUE(write_phase_marker(data, {"web", "1.0", "install", 2, true}));
    switch (c.left) {
      case Left::Directory:
        fs::create_directories(path / "busy");
        break;
      case Left::AgentOnReadOnly:
        prepare_and_place(data);
        break;
      case Left::ScriptOnReadOnly:
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        fs::permissions(path, fs::perms::owner_all);
        break;
    }
    auto shim = prepare_reboot_shim(data, "web", "1.0", "install");
    ASSERT_TRUE(shim.has_value()) << shim.error().message();
    if (read_only) {
      ASSERT_NO_FATAL_FAILURE(read_only->make_read_only());
    }

    auto placed = place_reboot_shim(*shim);
    if (!c.error) {
      ASSERT_TRUE(placed.has_value()) << placed.error().message();
      auto run = run_shim(*shim, {"-r"});
      EXPECT_EQ(run.exit_code, 1) << run.err;  // it ran; the request file cannot be written
      EXPECT_TRUE(run.err.starts_with("qel: reboot request could not be recorded: ")) << run.err;
      continue;
    }
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message(),
              "install " + self->string() + " as " + path.string() + ": " + c.error);
    if (!read_only) {
      EXPECT_EQ(read_phase_marker(data), (PhaseMarker{"web", "1.0", "install", 2, true}));
    }
  }
}

TEST(RebootShimPlacement, FailuresNameWhatCouldNotBeDoneAndLeaveTheHistoryAsItWas) {
  test::TempDir dir;
  // The shim directory's place is taken by a file: with a marker before the run, and without.
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "earlier marker" : "no marker");
    const auto data = dir / (earlier ? "with" : "without");
    fs::create_directories(data);
    std::ofstream(data / "reboot-shim") << "not a directory\n";
    if (earlier) {
      ASSERT_TRUE(write_phase_marker(data, {"web", "1.0", "install", 2, true}));
    }
    auto shim = prepare_reboot_shim(data, "web", "1.0", "install");
    ASSERT_TRUE(shim.has_value()) << shim.error().message();
    EXPECT_EQ(shim->reboot_count, earlier ? 2u : 0u);
    auto placed = place_reboot_shim(*shim);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message(),
              "create " + (data / "reboot-shim").string() + ": Not a directory (os error 20)");
    if (earlier) {
      EXPECT_EQ(rt::read_file(data / "phase-reboot.json").value_or(""),
                R"({"app":"web","version":"1.0","phase":"install","reboot_count":2,"requested":true})");
    } else {
      EXPECT_FALSE(fs::exists(data / "phase-reboot.json"));
    }
  }

  // The marker's place is taken by a directory: the marker cannot be written.
  fs::create_directories(dir / "data" / "phase-reboot.json" / "x");
  auto no_marker = prepare_reboot_shim(dir / "data", "web", "1.0", "install");
  ASSERT_FALSE(no_marker.has_value());
  EXPECT_TRUE(no_marker.error().message().starts_with(
      "write " + (dir / "data" / "phase-reboot.json").string() + ": "))
      << no_marker.error().message();
}

TEST(RebootShimBudget, FiveRequestsAreHonouredThenTheShimGetsNoRequestPath) {
  test::TempDir data;
  ASSERT_TRUE(place_reboot_shim(RebootShim{data.path(), data / "reboot-shim", std::nullopt, 0}).has_value());
  for (std::uint32_t run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    auto shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
    ASSERT_TRUE(shim.has_value()) << shim.error().message();
    EXPECT_EQ(shim->reboot_count, run);
    record_request(*shim);
    auto check = check_reboot_request(*shim);
    ASSERT_TRUE(check.has_value()) << check.error().message();
    EXPECT_EQ(*check, RebootCheck::requested(run + 1));
    EXPECT_FALSE(fs::exists(data / "reboot-request"));
    EXPECT_EQ(read_phase_marker(data.path()),
              (PhaseMarker{"web", "1.0", "install", run + 1, true}));
  }
  auto sixth = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(sixth.has_value());
  EXPECT_EQ(sixth->reboot_count, 5u);
  EXPECT_EQ(sixth->request_path, std::nullopt);
  auto run = run_shim(*sixth, {"/r"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "qel: reboot budget exhausted; request refused\n");
  // A phase that ends without a request ends the history.
  EXPECT_EQ(check_reboot_request(*sixth), RebootCheck::none());
  EXPECT_FALSE(fs::exists(data / "phase-reboot.json"));
}

TEST(RebootShimBudget, AnInterruptedRunAddsOneAndAnotherPhaseStartsAgain) {
  test::TempDir data;
  auto prepare = [&](const char* app, const char* version, const char* phase) {
    auto shim = prepare_reboot_shim(data.path(), app, version, phase);
    EXPECT_TRUE(shim.has_value());
    return shim ? shim->reboot_count : 99u;
  };
  EXPECT_EQ(prepare("web", "1.0", "install"), 0u);
  EXPECT_EQ(prepare("web", "1.0", "install"), 1u);  // never checked nor cleared
  EXPECT_EQ(prepare("web", "1.0", "install"), 2u);
  EXPECT_EQ(prepare("web", "1.0", "finish"), 0u);
  EXPECT_EQ(prepare("web", "1.0", "finish"), 1u);
  EXPECT_EQ(prepare("web", "1.1", "finish"), 0u);
  EXPECT_EQ(prepare("db", "1.1", "finish"), 0u);
  EXPECT_EQ(prepare("DB", "1.1", "finish"), 0u);  // byte comparison

  // A recorded request keeps the count; the count saturates.
  ASSERT_TRUE(write_phase_marker(data.path(), {"web", "1.0", "install", 3, true}));
  EXPECT_EQ(prepare("web", "1.0", "install"), 3u);
  ASSERT_TRUE(write_phase_marker(data.path(), {"web", "1.0", "install", 4294967295u, false}));
  EXPECT_EQ(prepare("web", "1.0", "install"), 4294967295u);
  auto shim = RebootShim{data.path(), data / "reboot-shim", data / "reboot-request", 4294967295u};
  record_request(shim);
  EXPECT_EQ(check_reboot_request(shim), RebootCheck::requested(4294967295u));
}

TEST(RebootShimBudget, CheckingAfterThePhase) {
  test::TempDir data;
  auto shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(shim.has_value());

  // No request: marker and any request file go.
  EXPECT_EQ(check_reboot_request(*shim), RebootCheck::none());
  EXPECT_FALSE(fs::exists(data / "phase-reboot.json"));

  // A request file while the budget is spent is not a request, and is removed.
  auto spent = *shim;
  spent.request_path.reset();
  std::ofstream(data / "reboot-request") << "-r\n";
  EXPECT_EQ(check_reboot_request(spent), RebootCheck::none());
  EXPECT_FALSE(fs::exists(data / "reboot-request"));

  // A request whose marker was deleted: a marker of no phase, so the phase starts again at 0.
  shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(shim.has_value());
  record_request(*shim);
  fs::remove(data / "phase-reboot.json");
  EXPECT_EQ(check_reboot_request(*shim), RebootCheck::requested(1));
  EXPECT_EQ(read_phase_marker(data.path()), (PhaseMarker{"", "", "", 1, true}));
  EXPECT_EQ(prepare_reboot_shim(data.path(), "web", "1.0", "install")->reboot_count, 0u);

  // A marker that cannot be written fails the check; the request is gone all the same.
  shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(shim.has_value());
  record_request(*shim);
  fs::remove(data / "phase-reboot.json");
  fs::create_directories(data / "phase-reboot.json" / "x");
  auto failed = check_reboot_request(*shim);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("write ")) << failed.error().message();
  EXPECT_FALSE(fs::exists(data / "reboot-request"));
}

TEST(RebootShimBudget, ClearingRemovesMarkerAndRequest) {
  test::TempDir data;
  auto shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(shim.has_value());
  record_request(*shim);
  clear_phase_reboot(*shim);
  EXPECT_FALSE(fs::exists(data / "phase-reboot.json"));
  EXPECT_FALSE(fs::exists(data / "reboot-request"));
  clear_phase_reboot(data.path());  // nothing left: still quiet
  clear_phase_reboot(data / "missing");
}

}  // namespace
}  // namespace qel::app
