/*
 * Turns a typed field value into text through one visitor, shared by both public forms, which
 * differ only in the function they pass for rendering doubles.
 */
#include "log/log.h"

#include <fmt/format.h>

#include "log/float_text.h"

namespace qel::log {
namespace {

template <class FloatText>
std::string value_text(const Value::Variant& v, FloatText float_text_of) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return float_text_of(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The format applies to each element, so 10 and 255 give "[0a ff]", and no bytes give
          // "[]".
          return fmt::format("[{:02x}]", fmt::join(x.data, " "));
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

}  // namespace

std::string Value::to_text() const { return value_text(v_, float_text); }

std::string Value::to_plain_text() const { return value_text(v_, float_plain_text); }

}  // namespace qel::log
