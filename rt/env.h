// The process environment, behind a lookup that tests can replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::rt {

// The value of an environment variable: nothing when it is unset, an empty text when it is set
// to an empty value. Values are bytes as the system holds them, not necessarily UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> get_env(std::string_view name);

// Changing the environment is not thread-safe: only the process entry calls these, before any
// thread starts.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

}  // namespace qel::rt
