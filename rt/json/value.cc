/*
 * Builds a nlohmann::json tree from the strict reader and gives texts for such trees. read_value()
 * looks at the next token, lets the reader consume it and calls itself for nested elements and
 * members, passing a nested failure up at once. describe() and dump_value() work on finished
 * values and need no reader.
 */
#include "rt/json/value.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "rt/json/reader.h"

namespace qel::json {

// On false, out may already hold part of the value: for [1,x] it is left as [1].
bool read_value(Reader& r, nlohmann::json& out) {
  switch (r.peek()) {
    case Token::null:
      out = nullptr;
      return r.read_null();
    case Token::boolean: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case Token::number: {
      Number n;
      if (!r.read_number(n)) return false;
      // Keeping the three kinds apart lets describe() later tell an integer from a floating point
      // number.
      switch (n.type) {
        case Number::Type::unsigned_int:
          out = n.u;
          break;
        case Number::Type::signed_int:
          out = n.i;
          break;
        case Number::Type::floating:
          out = n.f;
          break;
      }
      return true;
    }
    case Token::string: {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Token::array: {
      if (!r.begin_array()) return false;
      out = nlohmann::json::array();
      bool more = false;
      while (r.next_element(more) && more) {
        nlohmann::json element;
        if (!read_value(r, element)) return false;
        out.push_back(std::move(element));
      }
      return r.end_array();
    }
    case Token::object: {
      if (!r.begin_object()) return false;
      out = nlohmann::json::object();
      bool more = false;
      std::string key;
      while (r.next_key(more, key) && more) {
        nlohmann::json member;
        if (!read_value(r, member)) return false;
        // operator[] inserts a new key or finds the old member, so {"a":1,"a":2} ends as {"a":2}.
        out[key] = std::move(member);
      }
      return r.end_object();
    }
    case Token::end_of_input:
      return r.fail_peek("EOF while parsing a value");
    case Token::other:
      break;
  }
  return r.fail_peek("expected value");
}

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned values need their own case: those above 9223372036854775807 do not fit
    // std::int64_t.
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Type::string:
      return found_string(value.get_ref<const std::string&>());
    case Type::array:
    case Type::binary:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "null";
}

std::string dump_value(const nlohmann::json& value) {
  // The replace handler matters because the default one throws on invalid UTF-8. Indent -1 keeps
  // the text on one line, and false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qel::json
