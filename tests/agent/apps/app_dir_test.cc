#include "agent/apps/app_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InstallMarker, ReadsMarkersAndNothingElse) {
  test::TempDir dir;
  const auto path = dir / ".qel-install.json";
  const struct {
    const char* name;
    std::string text;
    std::optional<InstallMarker> marker;
  } cases[] = {
      {"written form", R"({"digest":"sha256:ab","installed":true})",
       InstallMarker{"sha256:ab", true}},
      {"members in any order, further ones ignored, white space around",
       " \t\r\n{\"installed\": false, \"digest\": \"sha256:ab\", \"size\": 5, \"x\": [{}]}\n",
       InstallMarker{"sha256:ab", false}},
      {"two-element array", R"(["sha256:cd", true])", InstallMarker{"sha256:cd", true}},
      {"escapes", R"({"digest":"a\"b\\c\u00e9","installed":true})",
       InstallMarker{"a\"b\\c\xC3\xA9", true}},
      {"no installed", R"({"digest":"sha256:ab"})", std::nullopt},
      {"no digest", R"({"installed":true})", std::nullopt},
      {"installed as a string", R"({"digest":"sha256:ab","installed":"true"})", std::nullopt},
      {"digest as a number", R"({"digest":5,"installed":true})", std::nullopt},
      {"null digest", R"({"digest":null,"installed":true})", std::nullopt},
      {"a character after it", "{\"digest\":\"d\",\"installed\":true}x", std::nullopt},
      {"a second document", "{\"digest\":\"d\",\"installed\":true} {}", std::nullopt},
      {"duplicate key", R"({"digest":"a","digest":"b","installed":true})", std::nullopt},
      {"three elements", R"(["d", true, 1])", std::nullopt},
      {"one element", R"(["d"])", std::nullopt},
      {"swapped elements", R"([true, "d"])", std::nullopt},
      {"empty file", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"cut short", R"({"digest":"sha256:ab","inst)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_install_marker(dir.path()), c.marker);
  }
  fs::remove(path);
  EXPECT_EQ(read_install_marker(dir.path()), std::nullopt);  // missing
  fs::create_directory(path);
  EXPECT_EQ(read_install_marker(dir.path()), std::nullopt);  // a directory of that name
}

