#include "app/reboot_shim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rt/os_error.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

// Just the last component counts, less its last extension: "shutdown." has an empty one and
// matches, "shutdown.tar.gz" keeps ".tar" and does not.
TEST(RebootShimName, IsShutdownWithoutExtensionInAnyCase) {
  const struct {
    const char* path;
    bool is_shim;
  } cases[] = {
      {"shutdown", true},
      {"/opt/qel/reboot-shim/shutdown.exe", true},
      {"SHUTDOWN.exe", true},
      {"ShutDown.EXE", true},
      {"shutdown.", true},
      {"qel-agent", false},
      {"shutdown.tar.gz", false},  // stem "shutdown.tar"
      {"shutdowns", false},
      {"shutdow", false},
      {".shutdown", false},  // a hidden name, not an extension
      {"shutdown/qel-agent", false},
      {"\xc5\xbfhutdown", false},  // U+017F folds to "s" in Unicode, not in these eight letters
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_reboot_shim_name(c.path), c.is_shim);
  }
}

// Case matters and differs by form: "/R" is accepted but "-R" is not.
TEST(RebootShimFlag, OnlyTheFourRestartFlagsExactly) {
  const struct {
    const char* arg;
    bool is_flag;
  } cases[] = {
      {"--reboot", true}, {"-r", true},        {"/r", true},       {"/R", true},
      {"-R", false},      {"--REBOOT", false}, {"/reboot", false}, {"/s", false},
      {"r", false},       {"-r ", false},      {"", false},        {"--reboot=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(is_reboot_flag(c.arg), c.is_flag);
  }
}

TEST(RebootShimRequestFile, WrittenWholeOrReportsTheSystemError) {
  test::TempDir dir;
  const auto path = dir / "reboot-request";
  // The old content is longer than the new 8 bytes, so a write that did not truncate would leave
  // its tail behind. The temporary stream closes at the end of this statement, before the file is
  // rewritten.
  std::ofstream(path) << "a much longer request left from before\n";
  ASSERT_TRUE(write_request_file(path, "/r /t 0\n").has_value());
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "/r /t 0\n");

  // The parent directory does not exist and is not created, so the call returns the system's
  // error.
  auto missing = write_request_file(dir / "missing" / "reboot-request", "-r\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(rt::os_error_text(missing.error()), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qel::app
