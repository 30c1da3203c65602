/*
 * Turns an app's command-line arguments into typed parameter entries, guided by the schema. One
 * loop goes from left to right, finds the property a flag names, takes its value from the same or
 * the next argument and has it sorted into a form: file content, secret reference, boolean, number
 * or text. Files are read on the way, so a bad argument may fail after earlier files were already
 * read. Required names are looked for last. A second entry point turns finished entries back into
 * text.
 */
#include "app/params/command_line.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "log/escape.h"
#include "rt/fs.h"
#include "rt/json/value.h"
#include "rt/os_error.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

// A bare "--" counts as a flag, while "-5" does not, so "--offset -5" hands over a negative
// number.
bool is_flag(std::string_view argument) {
  return argument.size() >= 2 && argument.starts_with("--");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then digits only, within 64 signed bits.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no "+", so the sign was split off; a second sign, as in "+-5", fails here as
  // a non-digit.
  if (digits.empty() || !std::ranges::all_of(digits, is_digit)) return std::nullopt;
  // The sign goes back for the conversion, so the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// An optional sign, digits with an optional fraction (either side may be empty, not both),
// an optional exponent; the value must be finite (a value too small reads as zero). The
// grammar is checked first: strtod would also take "inf", "nan" and hexadecimal forms.
std::optional<double> parse_number(std::string_view text) {
  // For "-1.5e3" the index steps over the sign, counts one digit on each side of the point and one
  // in the exponent, and ends at 6, the length. "1." and ".5" pass, "." and "1e" do not.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. "1e999" fits the grammar but
  // comes out infinite and is refused below.
  std::string copy(text);
  double value = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Numbers are compared by value, so an integer entry 5 matches "+5"; booleans and strings are
// compared by text. A type other than the three named, the empty one included, is treated as a
// string.
bool enum_matches(std::string_view type, const std::string& value,
                  const std::vector<nlohmann::json>& entries) {
  for (const nlohmann::json& entry : entries) {
    if (type == "integer") {
      std::optional<std::int64_t> parsed = parse_integer(value);
      if (entry.is_number_integer() && !entry.is_number_unsigned() && entry.get<std::int64_t>() == parsed) {
        return true;
      }
      // The bound keeps the cast from wrapping: without it the entry 18446744073709551615 would
      // become -1 and match "-1".
      if (entry.is_number_unsigned() &&
          entry.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          parsed && static_cast<std::int64_t>(entry.get<std::uint64_t>()) == *parsed) {
        return true;
      }
    } else if (type == "number") {
      std::optional<double> parsed = parse_number(value);
      // The tolerance is absolute. Doubles from 1 upward lie at least this far apart, so there the
      // strict comparison means equality.
      if (entry.is_number() && parsed &&
          std::fabs(entry.get<double>() - *parsed) < 2.220446049250313e-16) {
        return true;
      }
    } else if (type == "boolean") {
      if (entry.is_boolean() && (entry.get<bool>() ? "true" : "false") == value) return true;
    } else if (entry.is_string() && entry.get_ref<const std::string&>() == value) {
      return true;
    }
  }
  return false;
}

std::string enum_list(const std::vector<nlohmann::json>& entries) {
  std::string out;
  for (const nlohmann::json& entry : entries) {
    if (!out.empty()) out += ", ";
    out += json::dump_value(entry);
  }
  return out;
}

std::string valid_flags(const ParamSchema& schema) {
  if (schema.properties.empty()) return "none";
  std::string out;
  for (const auto& [name, property] : schema.properties) {
    if (!out.empty()) out += ", ";
    out += param_flag_name(name);
  }
  return out;
}

// Reads the file at once, so the entry holds its content as well as its path. A relative path is
// taken below the base directory, and the joined path is the one stored and shown in errors.
AppResult<ParamValue> read_param_file(std::string_view path_text, const fs::path& base_dir) {
  fs::path path(path_text);
  if (path.is_relative()) path = base_dir / path;
  auto bytes = rt::read_file(path);
  if (!bytes) {
    return app_fail(AppErrorKind::Io, "read " + path.string() + ": " + rt::os_error_text(bytes.error()));
  }
  if (!rt::is_valid_utf8(*bytes)) {
    return app_fail(AppErrorKind::Io, "read " + path.string() + ": stream did not contain valid UTF-8");
  }
  return ParamValue{ParamValue::File{std::move(path), std::move(*bytes)}};
}

// Steps for one value once it is known: the file, the secret rule, the type, the enum.
AppResult<ParamValue> check_value(const std::string& name, const ParamProperty& property,
                                  const std::string& value, const fs::path& base_dir) {
  const std::string flag = param_flag_name(name);
  // The "@" rule comes first and applies to every type: a file's content is checked neither
  // against the type nor against the enum, and a text value cannot itself begin with "@".
  if (value.starts_with('@')) {
    if (value.size() == 1) return invalid("app param " + flag + " has an empty @file path");
    return read_param_file(std::string_view(value).substr(1), base_dir);
  }
  bool tls_key = property.x_source && property.x_source->kind == "tls.key";
  if (property.sensitive || tls_key) {
    // The message names the flag but not the value, since that may be the secret itself.
    if (!is_secret_reference(value)) {
      return invalid("sensitive app param " + flag + " must use @file or a secret URI");
    }
    return ParamValue::secret_ref(value);
  }
  const std::string& type = property.type;
  bool fits = true;
  if (type.empty() || type == "string") {
  } else if (type == "boolean") {
    fits = parse_bool_text(value).has_value();
  } else if (type == "integer") {
    fits = parse_integer(value).has_value();
  } else if (type == "number") {
    fits = parse_number(value).has_value();
  } else {
    return invalid("app param " + flag + " has unsupported type " + log::debug_quoted(type));
  }
  if (!fits) return invalid("app param " + flag + " must be " + type);
  if (!property.enum_values.empty() && !enum_matches(type, value, property.enum_values)) {
    return invalid("app param " + flag + " must be one of " + enum_list(property.enum_values));
  }
  // The dereference relies on the type check above. Numbers keep the text as typed, so "+5" stays
  // "+5".
  if (type == "boolean") return ParamValue{ParamValue::Bool{*parse_bool_text(value)}};
  if (type == "integer" || type == "number") return ParamValue{ParamValue::Number{value}};
  return ParamValue::text(value);
}

}  // namespace

// Each round of the loop uses up one argument ("--name=value", or a boolean flag alone) or two
// ("--name value"), and the first fault ends the call without entries. With a schema, an empty
// command line still goes through the required check.
AppResult<ParamEntries> validate_app_params(const std::optional<ParamSchema>& schema,
                                            std::span<const std::string> arguments,
                                            const fs::path& base_dir) {
  if (!schema) {
    if (arguments.empty()) return ParamEntries{};
    return invalid("app does not accept parameters; valid params: none");
  }
  ParamEntries out;
  std::size_t i = 0;
  while (i < arguments.size()) {
    const std::string& argument = arguments[i];
    if (!is_flag(argument)) {
      return invalid("app param " + log::debug_quoted(argument) + " must be a --flag");
    }
    std::string_view rest = std::string_view(argument).substr(2);
    // Splits at the first "=", so "--url=a=b" gives "url" and "a=b". The optional value tells
    // "--name=", which is empty, from "--name", which has none yet.
    std::size_t equals = rest.find('=');
    std::string_view typed = rest.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = std::string(rest.substr(equals + 1));
    if (typed.empty()) return invalid("app param flag cannot be empty");
    std::string name(typed);
    // Properties are looked up with underscores, so "--log-level" and "--log_level" both find
    // "log_level", and giving both is a duplicate.
    std::ranges::replace(name, '-', '_');
    const ParamProperty* property = schema->find(name);
    if (property == nullptr) {
      return invalid("unknown app param --" + std::string(typed) + "; valid params: " + valid_flags(*schema));
    }
    if (out.contains(name)) return invalid("duplicate app param --" + std::string(typed));
    std::size_t used = 1;
    bool next_is_value = i + 1 < arguments.size() && !is_flag(arguments[i + 1]);
    if (!value) {
      // A boolean flag alone means true, yet it takes a following word that is not a flag:
      // "--debug false" is false, and "--debug now" fails the type check. A value beginning with
      // "--" has to be given with "=".
      if (property->type == "boolean" && !next_is_value) {
        value = "true";
      } else if (next_is_value) {
        value = arguments[i + 1];
        used = 2;
      } else {
        return invalid("app param --" + std::string(typed) + " requires a value");
      }
    }
    auto checked = check_value(name, *property, *value, base_dir);
    if (!checked) return std::unexpected(checked.error());
    // Looks at the form the value took, not at the property: without a lifetime in the schema a
    // secret reference gets startup, a value read with @file gets runtime.
    bool secret = std::holds_alternative<ParamValue::SecretRef>(checked->form);
    std::string kind = property->x_source ? property->x_source->kind : "";
    ParamEntry entry{
        .name = name,
        .value = std::move(*checked),
        .as_file = property->sensitive || property->content_media_type.has_value() ||
                   kind == "peers.all" || kind == "tls.key",
        .lifetime = property->lifetime.value_or(secret ? ParamLifetime::startup : ParamLifetime::runtime),
    };
    out.emplace(name, std::move(entry));
    i += used;
  }
  // Runs after the loop because a required flag may stand anywhere on the line; the first one
  // missing in schema order is reported.
  for (const std::string& required : schema->required) {
    if (!out.contains(required)) return invalid("missing required app param " + param_flag_name(required));
  }
  return out;
}

// Gives a file as "@" and its joined path, without the content, and a secret as its reference,
// unresolved. Numbers come out as they were typed.
std::map<std::string, std::string> param_values_as_text(const ParamEntries& params) {
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : params) {
    std::string text = std::visit(
        [](const auto& form) -> std::string {
          using T = std::decay_t<decltype(form)>;
          if constexpr (std::is_same_v<T, ParamValue::Text> || std::is_same_v<T, ParamValue::Number>) {
            return form.text;
          } else if constexpr (std::is_same_v<T, ParamValue::Bool>) {
            return form.value ? "true" : "false";
          } else if constexpr (std::is_same_v<T, ParamValue::File>) {
            return "@" + form.path.string();
          } else {
            return form.reference;
          }
        },
        entry.value.form);
    out.emplace(name, std::move(text));
  }
  return out;
}

// Turns underscores into dashes, the reverse of what the parser does: "log_level" becomes
// "--log-level".
std::string param_flag_name(std::string_view name) {
  std::string out = "--";
  out += name;
  std::ranges::replace(out, '_', '-');
  return out;
}

// Takes the exact words only: "True", "1" and "yes" give nothing, which lets the caller tell a bad
// value from false.
std::optional<bool> parse_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

bool is_secret_reference(std::string_view text) {
  for (std::string_view prefix : {"vault://", "bw://", "op://", "sec:"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace qel::app
