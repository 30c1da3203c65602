/*
 * Thin wrappers that pass string views to the C library's process environment calls.
 */
#include "rt/env.h"

#include <cstdlib>

namespace qel::rt {

std::optional<std::string> get_env(std::string_view name) {
  // The temporary string supplies the terminating null that a view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

}  // namespace qel::rt
