// Recording doubles of system commands on PATH, for code that runs commands a test must never
// reach for real (the machine's own shutdown). Each double appends one line to a shared
// record, "name [arg1] [arg2]", and exits with its code. PATH is set on construction and
// restored when the object goes; nothing else may change PATH meanwhile.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qel::test {

class CommandDoubles {
 public:
  enum class Path {
    Alone,  // PATH is the doubles' directory only: no real command can be found
    First,  // the doubles' directory, then the PATH this process had
  };

  explicit CommandDoubles(Path mode) {
    std::filesystem::create_directories(bin_);
    const char* old = std::getenv("PATH");
    if (old) saved_path_ = old;
    const std::string path =
        mode == Path::Alone ? bin_.string() : bin_.string() + ":" + saved_path_.value_or("");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~CommandDoubles() {
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  CommandDoubles(const CommandDoubles&) = delete;
  CommandDoubles& operator=(const CommandDoubles&) = delete;

  const std::filesystem::path& bin() const { return bin_; }

  void install(const std::string& name, int exit_code) {
    const auto file = bin_ / name;
    std::ofstream(file) << "#!/bin/sh\n"
                        << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' [%s]' "
                        << "\"$a\"; done; printf '\\n'; } >> '" << record_.string() << "'\n"
                        << "exit " << exit_code << "\n";
    ::chmod(file.c_str(), 0755);
  }
  void remove(const std::string& name) { std::filesystem::remove(bin_ / name); }

  // Every recorded call, in order.
  std::vector<std::string> calls() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path record_ = dir_ / "calls.txt";
  std::optional<std::string> saved_path_;
};

}  // namespace qel::test
