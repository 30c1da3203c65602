/*
 * Checks how a lifecycle phase gets from an app's configuration and directory to a running
 * process. Variable expansion comes first, then the argument list built with it, then the choice
 * between a script in the app directory and the configured command. The last test joins these
 * steps: it resolves commands, turns them into a ProcessCommand with command_from_value, starts
 * them, and compares what each child reports about itself. Larger tests are tables whose rows
 * SCOPED_TRACE names on failure. Failures are compared by their full message, so a changed wording
 * breaks a test.
 */
#include "app/process/phase_command.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>

#include "app/process/child_process.h"
#include "rt/runtime.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::string_literals;

std::string message(const AppError& e) { return e.message(); }

// The text is expected to be read from left to right, with the first fault deciding the error:
// "${NOPE} ${" reports the unset NOPE, not the unterminated reference after it. An unterminated
// reference is reported with the whole text, an unset one with its name alone.
TEST(PhaseCommand, ExpandVars) {
  // B's value looks like a reference itself, which shows whether values get expanded a second
  // time. The name "A${B" shows that a name runs up to the first closing brace: "${A${B}}" looks
  // up "A${B", gives "odd", and leaves the last brace as text.
  const PhaseVars vars = {{"APP_VERSION", "1.2"}, {"A", "x"}, {"B", "${A}"}, {"A${B", "odd"},
                          {"", "empty name"}};
  const struct {
    std::string text;
    std::string result;  // the expansion, or the failure
    bool ok;
  } cases[] = {
      {"--version=${APP_VERSION}", "--version=1.2", true},
      {"${app_version}", "lifecycle command references unset variable app_version", false},
      {"$HOME", "$HOME", true},
      {"a$$b", "a$$b", true},
      {"$", "$", true},
      {"${A}${A}", "xx", true},
      {"${B}", "${A}", true},  // values are not scanned again
      {"${A${B}}", "odd}", true},
      {"${}x", "empty namex", true},
      {"x${", "unterminated variable reference in x${", false},
      {"${A} ${NOPE", "unterminated variable reference in ${A} ${NOPE", false},
      {"${NOPE} ${", "lifecycle command references unset variable NOPE", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = expand_vars(c.text, vars);
    // This must stop the test on a mismatch, because the next line dereferences the value or reads
    // the error depending on c.ok.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : message(r.error()), c.result);
  }
  // Without the empty name in the map, "${}" is an unset variable like others, so the message ends
  // right after the space.
  EXPECT_EQ(message(expand_vars("${}x", {}).error()),
            "lifecycle command references unset variable ");
}

TEST(PhaseCommand, ArgvCommand) {
  const PhaseVars vars = {{"APP_VERSION", "1.2"}};
  // The first element becomes the program and the rest the arguments. "two words" has to stay one
  // argument, since nothing splits an argument list at blanks.
  auto setup = argv_command({"setup.exe", "--version=${APP_VERSION}", "two words"}, vars);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->program, "setup.exe");
  EXPECT_EQ(setup->args, (std::vector<std::string>{"--version=1.2", "two words"}));
  // argv_command leaves the environment and the working directory unset; command_from_value is
  // where they are expected to be filled in.
  EXPECT_TRUE(setup->env.empty());
  EXPECT_FALSE(setup->working_dir.has_value());

  auto one = argv_command({"run"}, vars);
  EXPECT_EQ(one->program, "run");
  EXPECT_TRUE(one->args.empty());

  EXPECT_EQ(message(argv_command({}, vars).error()), "lifecycle command argv cannot be empty");
  // Two arguments are faulty here, and the earlier one is reported: the unterminated "${X" rather
  // than the unset Y.
  EXPECT_EQ(message(argv_command({"setup", "${X", "${Y}"}, vars).error()),
            "unterminated variable reference in ${X");
  // The version is "default": no APP_VERSION.
  EXPECT_EQ(message(argv_command({"setup.exe", "--version=${APP_VERSION}"}, {}).error()),
            "lifecycle command references unset variable APP_VERSION");
}

// Files to create in the app directory: a name, and whether it is a directory.
struct Planted {
  std::string name;
  // A directory is planted to show that the lookup asks whether the name exists, not what kind of
  // file it is.
  bool directory = false;
};

