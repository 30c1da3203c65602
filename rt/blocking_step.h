// One step of a task that owns some state and must do blocking work with it: the state goes to
// the blocking pool together with the work and comes back when the work ends, so exactly one
// of the task and the running step holds it at any time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/blocking.h"

namespace qel::rt {

// The wait for a step ended without the step's result: `message` says why. The state went
// with the job, which still runs to its end.
struct StepNotRun {
  std::string message;
};

// Moves `state` into a job on the blocking pool, runs `op(state)` there and gives the state
// back as `op` left it. An exception escaping `op` is caught inside the job and handed to
// `on_panic` (called on the pool thread); the state still comes back and the caller goes on.
// When the wait ends without the job's result (the calling task was aborted, or the pool
// could not take the job), the result is StepNotRun. Race nothing against a step: a step's
// own wait is the only one that may end it early, and only by losing the state.
template <class State, class Op>
boost::asio::awaitable<std::expected<State, StepNotRun>> run_blocking_step(
    State state, Op op, std::function<void(std::string_view what)> on_panic) {
  auto job = [state = std::move(state), op = std::move(op),
              on_panic = std::move(on_panic)]() mutable -> State {
    try {
      op(state);
    } catch (const std::exception& e) {
      on_panic(e.what());
    } catch (...) {
      on_panic("unknown exception");
    }
    return std::move(state);
  };
  std::expected<State, StepNotRun> out = std::unexpected(StepNotRun{});
  try {
    out = co_await spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    out = std::unexpected(StepNotRun{e.code() == boost::asio::error::operation_aborted
                                         ? std::string("task was cancelled")
                                         : std::string(e.what())});
  } catch (const std::exception& e) {
    out = std::unexpected(StepNotRun{e.what()});
  }
  co_return out;
}

// run_blocking_step for a task that keeps its state in `state` (which must hold one): the
// state leaves for the step and comes back after it. True when the step ran to its end;
// otherwise `on_not_run` gets the reason and `state` stays empty.
template <class State, class Op>
boost::asio::awaitable<bool> run_step_in_place(
    std::optional<State>& state, Op op, std::function<void(std::string_view what)> on_panic,
    std::function<void(const StepNotRun&)> on_not_run) {
  State moved = std::move(*state);
  state.reset();
  auto r = co_await run_blocking_step(std::move(moved), std::move(op), std::move(on_panic));
  if (!r) {
    on_not_run(r.error());
    co_return false;
  }
  state.emplace(std::move(*r));
  co_return true;
}

}  // namespace qel::rt
