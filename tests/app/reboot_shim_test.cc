#include "app/reboot_shim.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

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

}  // namespace
}  // namespace qel::app
