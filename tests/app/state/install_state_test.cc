/*
 * Checks how install records are named, saved, loaded, removed and listed on disk. Tests that use
 * files point QEL_STATE_DIR at a temporary directory through StateEnv, call the store, and then
 * look at the files themselves or plant some for it to find. The environment is shared by the
 * whole process, so these tests must not run beside others in threads that read or change it.
 * StateEnv is declared after the TempDir, so the variables are restored before the directory
 * object is destroyed.
 */
#include "app/state/install_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "rt/fs.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nothing, unsets) the two variables the store reads, for one scope.
class StateEnv {
 public:
  // Members are initialised before the body runs, so the old values are read before set replaces
  // them.
  StateEnv(std::optional<std::string> state_dir, std::optional<std::string> home)
      : saved_state_(get("QEL_STATE_DIR")), saved_home_(get("HOME")) {
    set("QEL_STATE_DIR", state_dir);
    set("HOME", home);
  }
  // An unset variable must be restored as unset, not as empty: an empty QEL_STATE_DIR gives
  // relative paths, while an unset one makes the store turn to HOME.
  ~StateEnv() {
    set("QEL_STATE_DIR", saved_state_);
    set("HOME", saved_home_);
  }

 private:
  // Copies the value, because a later setenv or unsetenv may invalidate the pointer that getenv
  // returned.
  static std::optional<std::string> get(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saved_state_;
  std::optional<std::string> saved_home_;
};

// Fills just the fields that the shortest record on disk has. The optional ones keep their
// defaults, and a save then leaves them out.
InstallRecord record(std::string app, std::string version) {
  return {.app = std::move(app),
          .version = std::move(version),
          .reference = "ghcr.io/acme/web:1.0",
          .digest = "sha256:ab",
          .platform = "linux/amd64",
          .mode = "service",
          .state = "installed"};
}

// Writes past the store, so a test can plant files that a save would not make. The stream is a
// temporary and is flushed and closed at the end of its statement, so the file is complete on
// return.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Letters, digits, "-", "_" and "." stay; the other bytes in these cases become "%" and two
// upper-case hex digits, byte by byte, so a two-byte UTF-8 character gives two escapes. A part
// that is exactly "." or ".." is escaped too, since as a path component it would name the current
// or parent directory.
TEST(InstallState, PercentEncoding) {
  const struct {
    // A std::string, since one case contains a NUL byte and needs its length stated.
    std::string part;
    std::string encoded;
  } cases[] = {
      {"web/ui", "web%2Fui"},
      {"1.0 beta", "1.0%20beta"},
      {"v1.2.3-rc.1", "v1.2.3-rc.1"},
      {"A_z-09", "A_z-09"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"\xc3\xa9", "%C3%A9"},
      {"a\\b:c%d", "a%5Cb%3Ac%25d"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(percent_encode_part(c.part), c.encoded);
  }
}

// QEL_STATE_DIR wins if it is set and valid UTF-8, even when empty, which gives paths relative to
// the working directory. Otherwise the paths go under .local/state/qel in HOME, and a HOME that is
// unset or not UTF-8 is an error. Empty names are checked before either variable: with both unset
// and an empty app, the message is about the names.
TEST(InstallState, Paths) {
  const std::string kNotUtf8 = "/x\xff";
  const std::string kEmpty = "app and version must be non-empty for install state";
  const std::string kNoHome = "HOME is not set; cannot locate StateDir";
  const struct {
    std::optional<std::string> state_dir;
    std::optional<std::string> home;
    std::string app;
    std::string version;
    std::string record_file;  // or the message
    // In the failing cases this repeats the message, as both functions must fail alike.
    std::string app_dir;
  } cases[] = {
      {"/s", "/h", "web/ui", "1.0 beta", "/s/installs/web%2Fui/1.0%20beta.json", "/s/apps/web%2Fui/1.0%20beta"},
      {"/s", "/h", "web", "v1.2.3-rc.1", "/s/installs/web/v1.2.3-rc.1.json", "/s/apps/web/v1.2.3-rc.1"},
      {"/s", std::nullopt, "..", ".", "/s/installs/%2E%2E/%2E.json", "/s/apps/%2E%2E/%2E"},
      {"", "/h", "web", "1", "installs/web/1.json", "apps/web/1"},
      {std::nullopt, "/home/u", "web", "1", "/home/u/.local/state/qel/installs/web/1.json",
       "/home/u/.local/state/qel/apps/web/1"},
      {kNotUtf8, "/home/u", "web", "1", "/home/u/.local/state/qel/installs/web/1.json",
       "/home/u/.local/state/qel/apps/web/1"},
      {std::nullopt, "", "web", "1", ".local/state/qel/installs/web/1.json", ".local/state/qel/apps/web/1"},
      {std::nullopt, std::nullopt, "web", "1", kNoHome, kNoHome},
      {kNotUtf8, kNotUtf8, "web", "1", kNoHome, kNoHome},
      {std::nullopt, std::nullopt, "", "1", kEmpty, kEmpty},
      {"/s", "/h", "web", "", kEmpty, kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " " + c.version + " in " + c.state_dir.value_or("(unset)"));
    StateEnv env(c.state_dir, c.home);
    auto file = install_record_file(c.app, c.version);
    auto dir = install_app_dir(c.app, c.version);
    // Expected paths are told from messages by how they begin, so a new case whose path begins
    // otherwise would be taken for an error.
    if (c.record_file.starts_with('/') || c.record_file.starts_with("installs") ||
        c.record_file.starts_with(".local")) {
      ASSERT_TRUE(file) << file.error().message();
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(file->string(), c.record_file);
      EXPECT_EQ(dir->string(), c.app_dir);
    } else {
      ASSERT_FALSE(file);
      ASSERT_FALSE(dir);
      EXPECT_EQ(file.error().message(), c.record_file);
      EXPECT_EQ(dir.error().message(), c.app_dir);
      // An empty name is the caller's mistake; a home that cannot be found counts as Io.
      EXPECT_EQ(file.error().kind(),
                c.record_file == kEmpty ? AppErrorKind::InvalidInput : AppErrorKind::Io);
    }
  }
  // The base here already stands for the installs directory: only the encoded app and version are
  // added, with no "installs" between.
  auto empty_app = install_record_path("/base", "", "1");
  ASSERT_FALSE(empty_app);
  EXPECT_EQ(empty_app.error().message(), kEmpty);
  EXPECT_EQ(install_record_path("/base", "a b", "1")->string(), "/base/a%20b/1.json");
}

TEST(InstallState, SavesTheRecordLayoutAndReadsItBack) {
  test::TempDir dir;
  // With HOME unset as well, a store that missed QEL_STATE_DIR would fail instead of writing into
  // the real home directory.
  StateEnv env(dir.path().string(), std::nullopt);
  InstallRecord full = record("web", "1.0");
  full.state = "running";
  full.pid_service = "qel-web";
  // Given out of order on purpose of the comparison below: params are written sorted by key, while
  // blob_digests keep the order they were given in.
  full.params = {{"b", "x\"y"}, {"a", "1"}};
  full.blob_digests = {"sha256:02", "sha256:01"};
  full.materialized_dir = "/srv/web";
  ASSERT_TRUE(save_install_record(full));
  fs::path file = dir / "installs/web/1.0.json";
  // Compared byte for byte, so the field order, the two-space indent and the missing final newline
  // all belong to the layout.
  EXPECT_EQ(*rt::read_file(file),
            "{\n"
            "  \"app\": \"web\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"reference\": \"ghcr.io/acme/web:1.0\",\n"
            "  \"digest\": \"sha256:ab\",\n"
            "  \"platform\": \"linux/amd64\",\n"
            "  \"mode\": \"service\",\n"
            "  \"state\": \"running\",\n"
            "  \"pid_service\": \"qel-web\",\n"
            "  \"params\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"x\\\"y\"\n"
            "  },\n"
            "  \"blob_digests\": [\n"
            "    \"sha256:02\",\n"
            "    \"sha256:01\"\n"
            "  ],\n"
            "  \"materialized_dir\": \"/srv/web\"\n"
            "}");
  // The mask keeps the nine access bits, which must be 0600: nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_install_record("web", "1.0").value(), std::optional(full));

  // A save replaces the earlier record whole.
  InstallRecord minimal = record("web", "1.0");
  ASSERT_TRUE(save_install_record(minimal));
  // Fields without a value are left out, not written as null, and none of the earlier optional
  // ones survive.
  EXPECT_EQ(*rt::read_file(file),
            "{\n"
            "  \"app\": \"web\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"reference\": \"ghcr.io/acme/web:1.0\",\n"
            "  \"digest\": \"sha256:ab\",\n"
            "  \"platform\": \"linux/amd64\",\n"
            "  \"mode\": \"service\",\n"
            "  \"state\": \"installed\"\n"
            "}");
  EXPECT_EQ(load_install_record("web", "1.0").value(), std::optional(minimal));
  EXPECT_EQ(fs::directory_iterator(dir / "installs/web")->path(), file) << "no file left beside it";

  auto empty = save_install_record(record("", "1"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), AppErrorKind::InvalidInput);
}

TEST(InstallState, LoadAndRemoveWhatIsNotThere) {
  test::TempDir dir;
  StateEnv env(dir.path().string(), std::nullopt);
  // The result wraps an optional, so a missing record is a success holding nothing, apart from a
  // record that cannot be read.
  EXPECT_EQ(load_install_record("web", "9").value(), std::nullopt);
  EXPECT_TRUE(remove_install_record("web", "9"));
  // Neither loading nor removing may create directories as a side effect.
  EXPECT_FALSE(fs::exists(dir / "installs"));

  // A file that is there but does not parse is an error naming its path, and must not pass for a
  // missing record.
  write_file(dir / "installs/web/1.json", "{}");
  auto broken = load_install_record("web", "1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "parse " + (dir / "installs/web/1.json").string() + ": missing field `app` at line 1 column 2");
  EXPECT_EQ(broken.error().kind(), AppErrorKind::Io);

  // A record that cannot be created: a file stands where its directory would.
  write_file(dir / "installs/blocked", "");
  auto blocked = save_install_record(record("blocked", "1"));
  ASSERT_FALSE(blocked);
  // The text after the colon is the system's reason, so only the start is compared.
  EXPECT_TRUE(blocked.error().message().starts_with("create " + (dir / "installs/blocked").string() + ": "))
      << blocked.error().message();
}

TEST(InstallState, RemovingTheLastVersionRemovesTheAppDirectory) {
  test::TempDir dir;
  StateEnv env(dir.path().string(), std::nullopt);
  ASSERT_TRUE(save_install_record(record("web", "1")));
  ASSERT_TRUE(save_install_record(record("web", "2")));
  // The app directory has to stay while 2.json is in it; only the second removal may take it away.
  ASSERT_TRUE(remove_install_record("web", "1"));
  EXPECT_FALSE(fs::exists(dir / "installs/web/1.json"));
  EXPECT_TRUE(fs::exists(dir / "installs/web/2.json"));
  ASSERT_TRUE(remove_install_record("web", "2"));
  EXPECT_FALSE(fs::exists(dir / "installs/web"));
  EXPECT_TRUE(fs::exists(dir / "installs"));
}

std::vector<std::string> names(const std::vector<InstallRecord>& records) {
  std::vector<std::string> out;
  for (const InstallRecord& r : records) out.push_back(r.app + "/" + r.version);
  return out;
}

TEST(InstallState, Listing) {
  test::TempDir dir;
  StateEnv env(dir.path().string(), std::nullopt);
  // Nothing has been saved, so there is no installs directory yet, and that lists as empty.
  auto none = list_install_records();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  for (auto [app, version] : {std::pair{"b", "1"}, {"a", "2"}, {"a", "10"}}) {
    ASSERT_TRUE(save_install_record(record(app, version)));
  }
  // Skipped: a stray file, a temporary file an interrupted save left, a file named ".json",
  // a linked app directory, a file among the app directories.
  write_file(dir / "installs/a/notes.txt", "notes");
  // None of these stray files holds a complete record, so reading one would make the whole listing
  // fail.
  write_file(dir / "installs/a/.3.json.tmp-Xy12Ab", "{\"app\":");
  write_file(dir / "installs/a/.json", "{}");
  write_file(dir / "installs/stray.json", "{}");
  // Following the link would list both records of "a" a second time.
  fs::create_directory_symlink(dir / "installs/a", dir / "installs/linked");
  // Listed under its own "app", whatever directory holds it.
  InstallRecord moved = record("c", "1");
  write_file(dir / "installs/b/c-1.json", write_install_record(moved));

  auto all = list_install_records();
  ASSERT_TRUE(all) << all.error().message();
  // Sorted by app and then by version as text, which puts "10" before "2".
  EXPECT_EQ(names(*all), (std::vector<std::string>{"a/10", "a/2", "b/1", "c/1"}));
  auto only_a = list_install_records("a");
  ASSERT_TRUE(only_a);
  EXPECT_EQ(names(*only_a), (std::vector<std::string>{"a/10", "a/2"}));
  // "c" has no directory of its own, so the filter must go by the "app" inside each record and not
  // by directory name.
  EXPECT_EQ(names(*list_install_records("c")), std::vector<std::string>{"c/1"});
  EXPECT_TRUE(list_install_records("nobody")->empty());

  // The broken file lies under "b", yet it fails a listing of "a": which app a record belongs to
  // is known only once it has been parsed.
  write_file(dir / "installs/b/bad.json", "{}");
  auto failed = list_install_records("a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "parse " + (dir / "installs/b/bad.json").string() +
                                          ": missing field `app` at line 1 column 2");
}

}  // namespace
}  // namespace qel::app
