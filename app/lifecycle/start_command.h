// The start phase's process command: the app's long-running process, which the supervisor
// starts and watches itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/error.h"
#include "app/model/app_config.h"
#include "app/process/phase_env.h"
#include "app/process/process_command.h"
#include "rt/fs.h"

namespace qel::app {

class SecretResolver;

struct StartCommand {
  // Working directory the app directory, the phase variables as environment additions;
  // stream modes left to the caller.
  ProcessCommand command;
  // The variables and the parameter files behind them, all in the app's parameter directory
  // (".qel-params"). The caller removes the startup files once the process has started; the
  // runtime files go with the directory when the app stops, exits or fails to start.
  PhaseEnv env;
};

// Builds the start command on the caller's task: the start script or the document's start
// command (else "app config does not define a start command"); the parameter directory
// recreated empty, no link below the app directory's anchor followed (prepare_params_dir); the
// variables and files (build_phase_env, no reboot shim); the process command. On any failure
// the caller removes the parameter directory (a failed variable build has already removed its
// own files). `resolver` is borrowed until the call completes.
boost::asio::awaitable<AppResult<StartCommand>> prepare_start_command(
    std::string app, const AppConfig& config, rt::AnchoredDir app_dir, std::string version,
    ParamEntries entries, SecretResolver* resolver);

}  // namespace qel::app
