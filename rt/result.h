// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

// A failure described by one message. Each layer that passes an error up prefixes
// what it was doing, so the final text reads "read seed file: open ...: denied".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  Error prefixed(std::string_view context) const& { return Error(join(context)); }
  Error prefixed(std::string_view context) && {
    message_ = join(context);
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string join(std::string_view context) const {
    std::string out(context);
    out += ": ";
    out += message_;
    return out;
  }

  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace qel
