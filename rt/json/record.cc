/*
 * Decodes scalars, enumeration names and record endings from the pull reader, holding the parts
 * that need no template parameters. A decoder first peeks at the next token, then either reads the
 * value or sets an error on the reader. Every failure path returns false, so callers chain these
 * calls with && and the first error stops the chain. The error is kept in the reader, so its
 * position depends on how much had been consumed when the failure was raised.
 */
#include "rt/json/record.h"

namespace qel::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";

std::string expected_variants(std::span<const std::string_view> names) {
  // Hides the namespace's own quoted, which uses double quotes and escapes. Names are put in
  // backticks as they stand, giving "expected `tcp` or `udp`" for two and "expected one of `a`,
  // `b`, `c`" for three.
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return "expected " + quoted(names[0]);
  if (names.size() == 2) return "expected " + quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// The start of a scalar: true when `wanted` stands next; otherwise the error is set.
bool expect_scalar(Reader& r, Token wanted, std::string_view expected) {
  const Token t = r.peek();
  if (t == wanted) return true;
  // End of input has no value to describe, so it is kept apart from the "invalid type" text.
  if (t == Token::end_of_input) return r.fail_peek(std::string(kEofValue));
  return r.fail_invalid_type(expected);
}

std::string invalid(std::string_view what, const Number& n, std::string_view expected) {
  std::string message(what);
  message += found_number(n);
  message += ", expected ";
  message += expected;
  return message;
}

}  // namespace

bool read_bool(Reader& r, bool& out) {
  return expect_scalar(r, Token::boolean, "a boolean") && r.read_bool(out);
}

bool read_text(Reader& r, std::string& out) {
  return expect_scalar(r, Token::string, "a string") && r.read_string(out);
}

bool read_double(Reader& r, double& out) {
  Number n;
  if (!expect_scalar(r, Token::number, "f64") || !r.read_number(n)) return false;
  switch (n.type) {
    case Number::Type::unsigned_int:
      out = static_cast<double>(n.u);
      break;
    case Number::Type::signed_int:
      // Integers beyond 2^53 in magnitude may be rounded to the nearest double here; no error is
      // raised for that.
      out = static_cast<double>(n.i);
      break;
    case Number::Type::floating:
      out = n.f;
      break;
  }
  return true;
}

// The range comes from max alone; name only fills the message. With max 255 and name "u8", 300 and
// -1 are invalid values, while 2.5 is an invalid type. The last also covers "-0" and integers
// beyond 64 bits, which arrive as floating.
bool read_unsigned(Reader& r, std::string_view name, std::uint64_t max, std::uint64_t& out) {
  Number n;
  if (!expect_scalar(r, Token::number, name) || !r.read_number(n)) return false;
  switch (n.type) {
    case Number::Type::unsigned_int:
      if (n.u > max) return r.fail_consumed(invalid("invalid value: ", n, name));
      out = n.u;
      return true;
    case Number::Type::signed_int:
      return r.fail_consumed(invalid("invalid value: ", n, name));
    case Number::Type::floating:
      break;
  }
  return r.fail_consumed(invalid("invalid type: ", n, name));
}

bool read_signed(Reader& r, std::string_view name, std::int64_t min, std::int64_t max,
                 std::int64_t& out) {
  Number n;
  if (!expect_scalar(r, Token::number, name) || !r.read_number(n)) return false;
  switch (n.type) {
    case Number::Type::unsigned_int:
      // Compared as unsigned, so a number of 2^63 or more cannot wrap to a negative one and pass.
      // After this check the cast below is exact.
      if (n.u > static_cast<std::uint64_t>(max)) {
        return r.fail_consumed(invalid("invalid value: ", n, name));
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Type::signed_int:
      if (n.i < min) return r.fail_consumed(invalid("invalid value: ", n, name));
      out = n.i;
      return true;
    case Number::Type::floating:
      break;
  }
  return r.fail_consumed(invalid("invalid type: ", n, name));
}

bool read_variant(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  auto lookup = [&](const std::string& text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return true;
      }
    }
    // Must run straight after the name is read, because the error is placed at the last byte
    // consumed. The index stays unchanged when no name matches.
    return r.fail_consumed("unknown variant `" + text + "`, " + expected_variants(names));
  };
  std::string text;
  switch (r.peek()) {
    case Token::string:
      return r.read_string(text) && lookup(text);
    // The name is looked up before the colon is read, so an unknown name is reported ahead of a
    // bad separator or payload.
    case Token::object:
      // {"name": null}: the key names the value, and nothing may follow the null.
      if (!r.begin_object() || !expect_scalar(r, Token::string, "variant identifier") ||
          !r.read_string(text) || !lookup(text) || !r.read_colon() ||
          !expect_scalar(r, Token::null, "unit") || !r.read_null()) {
        return false;
      }
      return r.end_variant_object();
    case Token::end_of_input:
      return r.fail_peek(std::string(kEofValue));
    default:
      return r.fail_peek("expected value");
  }
}

// Consumes nothing on a match; the caller still has to open the container. The token is passed in,
// so a caller that has already peeked can branch on it first.
bool expect_container(Reader& r, Token wanted, Token got, std::string_view expected) {
  if (got == wanted) return true;
  if (got == Token::end_of_input) return r.fail_peek(std::string(kEofValue));
  return r.fail_invalid_type(expected);
}

bool fail_duplicate(Reader& r, std::string_view key) {
  return r.fail("duplicate field `" + std::string(key) + "`");
}

bool fail_missing(Reader& r, std::string_view key) {
  return r.fail("missing field `" + std::string(key) + "`");
}

// The index is the zero-based slot of the missing member: `[5]` for a record whose second of three
// members is required gives "invalid length 1, expected struct X with 3 elements".
bool fail_length(Reader& r, std::size_t index, std::string_view name, std::size_t count) {
  return r.fail("invalid length " + std::to_string(index) + ", expected struct " +
                std::string(name) + " with " + std::to_string(count) +
                (count == 1 ? " element" : " elements"));
}

bool end_record_array(Reader& r, std::size_t members) {
  if (r.mode() == Reader::Mode::document) return r.end_array();
  // A re-read value: count what is left, as the length of the whole array.
  std::size_t total = members;
  bool more = false;
  // Surplus elements are still checked for well-formedness while being counted. Two members and
  // `[1,2,3,4]` give a total of 4, hence "invalid length 4".
  while (r.next_element(more) && more) {
    if (!r.skip_value()) return false;
    ++total;
  }
  // The loop ends both at the closing bracket and on a read error; only the reader's error state
  // tells them apart.
  if (r.failed()) return false;
  if (total > members) {
    return r.fail("invalid length " + std::to_string(total) +
                  ", expected fewer elements in array");
  }
  return r.end_array();
}

}  // namespace qel::json
