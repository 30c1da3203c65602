// The app library's error value: a kind callers may branch on and a message. Its text is
// the message alone; the kind never shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "rt/result.h"

namespace qel::app {

enum class AppErrorKind {
  InvalidInput,
  Unauthorized,
  NotFound,
  AlreadyExists,
  NoMatch,  // nothing offered fits what was asked for (a platform, a version)
  Io,       // the file system refused an operation
  Other,
};

class [[nodiscard]] AppError {
 public:
  AppError(AppErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  AppErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // The same kind with "context: " before the message.
  AppError prefixed(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message_;
    return AppError(kind_, std::move(text));
  }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppErrorKind kind_;
  std::string message_;
};

template <class T = void>
using AppResult = Expected<T, AppError>;

inline std::unexpected<AppError> app_fail(AppErrorKind kind, std::string message) {
  return std::unexpected(AppError(kind, std::move(message)));
}

}  // namespace qel::app
