#include "app/recipe/media_type.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"

namespace qel::app {
namespace {

TEST(MediaType, DetectorThenTextRules) {
  test::ProcessOptions input;
  input.stdin_data = "hello hello hello\n";
  auto gzip = test::run_process({"gzip", "-c"}, input);
  ASSERT_EQ(gzip.exit_code, 0) << gzip.err;
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const std::string qcow2("QFI\xfb\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10\0\0\0\0\x40\0\0\0", 36);
  const struct {
    std::string name;
    std::string bytes;
    std::string type;
  } cases[] = {
      {"gzip", gzip.out, "application/gzip"},
      {"png", png, "image/png"},
      {"qcow2 header", qcow2, "application/x-qemu-disk"},
      {"shebang", "#!/bin/sh\necho hi\n", "text/x-shellscript"},
      {"python shebang", "#!/usr/bin/env python3\nprint(1)\n", "text/x-shellscript"},
      {"json", "[1, 2]", "application/json"},
      {"plain text", "hello world\n", "text/plain"},
      {"empty", "", "text/plain"},
      {"text with a NUL", std::string("ab\0cd", 5), "application/octet-stream"},
      {"Latin-1 text", "caf\xe9\n", "application/octet-stream"},
      {"non-ASCII UTF-8", "caf\xc3\xa9\n", "text/plain"},
      {"C1 control", "a\xc2\x85z", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_media_type(c.bytes), c.type);
  }
}

}  // namespace
}  // namespace qel::app
