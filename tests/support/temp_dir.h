#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qel::test {

// A fresh directory under the system temporary directory, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

// The permission bits of what is at `path`, a final symbolic link itself rather than what it
// names; fails the current test and gives 0 when nothing is there.
mode_t file_mode(const std::filesystem::path& path);

}  // namespace qel::test
