// The agent tests' entry. Placed as "shutdown" by the install-step tests' reboot shim, this
// executable must act as the shim exactly as the agent does, before anything else.
#include <gtest/gtest.h>

#include "app/reboot_shim.h"

int main(int argc, char** argv) {
  if (auto code = qel::app::run_reboot_shim()) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
