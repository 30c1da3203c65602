// Placeholder sink until the logging layers land: nothing is enabled.
#include "log/log.h"

#include <fmt/format.h>

namespace qel::log {

std::string Value::to_text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

bool enabled(std::string_view, LogLevel) { return false; }

void emit(std::string_view, LogLevel, std::string_view, std::initializer_list<Field>) {}

}  // namespace qel::log
