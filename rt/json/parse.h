// Whole-document decoding into a typed record, with errors as values.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "rt/json/record.h"
#include "rt/result.h"

namespace qel::json {

// Decodes one document: the value, then only white space. The error text is the message
// followed by " at line L column C".
template <class T>
Result<T> parse(std::string_view bytes) {
  Reader r(bytes);
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return fail(r.error_text());
}

// Decodes a generic value already read (for example one element of a larger document) by
// the same rules; messages carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  const std::string text = dump_value(value);
  Reader r(text, Reader::Mode::value);
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return fail(r.error_text());
}

// Checks that `bytes` hold one well-formed document (any value) and reads it.
Result<nlohmann::json> parse_value(std::string_view bytes);

}  // namespace qel::json
