/*
 * Picks the check that fits the kind held in the spec. For TCP and HTTP it binds port and timeout
 * into a callable that needs only a host, then lets one shared helper run it over the target list.
 * A command runs once, without targets, and a spec with no probe falls through to success.
 */
#include "app/probe/probe_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "app/probe/command_check.h"
#include "app/probe/http_check.h"
#include "app/probe/tcp_check.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;

// Runs `attempt` once per target. A lone target is awaited directly, without spawning anything.
// With several, the group waits for all, so the check takes as long as its slowest attempt.
// `targets` must not be empty for the check to mean anything: no attempts would count as a pass.
template <class Attempt>
asio::awaitable<Result<>> attempt_all(std::vector<std::string> targets, Attempt attempt) {
  if (targets.size() == 1) co_return co_await attempt(std::move(targets.front()));
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, attempt(std::string()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(targets.size());
  for (auto& target : targets) {
    // Deferred operations do not start here but when the group below is awaited, so the attempts
    // run side by side.
    ops.push_back(asio::co_spawn(executor, attempt(std::move(target)), asio::deferred));
  }
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // An attempt that threw has no usable result, so its exception goes on to the caller before
  // results are read.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  // Results stand in target order, not completion order: if the second target fails before the
  // first does, the first one's text is still returned.
  for (auto& result : results) {
    if (!result) co_return std::move(result);
  }
  co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<>> run_probe_check(const ProbeSpec& spec, const ProbeContext& context) {
  // Lambdas and targets are named before the co_await (g++ 12 coroutine rules 1 and 2,
  // ARCHITECTURE.md).
  const auto timeout = spec.timeout;
  if (const auto* tcp = std::get_if<TcpProbe>(&spec.kind)) {
    auto attempt = [port = tcp->port, timeout](std::string host) {
      return tcp_probe_attempt(std::move(host), port, timeout);
    };
    auto targets = probe_targets(context, spec.endpoint);
    co_return co_await attempt_all(std::move(targets), std::move(attempt));
  }
  if (const auto* http = std::get_if<HttpProbe>(&spec.kind)) {
    auto attempt = [probe = *http, timeout](std::string host) {
      return http_probe_attempt(std::move(host), probe.port, probe.path, probe.tls, timeout);
    };
    auto targets = probe_targets(context, spec.endpoint);
    co_return co_await attempt_all(std::move(targets), std::move(attempt));
  }
  if (const auto* command = std::get_if<CommandProbe>(&spec.kind)) {
    co_return co_await run_command_check(command->command, context, timeout);
  }
  co_return Result<>{};
}

}  // namespace qel::app
