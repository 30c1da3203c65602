// A file descriptor closed on every path out of a function, and the small steps of writing a
// file safely with one.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace qel::rt {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that close() can carry for a written file.
  std::error_code close() {
    if (::close(std::exchange(fd_, -1)) == 0) return {};
    return {errno, std::system_category()};
  }

 private:
  int fd_;
};

// Writes all of `bytes`, going on after interruptions.
std::error_code write_all(int fd, std::string_view bytes);
// Flushes a directory's entries (a rename in it) to disk.
std::error_code sync_directory(const std::filesystem::path& dir);

}  // namespace qel::rt
