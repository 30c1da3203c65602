// The HTTP library's process-wide set-up, done once before any test of this executable runs,
// as main does before it starts threads. Compiled into each test executable that makes HTTP
// requests (tests/CMakeLists.txt), not into the support library, whose unreferenced objects
// the linker would drop.
#include <gtest/gtest.h>

#include "http/http_client.h"

namespace {

class HttpLibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(qel::http::init_http_library()); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HttpLibraryEnvironment);

}  // namespace
