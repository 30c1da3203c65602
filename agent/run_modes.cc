#include "agent/run_modes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <csignal>
#include <exception>

#include "agent/apps/running_groups.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace qel::agent {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "qel_agent";

int exit_code_of(const rt::JoinResult<AgentResult>& ended) {
  if (!ended) {
    QEL_ERROR(kTarget, "agent task panicked", {"error", ended.error().message});
    return 1;
  }
  if (!*ended) {
    QEL_ERROR(kTarget, "exited with error", {"error", ended->error().message()});
    return 1;
  }
  return 0;
}

}  // namespace

boost::asio::awaitable<int> run_until_shutdown(ConsoleOptions options) {
  rt::CancellationToken root;
  auto ex = co_await boost::asio::this_coro::executor;
  auto agent = std::make_shared<rt::TaskHandle<AgentResult>>(rt::spawn(ex, options.agent(root)));

  // The end of the agent task is published on a watch rather than raced as a join: a join
  // that loses a race against the signal may already have taken the task's result, which
  // would then be lost. Reading a watch takes nothing.
  using Ended = std::optional<rt::JoinResult<AgentResult>>;
  auto [ended_tx, ended] = rt::watch_channel<Ended>(std::nullopt);
  rt::spawn(ex, [](std::shared_ptr<rt::TaskHandle<AgentResult>> agent,
                   rt::WatchSender<Ended> tx) -> boost::asio::awaitable<void> {
    tx.send(co_await agent->join());
  }(agent, std::move(ended_tx)));
  auto agent_ended = [ended]() mutable -> boost::asio::awaitable<void> {
    while (!ended.borrow()) {
      if (!co_await ended.changed()) break;
    }
  };

  auto first = co_await (agent_ended() || options.shutdown_signal());
  if (first.index() == 0) co_return exit_code_of(*ended.borrow());

  QEL_INFO(kTarget, "shutdown signal received");
  root.cancel();
  auto second =
      co_await (agent_ended() || options.shutdown_signal() || rt::sleep_for(options.grace));
  switch (second.index()) {
    case 0:
      co_return exit_code_of(*ended.borrow());
    case 1:
      QEL_WARN(kTarget, "second shutdown signal; forcing exit");
      break;
    default:
      QEL_WARN(kTarget, "graceful shutdown deadline exceeded; forcing exit");
      break;
  }
  // The aborted task is not waited for: the process is about to end.
  agent->abort();
  if (options.before_forced_exit) options.before_forced_exit();
  co_return 0;
}

std::function<boost::asio::awaitable<void>()> console_interrupt(boost::asio::any_io_executor ex) {
  // On Linux a console run is also stopped by the service manager's and kill's SIGTERM, and
  // by SIGHUP when its terminal goes away: each is the orderly stop that Ctrl-C is. A SIGHUP
  // ignored from the start (nohup) stays ignored.
  auto signals = std::make_shared<boost::asio::signal_set>(ex, SIGINT, SIGTERM);
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    signals->add(SIGHUP);
  }
  return [signals]() -> boost::asio::awaitable<void> {
    co_await signals->async_wait(boost::asio::use_awaitable);
  };
}

int run_console(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer) {
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    QEL_ERROR(kTarget, "failed to initialize the asynchronous runtime", {"error", e.what()});
    return 1;
  }
  ConsoleOptions options{
      .agent = [cli = std::move(cli), log_buffer](rt::CancellationToken root) {
        return run_agent(cli, log_buffer, std::move(root));
      },
      .shutdown_signal = console_interrupt(runtime->executor()),
      // Whatever the aborted agent still runs would outlive it unsupervised.
      .before_forced_exit = [] { running_groups().kill_all(); },
  };
  int code = runtime->block_on(run_until_shutdown(std::move(options)));
  // Not destroyed: a job the agent handed to the blocking pool unawaited (the closing of a
  // channel's terminals), or that a forced exit left running, may still drop an executor of it.
  rt::keep_until_exit(std::move(runtime));
  return code;
}

}  // namespace qel::agent
