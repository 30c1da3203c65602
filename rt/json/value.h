// Generic JSON values ("any JSON value" members) read with the strict reader's rules, and
// the found-value texts of such values.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qel::json {

class Reader;

// Reads any value into `out`; arrays and objects count towards the depth limit, and of two
// equal keys in one object the later value is kept.
bool read_value(Reader& r, nlohmann::json& out);

// The "invalid type" text of a value: "null", "boolean `true`", "integer `-1`", "floating
// point `2.5`", "string \"abc\"", "sequence", "map". For decoders that read a whole value
// first and then judge it.
std::string describe(const nlohmann::json& value);

// Compact text of a value (invalid UTF-8 replaced), as `from_value` re-reads it.
std::string dump_value(const nlohmann::json& value);

}  // namespace qel::json
