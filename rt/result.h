// Errors as values: every fallible operation returns Result<T>, or an Expected<T, E> with an
// error type of its own. Neither can be dropped unnoticed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qel {

// A failure described by one message. Each layer that passes an error up prefixes
// what it was doing, so the final text reads "read seed file: open ...: denied".
class [[nodiscard]] Error {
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

// std::expected that a caller may not drop unnoticed: the result type of the runtime, the app
// library and the agent. A dropped one is a compile warning (an error with QEL_WERROR); where
// dropping is right, the caller says so with static_cast<void> and a comment. Converts to and
// from std::expected<T, E> and compares as it does.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  Expected(Base other) : Base(std::move(other)) {}  // implicit, as between std::expected types

  // Exact types only: a derived type would make std::expected's own comparisons ambiguous.
  template <class L, class R>
    requires std::is_same_v<L, Expected> && std::is_same_v<R, Expected>
  friend bool operator==(const L& a, const R& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class L, class G>
    requires std::is_same_v<L, Expected>
  friend bool operator==(const L& a, const std::unexpected<G>& b) {
    return static_cast<const Base&>(a) == b;
  }
};

template <class T = void>
using Result = Expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace qel
