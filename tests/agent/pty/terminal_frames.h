// The upstream frames of terminal sessions as the server sees them: output gathered per
// session, every other frame kept until a test asks for it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent.pb.h"

namespace qel::test {

class TerminalFrames {
 public:
  // The next frame; nullopt when none comes within a generous bound.
  using Next = std::function<std::optional<agent::v1::ClientFrame>()>;
  // Types a line into a session.
  using Type = std::function<void(const std::string& id, std::string_view line)>;

  TerminalFrames(Next next, Type type) : next_(std::move(next)), type_(std::move(type)) {}

  std::optional<agent::v1::ClientFrame> next() { return next_(); }
  std::string& output(const std::string& id) { return output_[id]; }
  std::vector<agent::v1::ClientFrame>& others() { return others_; }

  // Reads frames until the output of `id` holds `text` at or after `from`.
  std::string output_until(const std::string& id, const std::string& text,
                           std::size_t from = 0) {
    std::string& out = output_[id];
    while (out.find(text, from) == std::string::npos) {
      auto f = next_();
      if (!f) {
        ADD_FAILURE() << "no '" << text << "' in output: " << out;
        return out;
      }
      take(std::move(*f));
    }
    return out;
  }

  std::optional<agent::v1::TermExit> exit_of(const std::string& id) {
    for (;;) {
      for (auto it = others_.begin(); it != others_.end(); ++it) {
        if (it->has_term_exit() && it->term_exit().session_id() == id) {
          auto found = it->term_exit();
          others_.erase(it);
          return found;
        }
      }
      auto f = next_();
      if (!f) return std::nullopt;
      take(std::move(*f));
    }
  }

  // The shell's process id (its terminal session's id), asked of the shell itself.
  int shell_pid(const std::string& id) {
    type_(id, "echo \"pid-$$-\"\n");
    const std::string out = output_until(id, "-\r\n");
    const auto at = out.rfind("pid-") + 4;
    return std::stoi(out.substr(at));
  }

  // Files a frame: output to its session, anything else to others().
  void take(agent::v1::ClientFrame f) {
    if (f.has_term_output()) {
      output_[f.term_output().session_id()] += f.term_output().data();
    } else {
      others_.push_back(std::move(f));
    }
  }

 private:
  Next next_;
  Type type_;
  std::map<std::string, std::string> output_;
  std::vector<agent::v1::ClientFrame> others_;
};

}  // namespace qel::test
