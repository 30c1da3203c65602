/*
 * Checks how a version, a list of parameters and an optional reboot shim become the variables and
 * files of a phase. The fixture points TMPDIR at a directory of its own and runs build_phase_env
 * to completion, so a test can compare the variables and then look at what is left on disk.
 * FakeResolver answers secret lookups and records them, which also shows when none should have
 * happened. Further tests cover the parameter directory itself, from preparation to removal, and
 * the links and names that must be refused. After a failed build the tests check that its files
 * are gone.
 */
#include "app/process/phase_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/process/param_files.h"
#include "app/process/secret_resolver.h"
#include "rt/runtime.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Answers from a fixed table. A table entry may itself be a failure, and a reference that is not
// in the table fails with "unknown secret".
class FakeResolver : public SecretResolver {
 public:
  std::map<std::string, Result<std::string>> answers;
  std::vector<std::string> asked;

  // The body starts only when awaited, so the string behind `reference` must live until then.
  asio::awaitable<Result<std::string>> resolve(const std::string& reference) override {
    // Recorded before the lookup, so that failed requests are counted too.
    asked.push_back(reference);
    auto it = answers.find(reference);
    if (it == answers.end()) co_return fail("unknown secret");
    co_return it->second;
  }
};

ParamEntry text(std::string name, std::string value, bool as_file = false,
                ParamLifetime lifetime = ParamLifetime::runtime) {
  return ParamEntry{std::move(name), ParamValue::text(std::move(value)), as_file, lifetime};
}

// The as_file flag is false on purpose: a secret is expected to become a file without asking for
// it.
ParamEntry secret(std::string name, std::string reference,
                  ParamLifetime lifetime = ParamLifetime::startup) {
  return ParamEntry{std::move(name), ParamValue::secret_ref(std::move(reference)), false,
                    lifetime};
}

// Of two entries with the same name the later one stays. The order of the list does not matter to
// the tests beyond that; they expect entries to be handled in name order, with upper case before
// lower case.
ParamEntries entries(std::vector<ParamEntry> list) {
  ParamEntries out;
  for (auto& e : list) out.insert_or_assign(e.name, std::move(e));
  return out;
}