TEST(InstallMarker, WritesCompactBytesWhole) {
  test::TempDir dir;
  const auto path = dir / ".qel-install.json";
  const struct {
    InstallMarker marker;
    std::string bytes;
  } cases[] = {
      {{"sha256:ab", false}, R"({"digest":"sha256:ab","installed":false})"},
      {{"sha256:\"quoted\"", true}, R"({"digest":"sha256:\"quoted\"","installed":true})"},
      {{"back\\slash\ttab\x01", true}, R"({"digest":"back\\slash\ttab\u0001","installed":true})"},
      {{"", false}, R"({"digest":"","installed":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encode_install_marker(c.marker), c.bytes);
    write_install_marker(c.marker, dir.path());  // replaces the one before
    EXPECT_EQ(read(path), c.bytes);
    EXPECT_EQ(read_install_marker(dir.path()), c.marker);
    // Nothing but the marker: no temporary file stays beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".qel-install.json"});
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Failures are silent and change nothing.
  write_install_marker({"d", true}, dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(AppDir, NamesAndVersionsLandTwoLevelsBelowApps) {
  const fs::path root = "/var/lib/qel-agent";
  const struct {
    std::string name, version;
    std::string dir;  // below root / "apps"
  } cases[] = {
      {"web", "1.0", "web/1.0"},
      {"my app", "release/2", "my_app/release_2"},
      {"web", "default", "web/default"},
      {"", "", "_/_"},
      {".", ".", "_./_."},
      {"..", "..", "_../_.."},
      {"...", "default", "_.../default"},
      {"../x", "a/../../b", ".._x/a_.._.._b"},
      {"/etc", "/", "_etc/_"},
      {"\xC3\xA9", "\xF0\x9F\x98\x80", "_/_"},  // a character of two or four bytes: one '_'
      {"a\\b:c\0d"s, ".hidden", "a_b_c_d/.hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto dir = app_dir_for(root, c.name, c.version).path();
    EXPECT_EQ(dir, root / "apps" / c.dir);
    const auto rel = dir.lexically_normal().lexically_relative(root / "apps");
    EXPECT_EQ(std::distance(rel.begin(), rel.end()), 2);
    EXPECT_NE(*rel.begin(), "..");
  }
  // A relative root stays relative; nothing is created.
  test::TempDir tmp;
  EXPECT_EQ(app_dir_for("data", "web", "1"), rt::AnchoredDir("data/apps", {"web", "1"}));
  EXPECT_EQ(app_dir_for(tmp.path(), "web", "1").path(), tmp / "apps/web/1");
  EXPECT_FALSE(fs::exists(tmp / "apps"));
}

// Below "apps" nothing is followed: a link at the version directory or at the file reads as
// a missing file, and a write never lands where a link points. The data directory and "apps"
// are taken as they are.
TEST(AppDir, NoFileIsReadOrWrittenThroughALinkBelowApps) {
  test::TempDir root;
  const auto dir = app_dir_for(root.path(), "web", "1");
  const std::string marker = R"({"digest":"d","installed":true})";
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside/.qel-install.json") << marker;
  std::ofstream(root / "outside/app.config.v1.json") << "{}";
  const std::string looped = "read config: Too many levels of symbolic links (os error 40)";

  fs::create_directories(root / "apps/web");
  fs::create_symlink(root / "outside", root / "apps/web/1");
  EXPECT_EQ(read_install_marker(dir), std::nullopt);
  EXPECT_FALSE(has_app_config(dir));
  EXPECT_EQ(read_app_config(dir).error().message, looped);
  write_install_marker({"other", false}, dir);
  EXPECT_EQ(read(root / "outside/.qel-install.json"), marker);

  fs::remove(root / "apps/web/1");
  fs::create_directory(root / "apps/web/1");
  for (const char* name : {".qel-install.json", "app.config.v1.json"}) {
    fs::create_symlink(root / "outside" / name, root / "apps/web/1" / name);
  }
  EXPECT_EQ(read_install_marker(dir), std::nullopt);
  EXPECT_FALSE(has_app_config(dir));
  EXPECT_EQ(read_app_config(dir).error().message, looped);
  write_install_marker({"other", false}, dir);  // in the link's place
  EXPECT_FALSE(fs::is_symlink(root / "apps/web/1/.qel-install.json"));
  EXPECT_EQ(read_install_marker(dir), (InstallMarker{"other", false}));
  EXPECT_EQ(read(root / "outside/.qel-install.json"), marker);

  fs::create_directories(root / "disk/apps/web/2");
  std::ofstream(root / "disk/apps/web/2/app.config.v1.json") << "{}";
  fs::create_symlink(root / "disk", root / "linked-data");
  fs::create_directories(root / "data");
  fs::create_symlink(root / "disk/apps", root / "data/apps");
  for (const char* data : {"linked-data", "data"}) {
    SCOPED_TRACE(data);
    const auto linked = app_dir_for(root / data, "web", "2");
    EXPECT_TRUE(read_app_config(linked).has_value());
    write_install_marker({data, true}, linked);
    EXPECT_EQ(read_install_marker(linked), (InstallMarker{data, true}));
  }
}

TEST(AppDir, ReadAppConfigTellsReadFromParseFailures) {
  test::TempDir dir;
  auto missing = read_app_config(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AppConfigError::Kind::Read);
  EXPECT_EQ(missing.error().message, "read config: No such file or directory (os error 2)");

  fs::create_directory(dir / "app.config.v1.json");
  auto directory = read_app_config(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, AppConfigError::Kind::Read);
  EXPECT_EQ(directory.error().message, "read config: Is a directory (os error 21)");
  fs::remove(dir / "app.config.v1.json");

  const std::string invalid = R"({"install": 5})";
  std::ofstream(dir / "app.config.v1.json") << invalid;
  auto bad = read_app_config(dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, AppConfigError::Kind::Parse);
  EXPECT_EQ(bad.error().message,
            "parse config: " + app::parse_app_config(invalid).error().message());

  std::ofstream(dir / "app.config.v1.json", std::ios::trunc)
      << R"({"install": {"command": "echo hi"}, "params": {"properties": {"a": {}}}})";
  auto good = read_app_config(dir.path());
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_TRUE(good->install.has_value());
  ASSERT_TRUE(good->params.has_value());
  EXPECT_TRUE(good->params->properties.contains("a"));
}

}  // namespace
}  // namespace qel::agent
