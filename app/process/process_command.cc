/*
 * Checks names meant for a child's environment and quotes them for error texts.
 */
#include "app/process/process_command.h"

namespace qel::app {

bool is_env_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set.
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

std::string quoted_env_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out + "\"";
}

}  // namespace qel::app
