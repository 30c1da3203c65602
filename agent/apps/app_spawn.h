// Starting an app's process with its output routed: standard error to the app's output
// callback at once, then the first line of standard output decides whether the app is a
// provider plugin (its first line is a plugin message) or a plain app whose output is logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/apps/app_output.h"
#include "agent/apps/plugin_attach.h"
#include "app/process/child_process.h"
#include "app/process/group_watch.h"
#include "app/process/process_command.h"
#include "rt/cancel.h"
#include "rt/result.h"

namespace qel::agent {

inline constexpr std::chrono::milliseconds kFirstLineWindow = std::chrono::seconds(3);

// A provider's first message and the streams that go to the plugin hub with it.
struct PluginChannel {
  std::string first_line;  // without its line end
  PluginStreams streams;
};

struct SpawnedApp {
  app::ChildProcess process;
  std::shared_ptr<StderrTail> stderr_tail;
  // A plain app's standard input, kept open and never written while the app runs; none for
  // a plugin, whose input went into its channel.
  std::optional<boost::asio::writable_pipe> input;
  std::optional<PluginChannel> plugin;
};

// Spawns `command` with its three standard streams piped (whatever the command asked), in a
// session and process group of its own that `groups` (when given) hears of before the command
// runs (app::spawn_watched_process: `stop` ends the wait for the command to run, and the child
// is killed), then:
// 1. pumps its standard error into the app's output callback (a task of its own);
// 2. reads its standard output up to the first line feed, at most `window` long (ended at once
//    by `stop`, as if the window ran out) and at most app::kMaxLineBytes:
//    - a plugin message (is_plugin_first_line): a plugin channel holding it and the bytes
//      read past it; nothing more is read here;
//    - any other line: delivered to the callback as a stdout line, then the stdout pump goes
//      on with the bytes read past it;
//    - no line feed within the window (or within the length bound, or before `stop`): the
//      stdout pump goes on with everything read so far, so nothing is lost;
//    - the end of the output (or a read error) before any byte: no stdout pump. Bytes ended by
//      the end of the output count as a last line.
// Fails with "spawn app: {os error}", or "app stdin not piped", "app stdout not piped",
// "app stderr not piped".
boost::asio::awaitable<Result<SpawnedApp>> spawn_app_process(
    std::string app, app::ProcessCommand command,
    std::chrono::milliseconds window = kFirstLineWindow,
    std::shared_ptr<app::GroupWatch> groups = nullptr, rt::CancellationToken stop = {});

}  // namespace qel::agent
