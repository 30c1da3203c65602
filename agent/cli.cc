#include "agent/cli.h"

#include <array>
#include <charconv>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include "rt/utf8.h"

namespace qel::agent {
namespace {

constexpr std::string_view kAbout = "QELVO node agent";
constexpr std::string_view kUsage = "Usage: qel-agent [OPTIONS] --server URL";

// In the order of log::LogLevel and log::LogFormat.
constexpr std::array<std::string_view, 5> kLevelNames = {"error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 2> kFormatNames = {"text", "json"};

struct OptionSpec {
  std::string_view name;             // the long name without "--"
  std::string_view value_name = "";  // empty for a flag
  std::string_view env = "";         // the environment twin, or empty
  std::string_view env_note = "";    // what help says about the twin
  std::string_view default_value = "";
  std::string_view help = "";
  std::span<const std::string_view> values = {};  // an enumeration's values, in order

  bool is_flag() const { return value_name.empty(); }
  std::string display() const {
    std::string out = "--" + std::string(name);
    if (!is_flag()) out += " " + std::string(value_name);
    return out;
  }
};

constexpr std::string_view kServerHelp =
    "QEL server URL (e.g. `https://qel.example.com`). The gRPC transport is chosen "
    "automatically at startup: native gRPC when the path carries it, and the WebSocket tunnel "
    "(`\u2026/api/agent/grpc-ws`) when it does not. A `ws://` or `wss://` URL names the tunnel "
    "outright and skips the choice";

constexpr std::string_view kFlagEnvNote = "true or false; ignored when the flag is given";

// The options in the order help lists them.
const std::array<OptionSpec, 11> kOptions = {{
    {.name = "server", .value_name = "URL", .help = kServerHelp},
    {.name = "token",
     .value_name = "TOKEN",
     .env = kTokenEnv,
     .env_note = "the variable keeps the token out of the process list; --token wins when both "
                 "are given",
     .help = "Pool registration token; required only for first enrollment (no persisted node "
             "id)"},
    {.name = "data-dir",
     .value_name = "PATH",
     .help = "Directory for the agent key and node identity. Defaults to the platform state dir"},
    {.name = "dns-bind",
     .value_name = "ADDR",
     .default_value = "127.86.0.53:53",
     .help = "Address the internal DNS resolver listens on (UDP and TCP). Loopback, and only "
             "names under the node's own project zone are answered there"},
    {.name = "no-os-dns",
     .env = "QEL_AGENT_NO_OS_DNS",
     .env_note = kFlagEnvNote,
     .help = "Leave the node's own DNS configuration alone: no systemd-resolved settings, no "
             "`/etc/resolv.conf` rewrite. The resolver still answers on `--dns-bind`, but "
             "nothing on the node is pointed at it \u2014 for operators who route the internal "
             "zone themselves"},
    {.name = "no-pool-loopback",
     .env = "QEL_AGENT_NO_POOL_LOOPBACK",
     .env_note = kFlagEnvNote,
     .help = "Leave the node's addresses and routing policy alone: it holds none of its pool's "
             "public addresses on its loopback, so the claim host has nothing to forward to it "
             "and the pool is delivered through the funnel instead. For operators who plumb "
             "direct server return themselves \u2014 and for tests, which must never touch the "
             "machine running them"},
    {.name = "log-level",
     .value_name = "LOG_LEVEL",
     .default_value = "info",
     .help = "Log level for QEL components",
     .values = kLevelNames},
    {.name = "log-format",
     .value_name = "LOG_FORMAT",
     .default_value = "text",
     .help = "Log output format",
     .values = kFormatNames},
    {.name = "log-no-color", .help = "Disable colored log output"},
    {.name = "log-time-format",
     .value_name = "STRFTIME",
     .default_value = "%H:%M:%S%.3f",
     .help = "Console log timestamp format using strftime syntax; empty omits timestamps"},
    {.name = "run-as-service",
     .help = "Run as a systemd service of Type=notify rather than as a console process (set in the "
             "unit's ExecStart; see qel-agent.service). Started without systemd's notify socket, "
             "the agent exits with code 1"},
}};

const OptionSpec* find_option(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string join(std::span<const std::string_view> values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// One option's block of the help: the option and its value name, then the help text unwrapped
// (it is shown exactly as written), then default, environment twin and accepted values.
std::string help_block(const OptionSpec& spec) {
  std::string out = "  " + spec.display() + "\n      " + std::string(spec.help) + "\n";
  std::string notes;
  if (!spec.default_value.empty()) notes += "[default: " + std::string(spec.default_value) + "]";
  if (!spec.values.empty()) {
    if (!notes.empty()) notes += " ";
    notes += "[possible values: " + join(spec.values) + "]";
  }
  if (!notes.empty()) out += "      " + notes + "\n";
  if (!spec.env.empty()) {
    out += "      [env: " + std::string(spec.env) + "] (" + std::string(spec.env_note) + ")\n";
  }
  return out;
}

CliExit usage_error(std::string_view message) {
  CliExit exit;
  exit.exit_code = 2;
  exit.err = "error: " + std::string(message) + "\n\n" + std::string(kUsage) +
             "\n\nFor more information, run 'qel-agent --help'.\n";
  return exit;
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// An option's value, checked against its syntax; an error text when it does not fit.
std::optional<std::string> check_value(const OptionSpec& spec, std::string_view value) {
  if (!spec.values.empty()) {
    for (auto accepted : spec.values) {
      if (accepted == value) return std::nullopt;
    }
    return "invalid value " + in_quotes(value) + " for " + in_quotes(spec.display()) +
           ": expected one of " + join(spec.values);
  }
  if (spec.name == "dns-bind" && !rt::parse_socket_address(value)) {
    return "invalid value " + in_quotes(value) + " for " + in_quotes(spec.display()) +
           ": expected a numeric socket address such as 127.0.0.1:53 or [::1]:53";
  }
  return std::nullopt;
}

// Is this argument an option rather than a value? A value may begin with "-" (a base64url
// token can), but never with "--", and the short options stand for themselves.
bool looks_like_option(std::string_view arg) {
  return arg.starts_with("--") || arg == "-h" || arg == "-V";
}

// What the command line says: an action, and the options it gave (each once, its value
// checked against its syntax).
struct Given {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  std::map<std::string_view, std::string> values;  // by option name
  std::set<std::string_view> flags;                // by option name

  // The option's value, or its default.
  std::string value_or_default(std::string_view name) const {
    auto it = values.find(name);
    if (it != values.end()) return it->second;
    return std::string(find_option(name)->default_value);
  }
};

// The one parser: walks the arguments left to right, requiring valid UTF-8, no unknown option
// or positional argument, a value for every option that takes one (and none for a flag), no
// option twice, values that fit their syntax. The first fault is the error. Stops at --help or
// --version, which then act.
Expected<Given, std::string> scan_arguments(const std::vector<std::string>& args) {
  Given given;
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!rt::is_valid_utf8(arg)) {
      return std::unexpected("argument " + std::to_string(i) + " is not valid UTF-8 text");
    }
    if (arg == "-h" || arg == "--help") {
      given.action = Given::Action::Help;
      return given;
    }
    if (arg == "-V" || arg == "--version") {
      given.action = Given::Action::Version;
      return given;
    }
    if (arg == "--") {
      if (i + 1 < args.size()) {
        return std::unexpected("unexpected argument " + in_quotes(args[i + 1]));
      }
      break;
    }
    if (!arg.starts_with("-") || arg == "-") {
      return std::unexpected("unexpected argument " + in_quotes(arg));
    }
    if (!arg.starts_with("--")) return std::unexpected("unknown option " + in_quotes(arg));

    std::string_view body = std::string_view(arg).substr(2);
    std::size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) {
      if (name == "help" || name == "version") {
        return std::unexpected("option " + in_quotes("--" + std::string(name)) + " takes no value");
      }
      return std::unexpected("unknown option " + in_quotes("--" + std::string(name)));
    }
    if (!seen.insert(spec->name).second) {
      return std::unexpected("option " + in_quotes("--" + std::string(spec->name)) +
                             " was given more than once");
    }
    if (spec->is_flag()) {
      if (eq != std::string_view::npos) {
        return std::unexpected("option " + in_quotes(spec->display()) + " takes no value");
      }
      given.flags.insert(spec->name);
      continue;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
      if (!rt::is_valid_utf8(value)) {
        return std::unexpected("argument " + std::to_string(i) + " is not valid UTF-8 text");
      }
    } else {
      return std::unexpected("option " + in_quotes(spec->display()) + " needs a value");
    }
    if (auto error = check_value(*spec, value)) return std::unexpected(*error);
    given.values.emplace(spec->name, std::move(value));
  }
  return given;
}

// A flag's environment twin: read when the flag is not on the command line.
Expected<bool, std::string> flag_from_env(std::string_view name, const rt::EnvLookup& env) {
  auto value = env(name);
  if (!value || *value == "false") return false;
  if (*value == "true") return true;
  std::string shown = rt::is_valid_utf8(*value) ? in_quotes(*value) : "(not valid UTF-8)";
  return std::unexpected("invalid value " + shown + " for the environment variable " +
                         std::string(name) + ": expected true or false");
}

// The enrollment time limit from its variable; none when the variable is unset or empty.
Expected<std::optional<std::chrono::seconds>, std::string> enroll_limit_from_env(
    const rt::EnvLookup& env) {
  auto value = env(kEnrollTimeoutEnv);
  if (!value || value->empty()) return std::nullopt;
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (ec == std::errc() && end == value->data() + value->size() && seconds >= 1 &&
      seconds <= 3600) {
    return std::chrono::seconds(seconds);
  }
  std::string shown = rt::is_valid_utf8(*value) ? in_quotes(*value) : "(not valid UTF-8)";
  return std::unexpected("invalid value " + shown + " for the environment variable " +
                         std::string(kEnrollTimeoutEnv) +
                         ": expected a whole number of seconds from 1 to 3600");
}

template <class Enum, std::size_t N>
Enum enum_value(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return static_cast<Enum>(0);  // unreachable: the scan checked the value
}

}  // namespace

log::LogOptions AgentCli::log_options() const {
  return log::LogOptions{log_time_format, log_format, log_no_color, log_level};
}

std::string cli_help() {
  std::string out = std::string(kAbout) + "\n\n" + std::string(kUsage) + "\n\nOptions:\n";
  for (const auto& spec : kOptions) out += help_block(spec);
  out += "  -h, --help\n      Print this help and exit\n";
  out += "  -V, --version\n      Print the version and exit\n\n";
  return out;
}

Expected<AgentCli, CliExit> parse_cli(const std::vector<std::string>& args,
                                      const rt::EnvLookup& env) {
  auto given = scan_arguments(args);
  if (!given) return std::unexpected(usage_error(given.error()));
  if (given->action == Given::Action::Help) return std::unexpected(CliExit{0, cli_help(), ""});
  if (given->action == Given::Action::Version) {
    return std::unexpected(
        CliExit{0, std::string(kCommandName) + " " + std::string(kVersion) + "\n", ""});
  }
  if (!given->values.contains("server")) {
    return std::unexpected(
        usage_error("the required option " + in_quotes(kOptions[0].display()) + " was not given"));
  }

  AgentCli cli;
  cli.server = given->values.at("server");
  if (auto token = given->values.find("token"); token != given->values.end()) {
    cli.token = token->second;
  } else {
    auto from_env = env(kTokenEnv);
    if (from_env && !from_env->empty()) {
      if (!rt::is_valid_utf8(*from_env)) {
        return std::unexpected(usage_error("the environment variable " + std::string(kTokenEnv) +
                                           " is not valid UTF-8 text"));
      }
      cli.token = std::move(*from_env);
    }
  }
  if (auto dir = given->values.find("data-dir"); dir != given->values.end()) {
    cli.data_dir = dir->second;
  }
  cli.dns_bind = *rt::parse_socket_address(given->value_or_default("dns-bind"));  // checked
  struct Twin {
    bool& target;
    std::string_view name;
  };
  for (Twin twin :
       {Twin{cli.no_os_dns, "no-os-dns"}, Twin{cli.no_pool_loopback, "no-pool-loopback"}}) {
    if (given->flags.contains(twin.name)) {
      twin.target = true;
      continue;
    }
    auto value = flag_from_env(find_option(twin.name)->env, env);
    if (!value) return std::unexpected(usage_error(value.error()));
    twin.target = *value;
  }
  cli.log_level = enum_value<log::LogLevel>(kLevelNames, given->value_or_default("log-level"));
  cli.log_format = enum_value<log::LogFormat>(kFormatNames, given->value_or_default("log-format"));
  cli.log_no_color = given->flags.contains("log-no-color");
  cli.log_time_format = given->value_or_default("log-time-format");
  cli.run_as_service = given->flags.contains("run-as-service");
  auto limit = enroll_limit_from_env(env);
  if (!limit) return std::unexpected(usage_error(limit.error()));
  cli.enroll_time_limit = *limit;
  return cli;
}

}  // namespace qel::agent
