/*
 * Prepares an app's start command in four steps, each of which ends the call with its own error.
 * The order follows from what each step needs: the parameter files go into the prepared directory,
 * and the process command is filled in from the finished variables.
 */
#include "app/lifecycle/start_command.h"

#include "app/process/param_files.h"
#include "app/process/phase_command.h"
#include "rt/blocking.h"

namespace qel::app {

namespace asio = boost::asio;

asio::awaitable<AppResult<StartCommand>> prepare_start_command(
    std::string app, const AppConfig& config, rt::AnchoredDir app_dir, std::string version,
    ParamEntries entries, SecretResolver* resolver) {
  // Resolved first, so an app without a start command fails before its parameter directory is
  // touched.
  auto value = require_start_command(app, config, app_dir.path());
  if (!value) co_return std::unexpected(value.error());

  // The job holds its own copy of `app_dir`, which is still needed below for the working
  // directory.
  auto prepare = [app_dir] { return prepare_params_dir(app_dir); };
  auto params_dir = co_await rt::spawn_blocking(std::move(prepare));
  if (!params_dir) co_return std::unexpected(params_dir.error());

  auto env = co_await build_phase_env(resolver, std::move(*params_dir), std::move(version),
                                      std::nullopt, std::move(entries));
  if (!env) co_return std::unexpected(env.error());

  // Reads `env->vars`, so it has to come before `env` is moved into the result.
  auto command = command_from_value(*value, app_dir.path(), env->vars);
  if (!command) co_return std::unexpected(command.error());
  co_return StartCommand{std::move(*command), std::move(*env)};
}

}  // namespace qel::app
