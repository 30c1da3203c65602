/*
 * Reads one generic JSON value, requires the input to end there, and returns errors.
 */
#include "rt/json/parse.h"

#include <nlohmann/json.hpp>

namespace qel::json {

Result<nlohmann::json> parse_value(std::string_view bytes) {
  Reader r(bytes);
  nlohmann::json out;
  if (read_value(r, out) && r.finish()) return out;
  return fail(r.error_text());
}

}  // namespace qel::json
