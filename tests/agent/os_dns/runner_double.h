// A stand-in for the OS DNS integration's commands: records every call as "program arg ...",
// answers from a script (success by default), and can hold a call until released.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands/command_capture.h"
#include "tests/support/call_log.h"

namespace qel::agent::os_dns::testing {

class RunnerLog : public test::CallLog {
 public:
  // The outcome of a call, given its line ("ip link add qeldns0 type dummy"); none: success.
  using Script = std::function<std::optional<CapturedCommand>(const std::string& line)>;

  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  CapturedCommand run(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    record(line);
    Script script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    if (script) {
      if (auto out = script(line)) return *out;
    }
    return {.output = "", .success = true};
  }

 private:
  Script script_;
};

class RunnerDouble final : public CommandRunner {
 public:
  explicit RunnerDouble(std::shared_ptr<RunnerLog> log) : log_(std::move(log)) {}
  CapturedCommand run(const std::string& program, const std::vector<std::string>& args) override {
    return log_->run(program, args);
  }

 private:
  std::shared_ptr<RunnerLog> log_;
};

}  // namespace qel::agent::os_dns::testing
