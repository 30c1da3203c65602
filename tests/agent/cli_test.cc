/*
 * Checks how the agent's command line and environment become settings, mostly by tables of cases
 * run through parse(). The parser returns either a filled AgentCli or a CliExit with an exit code
 * and two texts, `out` for help and version and `err` for usage errors. The environment is a map
 * given to each call, so the machine's own variables play no part. The last test checks the help
 * text for its wording and order.
 */
#include "agent/cli.h"

#include <gtest/gtest.h>

#include <map>

namespace qel::agent {
namespace {

using Env = std::map<std::string, std::string>;

// Puts the program's name in front, as in argv, so a case lists only what follows it; arguments
// are therefore counted from 1 in messages.
Expected<AgentCli, CliExit> parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "qel-agent");
  // The lookup tells an unset variable (nullopt) from an empty one (""), a difference that several
  // options depend on.
  return parse_cli(args, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// For command lines that must be accepted. A refusal is recorded as a failure, and a default
// AgentCli is returned so that the caller's checks can still run.
AgentCli parse_ok(std::vector<std::string> args, const Env& env = {}) {
  auto cli = parse(std::move(args), env);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().err);
  return cli.value_or(AgentCli{});
}

TEST(CliParse, DefaultsWithOnlyTheServer) {
  AgentCli cli = parse_ok({"--server", "https://qel.example.com"});
  EXPECT_EQ(cli.server, "https://qel.example.com");
  // No token is nullopt, not an empty string; the two are kept apart, as the token cases show.
  EXPECT_EQ(cli.token, std::nullopt);
  EXPECT_EQ(cli.data_dir, std::nullopt);
  EXPECT_EQ(cli.dns_bind.to_string(), "127.86.0.53:53");
  EXPECT_FALSE(cli.no_os_dns);
  EXPECT_FALSE(cli.no_pool_loopback);
  EXPECT_EQ(cli.log_level, log::LogLevel::Info);
  EXPECT_EQ(cli.log_format, log::LogFormat::Text);
  EXPECT_FALSE(cli.log_no_color);
  EXPECT_EQ(cli.log_time_format, "%H:%M:%S%.3f");
  EXPECT_FALSE(cli.run_as_service);
}

TEST(CliParse, EveryOptionReachesItsField) {
  // Mixes both ways of giving a value, "--server=URL" and "--token VALUE". Every setting differs
  // from its default, so an option that is parsed but not stored would be noticed.
  AgentCli cli = parse_ok({"--server=wss://h/api/agent/grpc-ws", "--token", "-tok_en", "--data-dir",
                           "/var/lib/q", "--dns-bind", "[::1]:5353", "--no-os-dns",
                           "--no-pool-loopback", "--log-level", "trace", "--log-format", "json",
                           "--log-no-color", "--log-time-format", "%s", "--run-as-service"});
  EXPECT_EQ(cli.server, "wss://h/api/agent/grpc-ws");
  EXPECT_EQ(cli.token, "-tok_en");  // a base64url token may begin with "-"
  EXPECT_EQ(cli.data_dir, "/var/lib/q");
  EXPECT_EQ(cli.dns_bind.to_string(), "[::1]:5353");
  EXPECT_TRUE(cli.no_os_dns);
  EXPECT_TRUE(cli.no_pool_loopback);
  EXPECT_EQ(cli.log_level, log::LogLevel::Trace);
  EXPECT_EQ(cli.log_format, log::LogFormat::Json);
  EXPECT_TRUE(cli.log_no_color);
  EXPECT_EQ(cli.log_time_format, "%s");
  EXPECT_TRUE(cli.run_as_service);
  // The format must also reach the options derived for the logger, not just the field.
  EXPECT_EQ(cli.log_options().time_format, "%s");
}

// The match is exact: no other case ("INFO"), no shortened form ("inf") and no synonym
// ("warning"). An empty value is refused as well.
TEST(CliParse, EnumerationsTakeExactlyTheirLowerCaseNames) {
  const struct {
    std::string option, value;
    // Compared with the enumerator's numeric value, so reordering LogLevel or LogFormat breaks
    // these cases.
    int index;  // position in the enumeration, -1: refused
  } cases[] = {
      {"--log-level", "error", 0},  {"--log-level", "warn", 1},   {"--log-level", "info", 2},
      {"--log-level", "debug", 3},  {"--log-level", "trace", 4},  {"--log-level", "INFO", -1},
      {"--log-level", "Info", -1},  {"--log-level", "inf", -1},   {"--log-level", "warning", -1},
      {"--log-level", "", -1},      {"--log-format", "text", 0},  {"--log-format", "json", 1},
      {"--log-format", "JSON", -1}, {"--log-format", "Text", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    auto cli = parse({"--server", "s", c.option, c.value});
    if (c.index < 0) {
      ASSERT_FALSE(cli.has_value());
      EXPECT_EQ(cli.error().exit_code, 2);
      // The message quotes the refused value; for the empty one this looks for two single quotes
      // in a row.
      EXPECT_NE(cli.error().err.find("'" + c.value + "'"), std::string::npos) << cli.error().err;
    } else {
      ASSERT_TRUE(cli.has_value());
      // The two enumerations are different types; casting to int lets one table serve both.
      int got = c.option == "--log-level" ? static_cast<int>(cli->log_level)
                                          : static_cast<int>(cli->log_format);
      EXPECT_EQ(got, c.index);
    }
  }
}

TEST(CliParse, RefusedEnumerationValueListsTheValuesInOrder) {
  auto level = parse({"--server", "s", "--log-level", "INFO"});
  ASSERT_FALSE(level.has_value());
  // Searching for the whole list checks the order and the separators as well as the names.
  EXPECT_NE(level.error().err.find("error, warn, info, debug, trace"), std::string::npos);
  auto format = parse({"--server", "s", "--log-format", "yaml"});
  ASSERT_FALSE(format.has_value());
  EXPECT_NE(format.error().err.find("text, json"), std::string::npos);
}

// Host names are refused, even "localhost", and the port is required. An IPv6 address needs its
// brackets.
TEST(CliParse, DnsBindMustBeANumericSocketAddress) {
  const struct {
    std::string value;
    bool ok;
  } cases[] = {{"127.0.0.1:5353", true}, {"[::1]:53", true}, {"localhost:53", false},
               {"127.0.0.1", false},     {"[::1]", false},   {"node.example:53", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto cli = parse({"--server", "s", "--dns-bind", c.value});
    EXPECT_EQ(cli.has_value(), c.ok);
    if (cli) {
      // The address must print back as it was written, brackets and port included.
      EXPECT_EQ(cli->dns_bind.to_string(), c.value);
    }
  }
}

// A flag on the command line wins without a look at the variable: with the flag given, both
// "garbage" and "false" still mean on. Without it, the variable must be exactly "true" or "false";
// "1", "TRUE" and even an empty value are usage errors.
TEST(CliParse, FlagTwinsAcceptOnlyTrueAndFalse) {
  const struct {
    std::optional<std::string> value;  // nullopt: variable unset
    bool flag_given;
    int expected;  // 0 off, 1 on, -1 usage error
  } cases[] = {
      {std::nullopt, false, 0}, {"true", false, 1},   {"false", false, 0}, {"1", false, -1},
      {"0", false, -1},         {"", false, -1},      {"TRUE", false, -1}, {"yes", false, -1},
      {"\xff", false, -1},      {"garbage", true, 1}, {"false", true, 1},
  };
  for (const char* option : {"--no-os-dns", "--no-pool-loopback"}) {
    // Pairs each flag with its variable; the same cases then run for both.
    std::string variable = option == std::string_view("--no-os-dns") ? "QEL_AGENT_NO_OS_DNS"
                                                                     : "QEL_AGENT_NO_POOL_LOOPBACK";
    for (const auto& c : cases) {
      SCOPED_TRACE(variable + "=" + c.value.value_or("(unset)") +
                   (c.flag_given ? " and flag" : ""));
      Env env;
      // An unset variable is left out of the map, because an empty one is a case of its own with a
      // different result.
      if (c.value) env[variable] = *c.value;
      std::vector<std::string> args = {"--server", "s"};
      if (c.flag_given) args.push_back(option);
      auto cli = parse(args, env);
      if (c.expected < 0) {
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error().exit_code, 2);
        // The message must name the variable, since nothing on the command line points to the
        // mistake.
        EXPECT_NE(cli.error().err.find(variable), std::string::npos);
        continue;
      }
      ASSERT_TRUE(cli.has_value()) << cli.error().err;
      bool on = variable == "QEL_AGENT_NO_OS_DNS" ? cli->no_os_dns : cli->no_pool_loopback;
      // The setting that was not touched must stay off, which catches the two variables being
      // swapped or read for both settings.
      bool other = variable == "QEL_AGENT_NO_OS_DNS" ? cli->no_pool_loopback : cli->no_os_dns;
      EXPECT_EQ(on, c.expected == 1);
      EXPECT_FALSE(other);
    }
  }
}

// The command line wins whenever the option is present, even with an empty value: "--token=" gives
// "" although the variable holds "from-env". An empty variable counts as unset, so it gives no
// token at all.
TEST(CliParse, TokenFromTheEnvironmentWhenNotOnTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::optional<std::string> token;
  } cases[] = {
      {{}, "from-env", "from-env"},
      {{"--token", "from-cli"}, "from-env", "from-cli"},
      {{"--token", "from-cli"}, std::nullopt, "from-cli"},
      {{}, "", std::nullopt},  // an empty variable is no token
      {{"--token", ""}, std::nullopt, ""},
      {{"--token="}, "from-env", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " env " + c.env.value_or("(unset)"));
    std::vector<std::string> args = {"--server", "s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env;
    if (c.env) env["QEL_AGENT_TOKEN"] = *c.env;
    EXPECT_EQ(parse_ok(args, env).token, c.token);
  }
}

// Takes whole seconds from 1 to 3600: 0 and 3601 fall just outside. Signs, fractions, spaces and
// units are refused. An empty variable counts as unset, unlike those of the flags, where it is an
// error.
TEST(CliParse, EnrollmentTimeLimitFromTheEnvironment) {
  using std::chrono::seconds;
  const struct {
    std::optional<std::string> env;
    // Most cases leave `ok` out and rely on its default of true; a refused one sets it to false,
    // and its limit is then not looked at.
    std::optional<seconds> limit;  // nullopt with `ok`: enrollment's own
    bool ok = true;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"1", seconds(1)},
      {"3600", seconds(3600)},      {"0", {}, false},   {"3601", {}, false},
      {"-1", {}, false},            {"1.5", {}, false}, {" 5", {}, false},
      {"5s", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    Env env;
    if (c.env) env["QEL_AGENT_ENROLL_TIMEOUT_SECS"] = *c.env;
    auto cli = parse({"--server", "s"}, env);
    // Must be an ASSERT: the lines after it read the settings or the error according to `ok`, and
    // reading the wrong one would be invalid.
    ASSERT_EQ(cli.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(cli->enroll_time_limit, c.limit);
    } else {
      EXPECT_EQ(cli.error().exit_code, 2);
      EXPECT_NE(cli.error().err.find("QEL_AGENT_ENROLL_TIMEOUT_SECS"), std::string::npos);
    }
  }
}

// An empty value is a value in both spellings, and it replaces the default format. According to
// the help, it turns timestamps off.
TEST(CliParse, TimeFormatMayBeEmpty) {
  EXPECT_EQ(parse_ok({"--server", "s", "--log-time-format", ""}).log_time_format, "");
  EXPECT_EQ(parse_ok({"--server", "s", "--log-time-format="}).log_time_format, "");
}

TEST(CliParse, UsageErrorsExitTwoWithTheUsageLine) {
  // `says` is a part of the message. A missing value is reported with the option's placeholder, as
  // in "'--token TOKEN'". A next argument that is itself an option does not serve as the value,
  // though "-tok_en" does. "--" is accepted, but what follows it is still an unexpected argument.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "'--server URL' was not given"},
      {{"--token", "t"}, "'--server URL' was not given"},
      {{"--server", "s", "--bogus"}, "unknown option '--bogus'"},
      {{"--server", "s", "--serv"}, "unknown option '--serv'"},  // no abbreviations
      {{"--server", "s", "-s"}, "unknown option '-s'"},
      {{"--server", "s", "extra"}, "unexpected argument 'extra'"},
      {{"--server", "s", "--", "extra"}, "unexpected argument 'extra'"},
      {{"--server"}, "'--server URL' needs a value"},
      {{"--server", "s", "--token", "--no-os-dns"}, "'--token TOKEN' needs a value"},
      {{"--server", "s", "--log-level"}, "'--log-level LOG_LEVEL' needs a value"},
      {{"--server", "s", "--server", "t"}, "'--server' was given more than once"},
      {{"--server", "s", "--server=t"}, "'--server' was given more than once"},
      {{"--server", "s", "--no-os-dns", "--no-os-dns"}, "'--no-os-dns' was given more than once"},
      {{"--server", "s", "--log-no-color=true"}, "'--log-no-color' takes no value"},
      {{"--server", "s", "--dns-bind", "localhost:53"}, "'localhost:53'"},
      {{"--server", "\xff"}, "argument 2 is not valid UTF-8"},
      {{"--server", "s", "--token=\xc3"}, "argument 3 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto cli = parse(c.args);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().exit_code, 2);
    // Usage errors leave `out` empty; the whole text is in `err`.
    EXPECT_EQ(cli.error().out, "");
    EXPECT_NE(cli.error().err.find(c.says), std::string::npos) << cli.error().err;
    // The usage line follows whatever the fault was, so each message also shows the form that is
    // expected.
    EXPECT_NE(cli.error().err.find("Usage: qel-agent [OPTIONS] --server URL"), std::string::npos);
  }
}

// Arguments are handled from left to right and the first one that ends the run decides: "-h
// --bogus" shows the help, while "--bogus --version" is a usage error. Neither help nor version
// needs --server.
TEST(CliParse, HelpAndVersionActWhereTheyStand) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out_starts;
  } cases[] = {
      {{"--version"}, 0, "qel-agent 0.4.1\n"},
      {{"-V"}, 0, "qel-agent 0.4.1\n"},
      {{"--help"}, 0, "QELVO node agent\n"},
      {{"-h", "--bogus"}, 0, "QELVO node agent\n"},
      {{"--server", "s", "--version", "extra"}, 0, "qel-agent 0.4.1\n"},
      {{"--bogus", "--version"}, 2, ""},  // the first fault in the line wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto cli = parse(c.args);
    // Help and version also come back on the error side, since there are no settings to run with;
    // exit code 0 sets them apart from a fault.
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().exit_code, c.exit_code);
    // An empty prefix matches any text, so the usage error in the table is judged by its exit
    // code.
    EXPECT_TRUE(cli.error().out.starts_with(c.out_starts)) << cli.error().out;
  }
}

