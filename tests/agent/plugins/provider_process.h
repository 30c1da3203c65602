// A provider app run as a real child process through the app library's process layer and
// attached to a hub the way app start does: its output is read line by line until one
// decodes as a message, which becomes its first message; the pipe goes to the hub with
// whatever was read past that line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/plugins/plugin_hub.h"
#include "app/process/child_process.h"
#include "prov/rpc_message.h"
#include "rt/line_reader.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace qel::agent::testing {

struct ProviderProcess {
  ProviderProcess() = default;
  ProviderProcess(ProviderProcess&&) = default;
  // A child still running is killed.
  ~ProviderProcess() {
    if (child) app::kill_child(*child);
  }

  std::unique_ptr<app::ChildProcess> child;
  std::string first_line;            // as printed
  std::vector<std::string> earlier;  // lines printed before it
  std::optional<PluginHub::Registered> registered;
};

// `argv[0]` is the program. Its standard error is the test's own.
inline ProviderProcess start_provider(rt::Runtime& runtime, PluginHub& hub, std::string app,
                                      const std::vector<std::string>& argv) {
  using namespace std::chrono_literals;
  ProviderProcess p;
  app::ProcessCommand command;
  command.program = argv.at(0);
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdin_mode = app::Stdio::Piped;
  command.stdout_mode = app::Stdio::Piped;
  auto spawned = app::spawn_process(runtime.executor(), command);
  EXPECT_TRUE(spawned) << spawned.error().message();
  if (!spawned) return p;
  p.child = std::make_unique<app::ChildProcess>(std::move(*spawned));
  auto input = p.child->take_stdin();
  auto output_pipe = p.child->take_stdout();
  if (!input || !output_pipe) {
    ADD_FAILURE() << "the provider's standard streams are not piped";
    return p;
  }
  rt::LineReader output(std::move(*output_pipe), {});
  std::optional<prov::RpcMessage> first;
  const bool read = runtime.block_on([&]() -> boost::asio::awaitable<bool> {
    auto find_first = [&]() -> boost::asio::awaitable<void> {
      std::string line;
      for (;;) {
        const auto got = co_await output.read_line(line);
        if (got == rt::LineReader::Got::end) co_return;
        if (got != rt::LineReader::Got::line) continue;
        first = prov::decode_rpc_line(line);
        if (first) {
          p.first_line = line;
          co_return;
        }
        p.earlier.push_back(line);
      }
    };
    co_return co_await rt::timeout(10s, find_first());
  }());
  EXPECT_TRUE(read && first) << "the provider printed no message";
  if (!first) return p;
  auto released = std::move(output).release();
  auto attached = hub.attach(std::move(app), *first,
                             PluginStdout{std::move(released.stream), std::move(released.unread)},
                             std::move(*input));
  EXPECT_TRUE(attached);
  if (attached) p.registered.emplace(std::move(*attached));
  return p;
}

// The provider's exit status; nullopt when it still runs after `limit`.
inline std::optional<app::ExitStatus> wait_exit(rt::Runtime& runtime, ProviderProcess& p,
                                                std::chrono::steady_clock::duration limit) {
  if (!p.child) return std::nullopt;
  auto waited = runtime.block_on(rt::timeout(limit, p.child->wait()));
  if (!waited || !*waited) return std::nullopt;
  return **waited;
}

}  // namespace qel::agent::testing
