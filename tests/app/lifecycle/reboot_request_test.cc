#include "app/lifecycle/reboot_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/lifecycle/phase_marker.h"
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
  EXPECT_FALSE(fs::exists(data / "reboot-shim" / "shutdown.cmd"));
  EXPECT_EQ(read_phase_marker(data.path()), (PhaseMarker{"web", "1.0", "install", 0, false}));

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

// A directory on /dev/shm (tmpfs) when that is another file system than this executable's.
class OtherFileSystemDir {
 public:
  OtherFileSystemDir() {
    std::string pattern = "/dev/shm/qel-test-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~OtherFileSystemDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(RebootShimPlacement, CopiesTheBinaryAcrossFileSystems) {
  OtherFileSystemDir data;
  if (data.path().empty()) GTEST_SKIP() << "no /dev/shm here";
  struct stat there {};
  ::stat(data.path().c_str(), &there);
  if (there.st_dev == stat_of("/proc/self/exe").st_dev)
    GTEST_SKIP() << "/dev/shm is on this executable's file system";

  auto shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(shim.has_value()) << shim.error().message();
  const auto placed = stat_of(shim->shim_dir / "shutdown");
  EXPECT_EQ(placed.st_mode & 07777, 0755u);
  EXPECT_EQ(placed.st_size, stat_of("/proc/self/exe").st_size);
  EXPECT_EQ(placed.st_nlink, 1u);

  auto run = run_shim(*shim, {"/R", "/t", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(rt::read_file(data.path() / "reboot-request").value_or(""), "/R /t 5\n");
}

TEST(RebootShimPlacement, AShimThatCannotBeRemovedStays) {
  test::TempDir data;
  fs::create_directories(data / "reboot-shim" / "shutdown" / "busy");
  auto shim = prepare_reboot_shim(data.path(), "web", "1.0", "install");
  ASSERT_TRUE(shim.has_value()) << shim.error().message();
  EXPECT_TRUE(fs::is_directory(data / "reboot-shim" / "shutdown" / "busy"));
  EXPECT_TRUE(shim->request_path.has_value());
  EXPECT_TRUE(read_phase_marker(data.path()).has_value());
}

TEST(RebootShimPlacement, FailuresNameWhatCouldNotBeDone) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "not a directory\n";
  auto no_dir = prepare_reboot_shim(dir / "file", "web", "1.0", "install");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(), "create " + (dir / "file" / "reboot-shim").string() +
                                          ": Not a directory (os error 20)");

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
