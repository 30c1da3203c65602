// A child cgroup of the v1 freezer, made for one test and removed with it: a process frozen in
// it does not act on any signal, SIGKILL included, until it is thawed, as a process in
// uninterruptible sleep on a dead network mount does not.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/eventually.h"

namespace qel::test {

class Freezer {
 public:
  Freezer() {
    static int made = 0;
    dir_ = std::filesystem::path("/sys/fs/cgroup/freezer") /
           ("qel-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::error_code ec;
    if (!std::filesystem::create_directory(dir_, ec)) {
      why_not_ = "no v1 freezer to make a cgroup in (" + ec.message() + ")";
      dir_.clear();
    }
  }
  ~Freezer() {
    if (dir_.empty()) return;
    write("freezer.state", "THAWED");
    // Whatever it held has had its SIGKILL: it leaves the cgroup as it ends.
    (void)rt::testing::eventually_blocking([&] { return read("cgroup.procs").empty(); });
    ::rmdir(dir_.c_str());
  }
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;

  // Empty when it can freeze, else why not.
  const std::string& why_not() const { return why_not_; }

  // Moves `pid` into the cgroup and freezes it; false when that did not work.
  bool freeze(int pid) {
    return write("cgroup.procs", std::to_string(pid)) && write("freezer.state", "FROZEN") &&
           rt::testing::eventually_blocking([&] { return read("freezer.state") == "FROZEN\n"; });
  }
  void thaw() { write("freezer.state", "THAWED"); }

 private:
  bool write(const char* name, const std::string& text) {
    std::ofstream out(dir_ / name);
    out << text;
    out.flush();
    return out.good();
  }
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::string why_not_;
};

}  // namespace qel::test
