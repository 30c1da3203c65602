// A stand-in for the realizer's `ip`: records every call as "ip arg ...", together with the
// record file as it stood when the call was made, answers from a script (success with empty
// output by default, `ip -j link show` and `ip -6 -j rule show` with the node's links and
// rules), and can hold a call until released.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/commands/command_capture.h"
#include "rt/fs.h"
#include "tests/support/call_log.h"

namespace qel::agent::pool_loopback::testing {

class IpLog : public test::CallLog {
 public:
  // The outcome of a call, given its line; none: the default.
  using Script = std::function<std::optional<CapturedCommand>(const std::string& line)>;

  explicit IpLog(std::filesystem::path record = {}) : record_(std::move(record)) {}

  std::vector<std::string> take() {
    {
      std::lock_guard lock(mu_);
      records_.clear();
    }
    return CallLog::take();
  }
  // The record's bytes at each call since the last take ("" when absent).
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // What `ip -j link show` prints.
  void links(std::string json) {
    std::lock_guard lock(mu_);
    links_ = std::move(json);
  }
  // What `ip -6 -j rule show` prints.
  void rules(std::string json) {
    std::lock_guard lock(mu_);
    rules_ = std::move(json);
  }
  // Every later call throws.
  void throw_on_calls(bool on) {
    std::lock_guard lock(mu_);
    throws_ = on;
  }

  CapturedCommand run(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    record(line, [this] {
      if (!record_.empty()) records_.push_back(rt::read_file(record_).value_or(""));
    });
    Script script;
    std::string links;
    std::string rules;
    {
      std::lock_guard lock(mu_);
      if (throws_) throw std::runtime_error("runner broke");
      script = script_;
      links = links_;
      rules = rules_;
    }
    if (script) {
      if (auto out = script(line)) return *out;
    }
    if (line == "ip -j link show") return {.stdout_text = links, .output = "", .success = true};
    if (line == "ip -6 -j rule show") return {.stdout_text = rules, .output = "", .success = true};
    return {.stdout_text = "", .output = "", .success = true};
  }

 private:
  std::filesystem::path record_;
  std::vector<std::string> records_;
  Script script_;
  std::string links_ = "[]";
  std::string rules_ = "[]";
  bool throws_ = false;
};

class IpDouble final : public CommandRunner {
 public:
  explicit IpDouble(std::shared_ptr<IpLog> log) : log_(std::move(log)) {}
  CapturedCommand run(const std::string& program, const std::vector<std::string>& args) override {
    return log_->run(program, args);
  }

 private:
  std::shared_ptr<IpLog> log_;
};

}  // namespace qel::agent::pool_loopback::testing