// The texts are compared as they stand, so a description has to appear in the help without added
// line breaks. Changing an option's wording means changing this table too.
TEST(CliHelp, ShowsEveryOptionWithItsTextsUnchanged) {
  std::string help = cli_help();
  // Neighbouring literals without a comma join into one text. A name that ends in "\n" must be the
  // last thing on its line, which shows that the option has no value placeholder.
  const char* expected[] = {
      "QELVO node agent",
      "--server URL",
      "QEL server URL (e.g. `https://qel.example.com`). The gRPC transport is chosen "
      "automatically at startup: native gRPC when the path carries it, and the WebSocket tunnel "
      "(`\u2026/api/agent/grpc-ws`) when it does not. A `ws://` or `wss://` URL names the tunnel "
      "outright and skips the choice",
      "--token TOKEN",
      "Pool registration token; required only for first enrollment (no persisted node id)",
      "QEL_AGENT_TOKEN",
      "--data-dir PATH",
      "Directory for the agent key and node identity. Defaults to the platform state dir",
      "--dns-bind ADDR",
      "Address the internal DNS resolver listens on (UDP and TCP). Loopback, and only names "
      "under the node's own project zone are answered there",
      "127.86.0.53:53",
      "--no-os-dns\n",
      "Leave the node's own DNS configuration alone: no systemd-resolved settings, no "
      "`/etc/resolv.conf` rewrite. The resolver still answers on `--dns-bind`, but nothing on "
      "the node is pointed at it \u2014 for operators who route the internal zone themselves",
      "QEL_AGENT_NO_OS_DNS",
      "--no-pool-loopback\n",
      "Leave the node's addresses and routing policy alone: it holds none of its pool's public "
      "addresses on its loopback, so the claim host has nothing to forward to it and the pool is "
      "delivered through the funnel instead. For operators who plumb direct server return "
      "themselves \u2014 and for tests, which must never touch the machine running them",
      "QEL_AGENT_NO_POOL_LOOPBACK",
      "--log-level LOG_LEVEL",
      "Log level for QEL components",
      "[default: info]",
      "error, warn, info, debug, trace",
      "--log-format LOG_FORMAT",
      "Log output format",
      "[default: text]",
      "text, json",
      "--log-no-color\n",
      "Disable colored log output",
      "--log-time-format STRFTIME",
      "Console log timestamp format using strftime syntax; empty omits timestamps",
      "[default: %H:%M:%S%.3f]",
      "--run-as-service\n",
      "Run as a systemd service of Type=notify rather than as a console process (set in the "
      "unit's ExecStart; see qel-agent.service). Started without systemd's notify socket, the "
      "agent exits with code 1",
      "-h, --help",
      "-V, --version",
  };
  std::size_t at = 0;
  for (const char* text : expected) {
    SCOPED_TRACE(text);
    // Each search starts at the previous match, so a text that occurs only earlier in the help
    // counts as missing. This ties repeated kinds of line, such as the defaults, to the option
    // they follow.
    std::size_t found = help.find(text, at);
    // Stops at the first missing text, because without a position the searches after it would mean
    // nothing.
    ASSERT_NE(found, std::string::npos) << help;
    at = found;  // in the order of the table
  }
}

}  // namespace
}  // namespace qel::agent
