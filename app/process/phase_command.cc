/*
 * Works out the command of a lifecycle phase and turns it into a ProcessCommand. Whether it comes
 * from a script on disk or from the configuration, the choice is held as a CommandValue, so
 * command_from_value needs no knowledge of its origin. That last step either expands an argument
 * list or wraps shell text, then adds the working directory and environment. Nothing here starts a
 * process, and failures come back as AppResult errors.
 */
#include "app/process/phase_command.h"

#include <system_error>

#include "app/process/param_files.h"
#include "app/process/platform_shell.h"

namespace qel::app {

namespace {

AppError invalid(std::string message) {
  return AppError(AppErrorKind::InvalidInput, std::move(message));
}

// A missing record or timeout is a success holding an empty optional, so callers test the result
// first and the optional inside it second.
AppResult<std::optional<WholeSeconds>> record_timeout(const CommandPhase* record) {
  if (!record || !record->timeout) return std::optional<WholeSeconds>();
  auto parsed = parse_duration(*record->timeout);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional(*parsed);
}

}  // namespace

std::optional<std::filesystem::path> find_phase_script(const std::filesystem::path& dir,
                                                       std::string_view phase,
                                                       std::string_view app) {
  // The order decides when both files exist: for phase "start" and app "web", start-web.ps1 is
  // taken before start-web.cmd is looked at.
  for (const char* ext : {"ps1", "cmd"}) {
    std::string name;
    name.append(phase).append("-").append(app).append(".").append(ext);
    // Returning instead of trying the next extension loses nothing, since the extension cannot
    // turn a refused name into an accepted one.
    if (!is_plain_file_name(name)) return std::nullopt;
    auto path = dir / name;
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so the loop
    // goes on to the next extension.
    if (std::filesystem::exists(path, ec)) return path;
  }
  return std::nullopt;
}

CommandValue script_command(const std::filesystem::path& script) {
  // extension() includes the dot and the comparison is case-sensitive, so "x.CMD" gets the
  // PowerShell form.
  const auto form =
      script.extension() == ".cmd" ? ShellForm::CmdScript : ShellForm::PowerShellScript;
  return CommandValue::argv(platform_shell_argv(form, script.string()));
}

AppResult<PhaseCommand> resolve_phase_command(std::string_view phase, std::string_view app,
                                              const CommandPhase* record,
                                              const std::filesystem::path& dir) {
  std::optional<CommandValue> command;
  if (auto script = find_phase_script(dir, phase, app)) {
    command = script_command(*script);
  } else if (record && record->command) {
    command = *record->command;
  } else {
    return PhaseCommand{};
  }
  auto timeout = record_timeout(record);
  if (!timeout) return std::unexpected(timeout.error());
  return PhaseCommand{std::move(command), *timeout};
}

std::optional<CommandValue> resolve_start_command(std::string_view app, const AppConfig& config,
                                                  const std::filesystem::path& dir) {
  if (auto script = find_phase_script(dir, "start", app)) return script_command(*script);
  if (config.start && config.start->command) return *config.start->command;
  return std::nullopt;
}

AppResult<CommandValue> require_start_command(std::string_view app, const AppConfig& config,
                                              const std::filesystem::path& dir) {
  if (auto command = resolve_start_command(app, config, dir)) return std::move(*command);
  return std::unexpected(invalid("app config does not define a start command"));
}

AppResult<std::string> expand_vars(std::string_view text, const PhaseVars& vars) {
  std::string out;
  std::size_t pos = 0;
  // Text before `pos` is already in `out`. For "run ${A}-x", open is 4 and close is 7, the name is
  // the one character at 6, and pos becomes 8, so "-x" is copied by the next pass.
  for (;;) {
    const auto open = text.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    // The first closing brace ends the reference, so references do not nest: "${A${B}}" looks up
    // the name "A${B".
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos)
      return std::unexpected(invalid("unterminated variable reference in " + std::string(text)));
    const auto name = std::string(text.substr(open + 2, close - open - 2));
    const auto it = vars.find(name);
    if (it == vars.end())
      return std::unexpected(invalid("lifecycle command references unset variable " + name));
    out.append(it->second);
    pos = close + 1;
  }
}

AppResult<ProcessCommand> argv_command(const std::vector<std::string>& argv,
                                       const PhaseVars& vars) {
  if (argv.empty()) return std::unexpected(invalid("lifecycle command argv cannot be empty"));
  ProcessCommand command;
  // Each element yields exactly one argument: a value with spaces is not split, and an empty one
  // still holds its position.
  for (std::size_t i = 0; i < argv.size(); ++i) {
    auto expanded = expand_vars(argv[i], vars);
    if (!expanded) return std::unexpected(expanded.error());
    if (i == 0)
      command.program = std::move(*expanded);
    else
      command.args.push_back(std::move(*expanded));
  }
  return command;
}

ProcessCommand powershell_command(std::string_view text) {
  auto argv = platform_shell_argv(ShellForm::Text, std::string(text));
  ProcessCommand command;
  // Relies on platform_shell_argv returning at least one element, the program.
  command.program = std::move(argv.front());
  command.args.assign(std::make_move_iterator(argv.begin() + 1),
                      std::make_move_iterator(argv.end()));
  return command;
}

AppResult<ProcessCommand> command_from_value(const CommandValue& value,
                                             const std::filesystem::path& dir,
                                             const PhaseVars& vars) {
  AppResult<ProcessCommand> command;
  if (const auto* argv = std::get_if<CommandValue::Argv>(&value.form)) {
    command = argv_command(argv->args, vars);
    if (!command) return command;
  } else {
    command = powershell_command(std::get<CommandValue::Shell>(value.form).text);
  }
  // Set after both branches because each replaces the whole command. An argument list thus gets
  // `vars` twice, as filled-in text and as environment, while shell text sees them through the
  // environment only.
  command->working_dir = dir;
  command->env = vars;
  return command;
}

}  // namespace qel::app
