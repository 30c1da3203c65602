/*
 * Pins the exact bytes write_phase_marker puts into phase-reboot.json and what read_phase_marker
 * accepts from that file. The first test goes both ways through one directory; the second writes
 * the file by hand, so the reader also meets text the writer would not produce; the last makes the
 * write fail. Bad content reads as an empty optional, just as an absent file does, while a failed
 * write returns an error with a message.
 */
#include "app/lifecycle/phase_marker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rt/fs.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed when the statement ends and the bytes are
// there for the read that follows.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PhaseMarker, WrittenCompactInMemberOrderWithoutALineFeed) {
  const struct {
    PhaseMarker marker;
    std::string_view bytes;
  } cases[] = {
      {{"web", "1.2.3", "install", 0, false},
       R"({"app":"web","version":"1.2.3","phase":"install","reboot_count":0,"requested":false})"},
      {{"a\"b\\c", "v\n1\x01", "install", 4294967295u, true},
       R"({"app":"a\"b\\c","version":"v\n1\u0001","phase":"install","reboot_count":4294967295,)"
       R"("requested":true})"},
      {{"", "", "", 1, true},
       R"({"app":"","version":"","phase":"","reboot_count":1,"requested":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    test::TempDir dir;
    ASSERT_TRUE(write_phase_marker(dir.path(), c.marker).has_value());
    // An unreadable file becomes "", which no case expects, so it shows as a mismatch.
    EXPECT_EQ(rt::read_file(dir / "phase-reboot.json").value_or(""), c.bytes);
    EXPECT_EQ(read_phase_marker(dir.path()), c.marker);
  }
}

TEST(PhaseMarker, AnythingButOneWellFormedMarkerCountsAsNone) {
  const PhaseMarker full{"web", "1", "install", 3, true};
  // Expected where `requested` is left out, as an object member or as the fifth array element:
  // absence means false, but an explicit null voids the marker.
  const PhaseMarker unrequested{"web", "1", "install", 3, false};
  // 4294967296 is one past the 32-bit range and must be refused, not wrapped to 0. An unknown
  // member is skipped, whereas a repeated one, a sixth array element or text after the value voids
  // the marker.
  const struct {
    std::string_view bytes;
    std::optional<PhaseMarker> marker;
  } cases[] = {
      {R"({"app":"web","version":"1","phase":"install","reboot_count":3,"requested":true})", full},
      {R"( {"requested":true,"reboot_count":3,"phase":"install","version":"1","app":"web"} )"
       "\n",
       full},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":3})", unrequested},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":3,"x":{"y":[1,null]}})",
       unrequested},
      {R"(["web","1","install",3,true])", full},
      {R"(["web","1","install",3])", unrequested},
      {R"(["web","1","install"])", std::nullopt},
      {R"(["web","1","install",3,true,1])", std::nullopt},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":-1})", std::nullopt},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":2.5})", std::nullopt},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":4294967296})", std::nullopt},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":"3"})", std::nullopt},
      {R"({"version":"1","phase":"install","reboot_count":3})", std::nullopt},
      {R"({"app":null,"version":"1","phase":"install","reboot_count":3})", std::nullopt},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":3,"requested":null})",
       std::nullopt},
      {R"({"app":"web","app":"web","version":"1","phase":"install","reboot_count":3})",
       std::nullopt},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":3}x)", std::nullopt},
      {R"({"app":"web","version":"1","phase":"install","reboot_count":3}{})", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    test::TempDir dir;
    write_bytes(dir / "phase-reboot.json", c.bytes);
    EXPECT_EQ(read_phase_marker(dir.path()), c.marker);
  }
  test::TempDir empty;
  EXPECT_EQ(read_phase_marker(empty.path()), std::nullopt);
  // Here the name exists but is no readable file, which also counts as no marker.
  fs::create_directory(empty / "phase-reboot.json");
  EXPECT_EQ(read_phase_marker(empty.path()), std::nullopt);
}

TEST(PhaseMarker, AFailedWriteNamesTheFile) {
  test::TempDir dir;
  // Never created, and the writer does not create it either, so the write ends in error 2.
  const auto missing = dir / "missing";
  auto written = write_phase_marker(missing, PhaseMarker{"web", "1", "install", 0, false});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "write " + (missing / "phase-reboot.json").string() +
                                           ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qel::app
