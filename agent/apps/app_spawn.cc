/*
 * Spawns an app and sorts it by its first stdout line into provider plugin or plain app. The
 * stdout descriptor and the bytes read ahead of need travel together: from the first read into
 * either the plugin's channel or the stdout pump, so no output is dropped or reordered. Standard
 * input follows the same choice, and stderr has its own pump from the start. Once all three pipes
 * are in hand the spawn no longer fails: a window that runs out, a stop or an early end of output
 * still yields a SpawnedApp, so the caller checks its stop token itself.
 */
#include "agent/apps/app_spawn.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "app/process/output_pump.h"
#include "app/process/watched_spawn.h"
#include "rt/time.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How the first read of standard output ended.
enum class FirstRead {
  Line,     // `bytes` holds a line feed, or ended with the output
  NoLine,   // the window or the length bound passed first
  Nothing,  // the output ended, or failed, before any byte
};

asio::awaitable<void> wait_until(Clock::time_point deadline) {
  co_await rt::sleep_for(deadline - Clock::now());
}

// Waits for readiness and then reads without blocking, rather than racing a read against the
// timer or the stop: a read that completes as the window closes would lose its bytes with the
// race.
asio::awaitable<FirstRead> read_first_line(asio::posix::stream_descriptor& output,
                                           std::string& bytes, std::chrono::milliseconds window,
                                           const rt::CancellationToken& stop) {
  using rt::operator||;
  // Fixed once for all rounds, so output that trickles in can't stretch the window: with 3 s, a
  // partial line at 2 s leaves 1 s for the rest.
  const auto deadline = Clock::now() + window;
  boost::system::error_code ec;
  output.non_blocking(true, ec);
  if (ec) co_return FirstRead::Nothing;
  std::array<char, 8192> chunk;
  while (bytes.size() < app::kMaxLineBytes) {
    if (stop.is_cancelled()) co_return FirstRead::NoLine;
    auto ready = output.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::as_tuple(asio::use_awaitable));
    auto timer = wait_until(deadline);
    auto raced = co_await (std::move(ready) || std::move(timer) || stop.cancelled());
    // Timer or stop won. This round has read nothing, so whatever is still in the pipe is left for
    // the pump.
    if (raced.index() != 0) co_return FirstRead::NoLine;
    // At least 1, by the loop's condition, and never enough to take `bytes` past the bound.
    const auto room = std::min(chunk.size(), app::kMaxLineBytes - bytes.size());
    const auto n = output.read_some(asio::buffer(chunk.data(), room), ec);
    // Readiness is only a hint; without data the loop waits again, under the same deadline.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return bytes.empty() ? FirstRead::Nothing : FirstRead::Line;
    const auto old_size = bytes.size();
    bytes.append(chunk.data(), n);
    // Earlier rounds found no line feed, so only the new bytes are searched.
    if (bytes.find('\n', old_size) != std::string::npos) co_return FirstRead::Line;
  }
  co_return FirstRead::NoLine;
}

// The line without its line ends; `bytes` keeps what follows it.
std::string take_line(std::string& bytes) {
  // "a\r\nb" gives "a" and leaves "b". Without a line feed `end` is npos and the line is
  // everything; npos + 1 would wrap to 0 and erase nothing, hence the separate case below.
  const auto end = bytes.find('\n');
  std::string line = bytes.substr(0, end);
  bytes.erase(0, end == std::string::npos ? bytes.size() : end + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

asio::awaitable<Result<SpawnedApp>> spawn_app_process(std::string app, app::ProcessCommand command,
                                                      std::chrono::milliseconds window,
                                                      std::shared_ptr<app::GroupWatch> groups,
                                                      rt::CancellationToken stop) {
  command.stdin_mode = app::Stdio::Piped;
  command.stdout_mode = app::Stdio::Piped;
  command.stderr_mode = app::Stdio::Piped;
  command.new_process_group = true;
  const auto executor = co_await asio::this_coro::executor;
  auto spawn = app::spawn_watched_process(std::move(command), std::move(groups), stop);
  auto child = co_await std::move(spawn);
  if (!child) co_return fail("spawn app: " + child.error().message());
  auto error_pipe = child->take_stderr();
  auto output = child->take_stdout();
  auto input = child->take_stdin();
  const char* missing = !error_pipe ? "app stderr not piped"
                        : !output   ? "app stdout not piped"
                        : !input    ? "app stdin not piped"
                                    : nullptr;
  // The command already runs, and the caller gets no handle on this path, so the child is killed
  // here.
  if (missing != nullptr) {
    app::kill_child(*child);
    co_return fail(missing);
  }

  // Shared by the output callback and the SpawnedApp, so that a later failure report can quote
  // what the app wrote to stderr.
  auto tail = std::make_shared<StderrTail>();
  auto on_line = make_app_output_callback(app, tail);
  // Started before the wait for the first line, or an app that fills its stderr pipe first would
  // block and never print that line.
  app::pump_stderr_lines(executor, std::move(*error_pipe), on_line);

  SpawnedApp spawned{std::move(*child), tail, std::nullopt, std::nullopt};
  std::string bytes;
  // Waiting for readiness needs a stream_descriptor. Ownership of the descriptor moves there and
  // back by release(), so it has one owner at a time.
  asio::posix::stream_descriptor reading(executor, output->release());
  const auto first = co_await read_first_line(reading, bytes, window, stop);
  asio::readable_pipe rest(executor, reading.release());
  if (first == FirstRead::Line) {
    auto line = take_line(bytes);
    if (is_plugin_first_line(line)) {
      spawned.plugin.emplace(PluginChannel{
          std::move(line), PluginStreams{std::move(rest), std::move(bytes), std::move(*input)}});
      co_return spawned;
    }
    // Delivered before the pump starts, which keeps the lines in order.
    on_line->deliver(app::OutputStream::Stdout, line);
  }
  if (first != FirstRead::Nothing) {
    app::pump_stdout_lines(executor, std::move(rest), on_line, std::move(bytes));
  }
  spawned.input = std::move(*input);
  co_return spawned;
}

}  // namespace qel::agent
