// The process entry: reboot-shim check, command line, environment, then the run modes.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "agent/cli.h"
#include "agent/logs/log_buffer.h"
#include "agent/run_modes.h"
#include "agent/service_entry.h"
#include "agent/startup.h"
#include "app/reboot_shim.h"
#include "http/http_client.h"
#include "log/journal.h"
#include "rt/allocator.h"
#include "rt/env.h"

int main(int argc, char** argv) {
  using namespace qel;

  // Started as "shutdown", the executable serves a lifecycle phase's reboot request and must
  // not read the agent's command line at all.
  if (auto code = app::run_reboot_shim()) return *code;

  // A write to a pipe or socket whose reader is gone (an app that closed its standard input, a
  // dropped connection) must fail with EPIPE, not end the agent. Before any thread starts;
  // children get the default action back.
  std::signal(SIGPIPE, SIG_IGN);
  rt::limit_malloc_arenas(agent::kMallocArenas);
  // The process may end while threads still use the crypto library: the blocking pool's, and
  // after a forced exit whatever the aborted agent left running. Its clean-up at exit would
  // free their state under them. The first initialisation decides, before libcurl's.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

  auto cli = agent::parse_cli(std::vector<std::string>(argv, argv + argc), rt::get_env);
  if (!cli) {
    std::fputs(cli.error().out.c_str(), stdout);
    log::write_stderr_lines(log::LogLevel::Error, cli.error().err);
    return cli.error().exit_code;
  }
  agent::raise_descriptor_limit();
  // Child processes (app lifecycle phases) inherit the environment; the token stays with the
  // agent.
  rt::unset_env(agent::kTokenEnv);

  // The app library finds its blob cache through this variable.
  if (auto cache_dir = agent::cache_dir_default(*cli, rt::get_env)) {
    rt::set_env(agent::kCacheDirEnv, cache_dir->string());
  }

  // The HTTP library's global set-up is not thread-safe: before anything starts a thread.
  if (auto http = http::init_http_library(); !http) {
    log::write_stderr_lines(log::LogLevel::Error, http.error().message() + "\n");
    return 1;
  }

  auto log_buffer = std::make_shared<agent::LogBuffer>();
  if (auto logging = agent::init_logging(cli->log_options(), log_buffer); !logging) {
    log::write_stderr_lines(log::LogLevel::Error,
                            "logging initialization failed: " + logging.error().message() + "\n");
    return 1;
  }

  if (cli->run_as_service) return agent::run_service(std::move(*cli), std::move(log_buffer));
  return agent::run_console(std::move(*cli), std::move(log_buffer));
}
