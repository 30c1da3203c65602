// The app tests' entry. Placed as "shutdown" by the reboot-shim tests, this executable must
// act as the shim exactly as the agent does, before anything else.
#include <gtest/gtest.h>

#include "app/reboot_shim.h"

int main(int argc, char** argv) {
  if (auto code = qel::app::run_reboot_shim()) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