// A missing file reads as an empty string, so comparing with non-empty contents also proves that
// the file exists. Bytes such as NUL come through unchanged.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the path itself, so a link would not pass with the mode of its target. The mask
// drops the file type and keeps the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted, because a directory is listed in no particular order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a private temporary directory as TMPDIR, so the parameter files of an
// install run can be counted.
class PhaseEnvTest : public ::testing::Test {
 protected:
  PhaseEnvTest() {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    saved_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~PhaseEnvTest() override {
    // An unset TMPDIR is kept apart from an empty one, so the next test finds exactly the earlier
    // state. This also undoes changes a test made to TMPDIR itself.
    if (saved_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Without `dir`, parameter files are expected in a new directory below TMPDIR. The resolver may
  // be null; otherwise it must outlive the call, which holds here because block_on returns after
  // the build has finished.
  AppResult<PhaseEnv> build(SecretResolver* resolver, std::optional<fs::path> dir,
                            std::string version, ParamEntries list,
                            std::optional<RebootShim> shim = std::nullopt) {
    return rt_.block_on(build_phase_env(resolver, std::move(dir), std::move(version),
                                        std::move(shim), std::move(list)));
  }

  rt::Runtime rt_{2};
  // Must be declared before tmp_ and params_, whose initializers use it.
  test::TempDir root_;
  fs::path tmp_ = root_ / "tmp";
  // Not created by the fixture; a test that wants files here creates it first.
  fs::path params_ = root_ / "params";
  std::optional<std::string> saved_tmpdir_;
};

// Names become upper case, and a value delivered as a file gets a variable ending in _FILE that
// holds its path. Later entries overwrite earlier variables but not earlier files: "x" sets X_FILE
// to its path, then "x_file" sets X_FILE to "plain", and the file x is still written and listed.
// "Key" and "key" likewise leave two files but one KEY_FILE.
TEST_F(PhaseEnvTest, VariablesAndFilesOfThePartsCases) {
  fs::create_directories(params_);
  FakeResolver resolver;
  // The NUL and the byte 0xff would be lost or changed if the secret were handled as a C string or
  // as UTF-8 text.
  resolver.answers = {{"vault://db", "s3cret\0\xff"s}};
  const auto D = params_.string();
  const struct {
    const char* name;
    // Only the exact word "default" suppresses APP_VERSION; "Default" is a version like others.
    std::string version;
    std::vector<ParamEntry> list;
    PhaseVars vars;
    std::map<std::string, std::string> files;  // name in the parameter directory -> contents
    // File names in the expected order, split by the lifetime of the parameter.
    std::vector<std::string> runtime_files, startup_files;
  } cases[] = {
      {"default version", "default", {}, {}, {}, {}, {}},
      {"other version", "Default", {}, {{"APP_VERSION", "Default"}}, {}, {}, {}},
      {"text and bool and number",
       "1.0",
       {text("db_host", "10.0.0.5"),
        {"debug", {ParamValue::Bool{true}}, false, ParamLifetime::runtime},
        {"port", {ParamValue::Number{"8080"}}, false, ParamLifetime::runtime}},
       {{"APP_VERSION", "1.0"}, {"DB_HOST", "10.0.0.5"}, {"DEBUG", "true"}, {"PORT", "8080"}},
       {}, {}, {}},
      {"text as file",
       "default",
       {text("ca", "PEM", true)},
       {{"CA_FILE", D + "/ca"}},
       {{"ca", "PEM"}},
       {"ca"},
       {}},
      {"a secret is always a file, its bytes unchanged",
       "default",
       {secret("db_password", "vault://db")},
       {{"DB_PASSWORD_FILE", D + "/db_password"}},
       {{"db_password", "s3cret\0\xff"s}},
       {},
       {"db_password"}},
      {"file value and a false bool as file",
       "default",
       {{"blob", {ParamValue::File{"/src/blob", "bytes"}}, false, ParamLifetime::startup},
        {"flag", {ParamValue::Bool{false}}, true, ParamLifetime::runtime}},
       {{"BLOB_FILE", D + "/blob"}, {"FLAG_FILE", D + "/flag"}},
       {{"blob", "bytes"}, {"flag", "false"}},
       {"flag"},
       {"blob"}},
      {"foo after FOO wins", "default", {text("foo", "lower"), text("FOO", "upper")},
       {{"FOO", "lower"}}, {}, {}, {}},
      {"x_file after x's file variable",
       "default",
       {text("x", "file text", true), text("x_file", "plain")},
       {{"X_FILE", "plain"}},
       {{"x", "file text"}},
       {"x"},
       {}},
      {"a parameter replaces APP_VERSION", "2.0", {text("app_version", "mine")},
       {{"APP_VERSION", "mine"}}, {}, {}, {}},
      {"Key and key", "default", {text("Key", "K", true), text("key", "k", true)},
       {{"KEY_FILE", D + "/key"}}, {{"Key", "K"}, {"key", "k"}}, {"Key", "key"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory, and an existing file makes a build fail, so the files of the
    // previous row must go first.
    for (const auto& f : fs::directory_iterator(params_)) fs::remove(f.path());
    auto r = build(&resolver, params_, c.version, entries(c.list));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->vars, c.vars);
    std::map<std::string, std::string> files;
    // Reads the directory rather than the result, so a file that was written but not reported
    // would show up.
    for (const auto& name : names_in(params_)) files[name] = read(params_ / name);
    EXPECT_EQ(files, c.files);
    std::vector<std::string> runtime, startup;
    for (const auto& p : r->runtime_files) runtime.push_back(p.filename().string());
    for (const auto& p : r->startup_files) startup.push_back(p.filename().string());
    EXPECT_EQ(runtime, c.runtime_files);
    EXPECT_EQ(startup, c.startup_files);
  }
  // With a parameter directory given, nothing may land in the temporary one.
  EXPECT_TRUE(names_in(tmp_).empty());
}

// Two parameters try to claim the shim's variables. They lose, because the shim's values are
// applied after the parameters.
TEST_F(PhaseEnvTest, RebootVariablesComeLast) {
  RebootShim shim{"/data", "/data/reboot-shim", "/data/reboot-request", 0};
  auto r = build(nullptr, std::nullopt, "1.0",
                 entries({text("path", "mine"), text("qel_reboot_request", "mine")}), shim);
  ASSERT_TRUE(r.has_value());
  const char* agent_path = std::getenv("PATH");
  // The shim directory is put before the PATH of this process, not before the parameter's "mine".
  EXPECT_EQ(r->vars.at("PATH"), "/data/reboot-shim:" + std::string(agent_path ? agent_path : ""));
  EXPECT_EQ(r->vars.at("QEL_REBOOT_REQUEST"), "/data/reboot-request");
  EXPECT_EQ(r->vars.at("APP_VERSION"), "1.0");
}

TEST_F(PhaseEnvTest, ApplyRebootEnv) {
  const struct {
    const char* name;
    // nullopt is an unset PATH and "" an empty one. Both give the shim directory followed by a
    // lone separator.
    std::optional<std::string> agent_path;
    // A directory holding a colon would be split in two by whoever reads PATH. For
    // "/d:x/reboot-shim" the expected value is that directory alone, without the agent's entries.
    std::string shim_dir;
    bool request;
    std::string path;
  } cases[] = {
      {"prepended", "/usr/bin:/bin", "/data/reboot-shim", true, "/data/reboot-shim:/usr/bin:/bin"},
      {"empty entries stay", "/a::/b:", "/s", true, "/s:/a::/b:"},
      {"empty PATH", "", "/s", true, "/s:"},
      {"no PATH", std::nullopt, "/s", false, "/s:"},
      {"a shim directory holding the separator stands alone", "/usr/bin", "/d:x/reboot-shim",
       true, "/d:x/reboot-shim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RebootShim shim{"/d", c.shim_dir, std::nullopt, 5};
    if (c.request) shim.request_path = "/d/reboot-request";
    // The PATH already in the map must be discarded, since the new one is built from the lookup
    // below. OTHER shows that unrelated variables are left alone.
    PhaseVars vars = {{"PATH", "replaced"}, {"OTHER", "kept"}};
    // The lookup is passed in, so a row can set or unset PATH without touching the environment of
    // the test process.
    apply_reboot_env(vars, &shim, [&](std::string_view name) {
      return name == "PATH" ? c.agent_path : std::nullopt;
    });
    PhaseVars expected = {{"PATH", c.path}, {"OTHER", "kept"}};
    if (c.request) expected["QEL_REBOOT_REQUEST"] = "/d/reboot-request";
    EXPECT_EQ(vars, expected);
  }
  // A null shim means no reboot support: even PATH stays as the parameters set it.
  PhaseVars untouched = {{"PATH", "mine"}};
  apply_reboot_env(untouched, nullptr);
  EXPECT_EQ(untouched, (PhaseVars{{"PATH", "mine"}}));
}

TEST_F(PhaseEnvTest, PlainTextFormAndUpperCase) {
  EXPECT_EQ(phase_env("default", {{"db_host", "h"}, {"Mixed_Case", "m"}}, nullptr),
            (PhaseVars{{"DB_HOST", "h"}, {"MIXED_CASE", "m"}}));
  EXPECT_EQ(phase_env("3", {}, nullptr), (PhaseVars{{"APP_VERSION", "3"}}));
  // Only a to z change. The bytes of "ß" and "ä" lie outside ASCII and must pass through
  // untouched.
  EXPECT_EQ(upper_ascii("straße-ä_1z"), "STRAßE-ä_1Z");
}

TEST_F(PhaseEnvTest, TemporaryFilesAreNewAndPrivate) {
  // A umask that takes the owner's write and search bits must not change the modes.
  const mode_t old_mask = ::umask(0277);
  // Under this mask a directory asked for with 0700 would come out as 0500 and a file asked for
  // with 0600 as 0400, so the mode checks below fail if creation alone decides. The mask applies
  // to the whole process and is therefore put back before the first assertion can leave the test.
  auto r = build(nullptr, std::nullopt, "default",
                 entries({text("token", "t0k3n", true), text("other", "o", true)}));
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->runtime_files.size(), 2u);
  // One private directory of this build holds the files.
  ASSERT_TRUE(r->temp_dir.has_value());
  EXPECT_EQ(names_in(tmp_), std::vector<std::string>{r->temp_dir->filename().string()});
  EXPECT_TRUE(r->temp_dir->filename().string().starts_with("qel-params-"));
  EXPECT_EQ(mode_of(*r->temp_dir), 0700u);
  // Index 1, because "other" sorts before "token".
  const auto& token = r->runtime_files[1];
  EXPECT_EQ(token.parent_path(), *r->temp_dir);
  const auto prefix = "qel-param-" + std::to_string(::getpid()) + "-token-";
  const auto name = token.filename().string();
  EXPECT_TRUE(name.starts_with(prefix)) << name;
  // npos means that nothing but digits follows the prefix.
  EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), std::string::npos) << name;
  // More than 18 digits: a count of nanoseconds since 1970 has had 19 since 2001.
  EXPECT_GT(name.size(), prefix.size() + 18);  // nanoseconds since 1970
  EXPECT_EQ(read(token), "t0k3n");
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(r->vars.at("TOKEN_FILE"), token.string());
  // The private directory must go along with its files, or tmp_ would not be empty.
  remove_phase_files(*r);
  EXPECT_TRUE(names_in(tmp_).empty());

  // Without files, no directory.
  auto plain = build(nullptr, std::nullopt, "default", entries({text("a", "A")}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->temp_dir.has_value());
  EXPECT_TRUE(names_in(tmp_).empty());

  // A missing temporary directory fails the build.
  ::setenv("TMPDIR", (root_ / "gone").c_str(), 1);
  // TMPDIR now names a directory that was never created. The error shows the name pattern with its
  // X characters, since no real name was made.
  auto missing = build(nullptr, std::nullopt, "default", entries({text("token", "t", true)}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "create " + (root_ / "gone").string() +
                                           "/qel-params-XXXXXX: No such file or directory (os "
                                           "error 2)");
}

TEST_F(PhaseEnvTest, ParameterDirectoryIsPrivateAndRecreatedEmpty) {
  const auto app = root_ / "app";
  // Leftovers of an earlier run, a directory and a file, to show that the preparation clears both
  // kinds.
  fs::create_directories(app / ".qel-params" / "old");
  std::ofstream(app / ".qel-params" / "stale") << "x";
  auto dir = prepare_params_dir(app);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, app / ".qel-params");
  EXPECT_TRUE(names_in(*dir).empty());
  EXPECT_EQ(mode_of(*dir), 0700u);

  // Files are always new: an existing one (or a hard link to another file) is refused and
  // left as it was.
  std::ofstream(*dir / "ca") << "old contents";
  auto r = build(nullptr, *dir, "default", entries({text("ca", "new", true)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write " + (*dir / "ca").string() + ": File exists (os error 17)");
  EXPECT_EQ(read(*dir / "ca"), "old contents");

  // The file "ca" is still inside, so the removal has to take the contents too.
  remove_params_dir(app);
  EXPECT_FALSE(fs::exists(*dir));
  remove_params_dir(app);  // nothing to remove: no failure

  std::ofstream(root_ / "file") << "x";
  // The app directory is a regular file here, so nothing can be created below it.
  auto blocked = prepare_params_dir(root_ / "file");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "create " + (root_ / "file" / ".qel-params").string() + ": Not a directory (os error 20)");
}

// Below the app directory's anchor nothing is followed: a link at the version directory
// fails the preparation and the removal leaves where it points alone; a link at ".qel-params"
// is removed itself, never what it points at.
TEST_F(PhaseEnvTest, ParameterDirectoryFollowsNoLinkBelowTheAnchor) {
  const std::vector<std::string> kept{"keep"};
  // The target has a .qel-params of its own with a file in it. If the link were followed, there
  // would be something to delete, and the check of `kept` would notice.
  fs::create_directories(root_ / "outside/.qel-params");
  std::ofstream(root_ / "outside/.qel-params/keep") << "x";
  fs::create_directories(root_ / "apps/web");
  fs::create_symlink(root_ / "outside", root_ / "apps/web/1");
  // The first argument is the anchor; "web" and "1" are the steps below it, and the link sits at
  // the last step.
  const rt::AnchoredDir app(root_ / "apps", {"web", "1"});
  auto refused = prepare_params_dir(app);
  ASSERT_FALSE(refused.has_value());
  // Error 40 is ELOOP. One link is enough for it here; the path does not really loop.
  EXPECT_EQ(refused.error().message(), "create " + (root_ / "apps/web/1/.qel-params").string() +
                                           ": Too many levels of symbolic links (os error 40)");
  remove_params_dir(app);
  EXPECT_EQ(names_in(root_ / "outside/.qel-params"), kept);

  // Removes the link, not its target. A real version directory takes its place, so the second half
  // can test a link one level deeper.
  fs::remove(root_ / "apps/web/1");
  fs::create_directory(root_ / "apps/web/1");
  const auto params = root_ / "apps/web/1/.qel-params";
  fs::create_symlink(root_ / "outside/.qel-params", params);
  remove_params_dir(app);
  // symlink_status looks at the link itself. A plain exists() on the path would follow a remaining
  // link and report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(params)));
  fs::create_symlink(root_ / "outside/.qel-params", params);
  auto dir = prepare_params_dir(app);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, params);
  // The preparation has replaced the link with a real directory, which starts empty while the old
  // target keeps its file.
  EXPECT_FALSE(fs::is_symlink(params));
  EXPECT_TRUE(names_in(params).empty());
  EXPECT_EQ(names_in(root_ / "outside/.qel-params"), kept);
}

TEST_F(PhaseEnvTest, NeverWritesThroughAPlantedSymlink) {
  fs::create_directories(params_);
  std::ofstream(root_ / "victim") << "untouched";
  // The link sits exactly where the file of parameter "ca" would be written.
  fs::create_symlink(root_ / "victim", params_ / "ca");
  auto r = build(nullptr, params_, "default",
                 entries({text("a_first", "A", true), text("ca", "evil", true)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write " + (params_ / "ca").string() +
                                     ": File exists (os error 17)");
  EXPECT_EQ(read(root_ / "victim"), "untouched");
  EXPECT_EQ(names_in(params_), std::vector<std::string>{"ca"});  // a_first was removed again
}

// Covers a resolver that refuses one of two secrets, and no resolver at all. Both builds also
// contain a text parameter delivered as a file, which must not remain.
TEST_F(PhaseEnvTest, SecretFailuresLeaveNoFile) {
  FakeResolver resolver;
  resolver.answers = {{"ref-a", "secret a"}, {"ref-b", fail("denied")}};
  auto r = build(&resolver, std::nullopt, "default",
                 entries({secret("b", "ref-b"), secret("a", "ref-a"), text("c", "C", true)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "resolve secret ref-b: denied");
  // Secrets are asked for in name order, a before b, although the list starts with b.
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"ref-a", "ref-b"}));
  EXPECT_TRUE(names_in(tmp_).empty());

  auto none = build(nullptr, std::nullopt, "default",
                    entries({text("a", "A", true), secret("db_password", "ref")}));
  ASSERT_FALSE(none.has_value());
  // The message shows the parameter in option form: "db_password" becomes "--db-password".
  EXPECT_EQ(none.error().message(),
            "secret URI resolution for --db-password is not implemented yet");
  EXPECT_TRUE(names_in(tmp_).empty());
}

TEST_F(PhaseEnvTest, RefusesNamesAChildCannotCarryBeforeAnything) {
  const struct {
    // A std::string rather than a C string, so that it can hold the NUL in "z\0x". The message
    // shows that byte as the two characters \0.
    std::string name;
    std::string error;
  } cases[] = {
      {"a=b", "parameter name \"a=b\" cannot be an environment variable name"},
      {"", "parameter name \"\" cannot be an environment variable name"},
      {"z\0x"s, "parameter name \"z\\0x\" cannot be an environment variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // New for each row, so that `asked` holds the requests of this build alone.
    FakeResolver resolver;
    resolver.answers = {{"ref", "s"}};
    // Entries that sort before and after the bad one, as files and a secret.
    auto r = build(&resolver, std::nullopt, "default",
                   entries({text("0", "x", true), secret("1", "ref"), text(c.name, "v", true),
                            text("~", "y", true)}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // "0" and "1" sort before "a=b", so checking names one by one while working would already have
    // written a file and asked for a secret. Empty lists here mean that the names are checked
    // before any of that.
    EXPECT_TRUE(resolver.asked.empty());
    EXPECT_TRUE(names_in(tmp_).empty());
  }
}

// A name must be a single path component: no separators, no NUL, and neither empty nor "." or
// "..". The backslash and the colon are refused as well, although Linux allows them in file names.
TEST_F(PhaseEnvTest, ParameterFileNamesArePlain) {
  fs::create_directories(params_);
  for (std::string name : {""s, "."s, ".."s, "../x"s, "a/b"s, "a\\b"s, "a:b"s, "a\0b"s}) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_FALSE(is_plain_file_name(name));
    auto r = write_param_file(params_, name, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().ends_with("is not a plain file name")) << r.error().message();
    // The temporary form would put a prefix before the name, which makes ".." harmless as a
    // component, yet the same rule applies.
    EXPECT_FALSE(write_param_file(tmp_, name, "x", ParamFileName::Temporary).has_value());
  }
  EXPECT_TRUE(names_in(params_).empty());
  EXPECT_TRUE(names_in(tmp_).empty());
  EXPECT_EQ(write_param_file(params_, "../x", "x").error().message(),
            "parameter name \"../x\" is not a plain file name");
  // "a=b" is refused as a variable name elsewhere but is a valid file name; the two checks are
  // separate. "..." and ".x" only resemble the special names.
  for (const char* name : {"a=b", "...", ".x", "db_password", "ünï"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(write_param_file(params_, name, "x").has_value());
  }
}

}  // namespace
}  // namespace qel::app