// The expected order is install-<app>.ps1, then install-<app>.cmd, then the record's command. A
// script replaces the record's command but not its timeout, and the timeout is parsed only when
// there is something to run. So "abc" fails beside a script or a command, and goes unnoticed with
// neither.
TEST(PhaseCommand, ResolvesScriptsAndRecordsOverAppDirectories) {
  const auto record = [](std::optional<CommandValue> command, std::optional<std::string> timeout) {
    return CommandPhase{std::move(command), std::move(timeout)};
  };
  const auto doc = CommandValue::argv({"setup.exe", "/quiet"});
  const struct {
    const char* name;
    // May hold a NUL. A system call would cut "install-web\0.cmd.ps1" at the NUL and find
    // "install-web", which is why that row plants a file of this name.
    std::string app;
    std::vector<Planted> files;
    std::optional<CommandPhase> record;
    std::optional<std::string> script;  // the script that runs; none: the record's command
    // Not checked in rows that expect an error.
    bool has_command;
    // In seconds, so "10m" is 600. The number in "18446744073709551615h" is the largest 64-bit
    // value: it fits by itself, but its 3600-fold does not.
    std::optional<std::uint64_t> timeout_secs;
    // Empty when the row must succeed.
    std::string error;
  } cases[] = {
      {"both scripts: ps1 wins", "web", {{"install-web.ps1"}, {"install-web.cmd"}}, std::nullopt,
       "install-web.ps1", true, std::nullopt, ""},
      {"cmd script over the record, with its timeout", "web", {{"install-web.cmd"}},
       record(doc, "10m"), "install-web.cmd", true, 600, ""},
      {"anything the file system holds", "web", {{"install-web.cmd", true}}, std::nullopt,
       "install-web.cmd", true, std::nullopt, ""},
      {"the record's command", "web", {{"start-web.ps1"}, {"install-other.ps1"}},
       record(doc, std::nullopt), std::nullopt, true, std::nullopt, ""},
      {"nothing", "web", {}, std::nullopt, std::nullopt, false, std::nullopt, ""},
      {"a bad timeout without a command is not read", "web", {}, record(std::nullopt, "abc"),
       std::nullopt, false, std::nullopt, ""},
      {"a bad timeout with a command", "web", {}, record(doc, "abc"), std::nullopt, false,
       std::nullopt, "invalid timeout abc"},
      {"a bad timeout with a script, even without a command", "web", {{"install-web.ps1"}},
       record(std::nullopt, "abc"), std::nullopt, false, std::nullopt, "invalid timeout abc"},
      {"a timeout too large", "web", {}, record(doc, "18446744073709551615h"), std::nullopt, false,
       std::nullopt, "timeout 18446744073709551615h is too large"},
      // An app name must not lead the lookup out of the app directory.
      {"app name with a path", "x/../../evil", {{"install-x", true}}, record(doc, std::nullopt),
       std::nullopt, true, std::nullopt, ""},
      {"app name with a backslash", "a\\b", {{"install-a\\b.ps1"}}, record(doc, std::nullopt),
       std::nullopt, true, std::nullopt, ""},
      {"app name with a colon", "a:b", {{"install-a:b.ps1"}}, record(doc, std::nullopt),
       std::nullopt, true, std::nullopt, ""},
      {"app name with NUL", "web\0.cmd"s, {{"install-web"}}, record(doc, std::nullopt),
       std::nullopt, true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that no script planted for one row is found by the next.
    test::TempDir root;
    // The app directory lies one level below the root so that there is somewhere to escape to.
    // With install-x planted as a directory, install-x/../../evil.ps1 would go back to app, up to
    // the root, and reach the file written there.
    const auto dir = root / "app";
    fs::create_directories(dir);
    // What "x/../../evil" would reach from the app directory.
    std::ofstream(root / "evil.ps1") << "echo escaped\n";
    for (const auto& f : c.files) {
      if (f.directory)
        fs::create_directories(dir / f.name);
      else
        std::ofstream(dir / f.name) << "echo\n";
    }
    // A null pointer stands for an app without a record for this phase.
    auto r = resolve_phase_command("install", c.app, c.record ? &*c.record : nullptr, dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(message(r.error()), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << message(r.error());
    EXPECT_EQ(r->command.has_value(), c.has_command);
    if (c.script) {
      // Both script kinds are run by /bin/sh with their full path, whatever the extension says.
      EXPECT_EQ(r->command, CommandValue::argv({"/bin/sh", (dir / *c.script).string()}));
    } else if (c.has_command) {
      EXPECT_EQ(r->command, doc);
    }
    EXPECT_EQ(r->timeout.has_value(), c.timeout_secs.has_value());
    if (c.timeout_secs) {
      EXPECT_EQ(r->timeout->count(), *c.timeout_secs);
    }
  }
}

// resolve_start_command answers nullopt when there is no start command, while
// require_start_command turns the same situation into an error. A script in the directory
// satisfies both.
TEST(PhaseCommand, StartCommand) {
  test::TempDir dir;
  AppConfig with_start;
  with_start.start = StartPhase{CommandValue::shell("serve --port 80")};
  const AppConfig without_start;
  const auto expected_missing = "app config does not define a start command";

  EXPECT_EQ(resolve_start_command("web", with_start, dir.path()),
            CommandValue::shell("serve --port 80"));
  EXPECT_EQ(resolve_start_command("web", without_start, dir.path()), std::nullopt);
  EXPECT_EQ(message(require_start_command("web", without_start, dir.path()).error()),
            expected_missing);
  // A start phase without a command counts as missing, just like no start phase at all.
  AppConfig no_command;
  no_command.start = StartPhase{};
  EXPECT_EQ(message(require_start_command("web", no_command, dir.path()).error()),
            expected_missing);

  // The checks above need a directory without scripts, so these are written only now. The install
  // script is a decoy: it must not be taken for the start phase, although it has the extension
  // that wins within a phase.
  std::ofstream(dir / "start-web.cmd") << "serve\n";
  std::ofstream(dir / "install-web.ps1") << "install\n";
  const auto script = CommandValue::argv({"/bin/sh", (dir / "start-web.cmd").string()});
  EXPECT_EQ(resolve_start_command("web", with_start, dir.path()), script);
  EXPECT_EQ(*require_start_command("web", without_start, dir.path()), script);
}

TEST(PhaseCommand, CommandFromValue) {
  const PhaseVars vars = {{"APP_VERSION", "1.2"}, {"X", "y"}};
  auto argv = command_from_value(CommandValue::argv({"tool", "${X}"}), "/srv/app", vars);
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(argv->program, "tool");
  EXPECT_EQ(argv->args, std::vector<std::string>{"y"});
  EXPECT_EQ(argv->working_dir, fs::path("/srv/app"));
  EXPECT_EQ(argv->env, vars);
  // Output is inherited unless the caller changes it, as run_for_output does.
  EXPECT_EQ(argv->stdout_mode, Stdio::Inherit);

  // Shell text is passed as written: the shell sees "${X}" itself.
  auto shell = command_from_value(CommandValue::shell("Write-Output ${X}"), "/srv/app", vars);
  EXPECT_EQ(shell->program, "/bin/sh");
  EXPECT_EQ(shell->args, (std::vector<std::string>{"-c", "Write-Output ${X}"}));
  EXPECT_EQ(shell->env, vars);

  // A script's path is expanded like every argument.
  EXPECT_EQ(message(command_from_value(script_command("/apps/x${/install-x.ps1"), "/apps", vars)
                        .error()),
            "unterminated variable reference in /apps/x${/install-x.ps1");
  auto versioned =
      command_from_value(script_command("/apps/${APP_VERSION}/start-x.cmd"), "/apps", vars);
  // The script path is the sole argument, without the "-c" that shell text gets.
  EXPECT_EQ(versioned->args, std::vector<std::string>{"/apps/1.2/start-x.cmd"});
  EXPECT_EQ(message(command_from_value(CommandValue::argv({}), "/apps", vars).error()),
            "lifecycle command argv cannot be empty");
}

// What the child reports about itself: its argument list (from /proc), working directory and
// one variable.
constexpr const char* kReport =
    "tr '\\000' '\\n' < /proc/$$/cmdline; echo --; pwd -P; echo \"$GREETING\"";

// Takes the command by value, so the changes to its streams stay local and it lives as long as the
// coroutine. Failures come back as text, so the caller's comparison shows them in place of the
// expected output.
asio::awaitable<std::string> run_for_output(ProcessCommand command) {
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Piped;
  auto child = spawn_process(co_await asio::this_coro::executor, command);
  if (!child) co_return "spawn failed: " + child.error().message();
  auto out = *child->take_stdout();
  std::string text;
  // Reads until the child closes its output. as_tuple delivers that end of file as an error code
  // instead of an exception. The read comes before the wait because a child that fills the pipe
  // would block and not exit.
  auto [ec, n] = co_await asio::async_read(out, asio::dynamic_buffer(text),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  auto status = co_await child->wait();
  if (!status || !status->success()) co_return "failed: " + text;
  co_return text;
}

TEST(PhaseCommand, RunsThroughThePlatformShell) {
  rt::Runtime rt(2);
  test::TempDir root;
  // The child prints its directory with "pwd -P", which resolves links, so the expected path must
  // be free of links too.
  const auto dir = fs::canonical(root.path());
  std::ofstream(dir / "install-web.ps1") << kReport << "\n";
  std::ofstream(dir / "start-web.cmd") << kReport << "\n";
  // GREETING arrives by two ways: as an environment variable that the shell reads, and expanded
  // into an argument where the row writes "${GREETING}". kReport holds no "${", so expansion
  // leaves it as it is.
  const PhaseVars vars = {{"GREETING", "hello there"}, {"APP_VERSION", "1.2"}};
  // The part after the "--" mark is the same for all rows; only the argument list before it
  // differs.
  const auto tail = "--\n" + dir.string() + "\nhello there\n";

  const struct {
    const char* name;
    CommandValue value;
    std::string output;
  } cases[] = {
      {"shell text", CommandValue::shell(kReport), "/bin/sh\n-c\n"s + kReport + "\n" + tail},
      {"argument list",
       CommandValue::argv({"/bin/sh", "-c", kReport, "name", "${GREETING}", "v${APP_VERSION}"}),
       "/bin/sh\n-c\n"s + kReport + "\nname\nhello there\nv1.2\n" + tail},
      {"ps1 script", *resolve_phase_command("install", "web", nullptr, dir)->command,
       "/bin/sh\n" + (dir / "install-web.ps1").string() + "\n" + tail},
      {"cmd script", *resolve_start_command("web", AppConfig{}, dir),
       "/bin/sh\n" + (dir / "start-web.cmd").string() + "\n" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = command_from_value(c.value, dir, vars);
    ASSERT_TRUE(command.has_value()) << message(command.error());
    EXPECT_EQ(rt.block_on(run_for_output(*command)), c.output);
  }
}

}  // namespace
}  // namespace qel::app
