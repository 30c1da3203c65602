// A YAML document as a value tree: null, boolean, integer, floating point, string, sequence,
// mapping (entries in document order, repeated keys kept) and tagged value. The reader's own
// types stay in yaml_value.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/error.h"

namespace qel::app {

struct YamlValue;

struct YamlNull {
  friend bool operator==(const YamlNull&, const YamlNull&) = default;
};
struct YamlTagged {
  std::string tag{};
  std::shared_ptr<const YamlValue> value{};
};
using YamlSequence = std::vector<YamlValue>;
using YamlMapping = std::vector<std::pair<YamlValue, YamlValue>>;

struct YamlValue {
  // Integers: unsigned when not negative, else signed (64 bits).
  std::variant<YamlNull, bool, std::uint64_t, std::int64_t, double, std::string, YamlSequence,
               YamlMapping, YamlTagged>
      node{};
};

// Reads the first document of the text. Plain scalars are resolved by YAML 1.2's core schema
// (null: ~, null, Null, NULL and nothing; true/True/TRUE, false/False/FALSE; decimal, 0o and 0x
// integers within 64 bits; floats, .inf and .nan); quoted scalars are strings; the standard
// tags (!!null, !!bool, !!int, !!float, !!str, !!seq, !!map) pick the type, and a value under
// any other tag is a tagged value. Fails (invalid input) with "invalid YAML: " and the reader's
// text, also for nesting deeper than 256 levels.
AppResult<YamlValue> parse_yaml(std::string_view text);

}  // namespace qel::app
