/*
 * Checks how a start command is built from an app config and parameter entries: which parameters
 * become files and which plain variables, how references expand, when a script in the app
 * directory takes over, and what is left on disk after a failed secret. Every test goes through
 * the fixture's prepare(), which blocks until the awaited call finishes, for app "web" at version
 * "1.2" inside a temporary directory. Secrets come from one of two stub resolvers, or from none
 * when the pointer stays null.
 */
#include "app/lifecycle/start_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/process/secret_resolver.h"
#include "rt/fs.h"
#include "rt/runtime.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class FailingResolver : public SecretResolver {
 public:
  asio::awaitable<Result<std::string>> resolve(const std::string&) override {
    co_return fail("GetSecret refused");
  }
};

class FixedResolver : public SecretResolver {
 public:
  asio::awaitable<Result<std::string>> resolve(const std::string& reference) override {
    co_return "secret of " + reference;
  }
};

// Sorted because directory iteration order is unspecified. The iterator throws when the directory
// is missing, so an empty result also proves that the directory exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Passing nullopt yields a start phase that has no command, which differs from a config with no
// start phase at all.
AppConfig with_start(std::optional<CommandValue> command) {
  AppConfig config;
  config.start = StartPhase{std::move(command)};
  return config;
}

ParamEntry file_entry(std::string name, std::string value, ParamLifetime lifetime) {
  return ParamEntry{name, ParamValue::text(std::move(value)), true, lifetime};
}

class PrepareStartTest : public ::testing::Test {
 protected:
  PrepareStartTest() { fs::create_directories(app_dir_); }

  AppResult<StartCommand> prepare(const AppConfig& config, ParamEntries entries,
                                  SecretResolver* resolver = nullptr) {
    return rt_.block_on(
        prepare_start_command("web", config, app_dir_, "1.2", std::move(entries), resolver));
  }

  // Declaration order matters: app_dir_ is initialised from dir_ and params_ from app_dir_, all
  // before the constructor body creates the directory.
  test::TempDir dir_;
  fs::path app_dir_ = dir_ / "web" / "1.2";
  fs::path params_ = app_dir_ / ".qel-params";
  rt::Runtime rt_{2};
};

TEST_F(PrepareStartTest, WithoutAStartCommandNothingIsPrepared) {
  // No start phase and a start phase without a command must end in the same error, before the
  // parameter directory is created.
  for (const auto& config : {AppConfig{}, with_start(std::nullopt)}) {
    auto r = prepare(config, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "app config does not define a start command");
    EXPECT_FALSE(fs::exists(params_));
  }
}

TEST_F(PrepareStartTest, FilesGoToTheParameterDirectoryByLifetime) {
  fs::create_directories(params_);
  // A leftover file that must be gone afterwards; the final directory listing contains only the
  // three new names.
  std::ofstream(params_ / "stale") << "from the last start\n";
  ParamEntries entries;
  entries["cert"] = file_entry("cert", "CERT", ParamLifetime::startup);
  entries["conf"] = file_entry("conf", "CONF", ParamLifetime::runtime);
  entries["key"] =
      ParamEntry{"key", ParamValue::secret_ref("vault://key"), false, ParamLifetime::startup};
  entries["port"] = ParamEntry{"port", ParamValue::text("8080")};
  FixedResolver resolver;
  // ${CONF_FILE} expands to the path of the written file, since "conf" is a file parameter, while
  // ${PORT} expands to the value 8080 itself.
  auto r = prepare(with_start(CommandValue::argv({"server", "--conf=${CONF_FILE}", "${PORT}"})),
                   std::move(entries), &resolver);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  EXPECT_EQ(r->command.program, "server");
  EXPECT_EQ(r->command.args,
            (std::vector<std::string>{"--conf=" + (params_ / "conf").string(), "8080"}));
  EXPECT_EQ(r->command.working_dir, app_dir_);
  EXPECT_EQ(r->command.env, (PhaseVars{{"APP_VERSION", "1.2"},
                                       {"CERT_FILE", (params_ / "cert").string()},
                                       {"CONF_FILE", (params_ / "conf").string()},
                                       {"KEY_FILE", (params_ / "key").string()},
                                       {"PORT", "8080"}}));
  EXPECT_EQ(r->env.vars, r->command.env);
  // The secret "key" is listed with the startup files although its flag is false: being a secret
  // reference is enough to put it in a file.
  EXPECT_EQ(r->env.startup_files, (std::vector<fs::path>{params_ / "cert", params_ / "key"}));
  EXPECT_EQ(r->env.runtime_files, (std::vector<fs::path>{params_ / "conf"}));
  EXPECT_EQ(names_in(params_), (std::vector<std::string>{"cert", "conf", "key"}));
  EXPECT_EQ(rt::read_file(params_ / "key").value_or(""), "secret of vault://key");
}

TEST_F(PrepareStartTest, AStartScriptRunsThroughThePlatformShell) {
  // The script's presence outranks the configured command, so "ignored" must appear nowhere in the
  // result.
  std::ofstream(app_dir_ / "start-web.ps1") << "exec server\n";
  auto r = prepare(with_start(CommandValue::shell("ignored")), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->command.program, "/bin/sh");
  EXPECT_EQ(r->command.args, (std::vector<std::string>{(app_dir_ / "start-web.ps1").string()}));
  EXPECT_EQ(r->command.env, (PhaseVars{{"APP_VERSION", "1.2"}}));
}

TEST_F(PrepareStartTest, AFailedSecretLeavesNoFile) {
  ParamEntries entries;
  // A plain file entry accompanies the failing secret, so the empty listing shows that its content
  // does not stay behind either.
  entries["a_conf"] = file_entry("a_conf", "written first", ParamLifetime::runtime);
  entries["b_key"] =
      ParamEntry{"b_key", ParamValue::secret_ref("vault://key"), false, ParamLifetime::startup};
  FailingResolver failing;
  auto r = prepare(with_start(CommandValue::shell("server")), entries, &failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "resolve secret vault://key: GetSecret refused");
  EXPECT_EQ(names_in(params_), std::vector<std::string>{});

  // Without a resolver the error names the parameter in flag form, b_key becoming --b-key, and the
  // directory must again end up empty.
  r = prepare(with_start(CommandValue::shell("server")), entries);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "secret URI resolution for --b-key is not implemented yet");
  EXPECT_EQ(names_in(params_), std::vector<std::string>{});
}

}  // namespace
}  // namespace qel::app
