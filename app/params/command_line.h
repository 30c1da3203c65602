// An app's parameters given on a command line as flags ("--name value", "--name=value", a
// boolean flag alone), checked against the app's parameter schema and turned into the same
// delivery records the agent builds (app/params/param_map.h).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/model/param_schema.h"
#include "app/process/phase_env.h"

namespace qel::app {

// The flags in order against the schema: "--a-b" names the parameter "a_b". A value "@path"
// is read as the whole text of that file (relative paths below `base_dir`); a sensitive
// parameter (or one sourced from "tls.key") must be a file or a secret reference; the other
// values must fit the property's type and its "enum". Every required parameter must be given.
// The first problem ends the check with one error: the file read is an I/O failure, all else
// invalid input. Messages name the flag as typed while it is being read, the parameter in flag
// form once its value is checked, and show quoted texts escaped.
AppResult<ParamEntries> validate_app_params(const std::optional<ParamSchema>& schema,
                                            std::span<const std::string> arguments,
                                            const std::filesystem::path& base_dir);

// Each value as text: Text, Number and SecretRef their text, Bool "true" or "false", File "@"
// and its path.
std::map<std::string, std::string> param_values_as_text(const ParamEntries& params);

// "--" and the name with every "_" shown as "-".
std::string param_flag_name(std::string_view name);

// Exactly "true" or "false".
std::optional<bool> parse_bool_text(std::string_view text);

// Begins with "vault://", "bw://", "op://" or "sec:".
bool is_secret_reference(std::string_view text);

}  // namespace qel::app
