// The HTTP library's process-wide set-up, done once before any test of this executable runs,
// as main does before it starts threads.
#include <gtest/gtest.h>

#include "agent/http_client.h"

namespace {

class HttpLibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(qel::agent::init_http_library()); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HttpLibraryEnvironment);

}  // namespace
