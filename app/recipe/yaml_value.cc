/*
 * Turns YAML text into a tree of YamlValue. yaml-cpp parses the text into nodes, and convert walks
 * them depth first. A scalar's type comes from its tag where a standard one is given, through
 * standard_scalar, and otherwise from its spelling, through plain_scalar. An error at any depth is
 * returned up to the caller at once, so a partly converted tree is never handed out.
 */
#include "app/recipe/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace qel::app {
namespace {

// Bounds the recursion of convert. The root has depth 0, so a value at depth 256 still converts
// and one at 257 fails.
constexpr int kMaxDepth = 256;
constexpr std::string_view kStandardTag = "tag:yaml.org,2002:";

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, "invalid YAML: " + std::move(message));
}

bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> bool_of(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// Empty text fails, which keeps "0x" alone or a lone sign from counting as a number.
bool all_in(std::string_view t, std::string_view set) {
  return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
}

// Decimal (optional sign), 0o octal or 0x hexadecimal, within 64 bits.
std::optional<YamlValue> int_of(std::string_view t) {
  int base = 10;
  bool negative = false;
  std::string_view digits = t;
  // The prefixed forms take no sign: "0x10" is 16, but "-0x10" goes to the decimal branch, fails
  // at the "x" and ends up a string.
  if (t.starts_with("0o") && all_in(t.substr(2), "01234567")) {
    base = 8;
    digits = t.substr(2);
  } else if (t.starts_with("0x") && all_in(t.substr(2), "0123456789abcdefABCDEF")) {
    base = 16;
    digits = t.substr(2);
  } else {
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!all_in(digits, "0123456789")) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Overflow lands here too: 18446744073709551616 is one too large for 64 bits, so int_of gives
  // nothing and plain_scalar goes on to read it as a float.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return YamlValue{magnitude};
  // "-0" becomes the unsigned zero, so a signed result is always below zero.
  if (magnitude == 0) return YamlValue{std::uint64_t{0}};
  // The negative range reaches one further than the positive one: -9223372036854775808 is
  // accepted, -9223372036854775809 is not.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  // The unsigned subtraction wraps, which avoids overflow in signed arithmetic: for magnitude 5 it
  // gives 2^64 - 5, which converts to -5.
  return YamlValue{static_cast<std::int64_t>(0 - magnitude)};
}

std::optional<double> float_of(std::string_view t) {
  std::string_view body = t;
  double sign = 1;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    sign = body.front() == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return sign * std::numeric_limits<double>::infinity();
  // Compared with the whole text and not with `body`, so "-.nan" is no float although "-.inf" is.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
  std::size_t i = 0;
  // Moves `i` past a run of digits and returns the length of the run, so the checks after it
  // continue where the digits stop.
  auto digits = [&] {
    std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  std::size_t whole = digits();
  std::size_t fraction = 0;
  bool dot = i < body.size() && body[i] == '.';
  if (dot) {
    ++i;
    fraction = digits();
  }
  // Digits on one side of the dot are enough: "1." and ".5" pass, "." does not.
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise. The checks above matter
  // because strtod by itself would also take forms such as "inf" or hexadecimal floats.
  std::string copy(t);
  return std::strtod(copy.c_str(), nullptr);
}

// The order decides the type: float_of would also accept "12", so integers are tried first. Text
// that no rule takes stays a string.
YamlValue plain_scalar(const std::string& t) {
  if (is_null_text(t)) return {YamlNull{}};
  if (auto b = bool_of(t)) return {*b};
  if (auto i = int_of(t)) return *i;
  if (auto f = float_of(t)) return {*f};
  return {t};
}

AppResult<YamlValue> convert(const YAML::Node& node, int depth);

// A scalar under a standard tag, as that type.
AppResult<YamlValue> standard_scalar(std::string_view type, const std::string& t) {
  if (type == "str") return YamlValue{t};
  if (type == "null" && is_null_text(t)) return YamlValue{YamlNull{}};
  if (type == "bool") {
    if (auto b = bool_of(t)) return YamlValue{*b};
  } else if (type == "int") {
    if (auto i = int_of(t)) return *i;
  } else if (type == "float") {
    // Integer spellings are valid floats here, and going through int_of lets "0x10" become 16.0,
    // which float_of refuses.
    if (auto i = int_of(t)) {
      if (auto* u = std::get_if<std::uint64_t>(&i->node)) return YamlValue{static_cast<double>(*u)};
      return YamlValue{static_cast<double>(std::get<std::int64_t>(i->node))};
    }
    if (auto f = float_of(t)) return YamlValue{*f};
  }
  // Reached when the text does not fit the type, and also for a standard tag not handled above,
  // such as !!map on a scalar.
  return invalid("value " + t + " is not a valid !!" + std::string(type));
}

AppResult<YamlValue> convert(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return invalid("nesting deeper than 256 levels");
  const std::string& tag = node.Tag();
  bool standard = tag.starts_with(kStandardTag);
  // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!", so neither marks a
  // tag of the document's own.
  bool custom = !standard && tag != "?" && tag != "!" && !tag.empty();
  YamlValue value;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (standard && tag.substr(kStandardTag.size()) == "str") {
        value = YamlValue{std::string()};
      } else {
        value = YamlValue{YamlNull{}};
      }
      break;
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (standard) {
        auto typed = standard_scalar(std::string_view(tag).substr(kStandardTag.size()), text);
        if (!typed) return typed;
        value = std::move(*typed);
      } else if (tag == "!") {
        // Quoted text stays a string whatever it looks like: "12" in quotes is not a number.
        value = YamlValue{text};
      } else {
        value = plain_scalar(text);
      }
      break;
    }
    case YAML::NodeType::Sequence: {
      YamlSequence items;
      for (const YAML::Node& item : node) {
        auto converted = convert(item, depth + 1);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      value = YamlValue{std::move(items)};
      break;
    }
    case YAML::NodeType::Map: {
      YamlMapping entries;
      for (const auto& entry : node) {
        // Keys go through the same conversion as values, so a key may be an integer or even a
        // sequence; users of the mapping must check for a string.
        auto key = convert(entry.first, depth + 1);
        if (!key) return key;
        auto item = convert(entry.second, depth + 1);
        if (!item) return item;
        entries.emplace_back(std::move(*key), std::move(*item));
      }
      value = YamlValue{std::move(entries)};
      break;
    }
  }
  // The content has been resolved as if the tag were absent: `!x 12` becomes the integer 12
  // wrapped with the tag "!x".
  if (custom) return YamlValue{YamlTagged{tag, std::make_shared<const YamlValue>(std::move(value))}};
  return value;
}

}  // namespace

AppResult<YamlValue> parse_yaml(std::string_view text) {
  YAML::Node root;
  try {
    // yaml-cpp reports bad syntax by throwing, which is turned into an error result here. Empty
    // text loads as a null node and so gives a null value.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return invalid(e.what());
  }
  return convert(root, 0);
}

}  // namespace qel::app
