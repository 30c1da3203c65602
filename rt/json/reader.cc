/*
 * Pulls JSON values out of a byte string in the order the caller asks for them, checking the
 * syntax on the way instead of building a tree. peek() classifies the next value by its first byte
 * and the read calls consume it. Containers are walked with a begin call, then next_element() or
 * next_key() before each member, then the matching end call. These calls share a cursor, a nesting
 * depth and a flag telling whether a comma is due. The first error is kept and makes later reads
 * return false, so callers can chain calls and look at the error once. The remaining functions
 * turn values and byte offsets into message text.
 */
#include "rt/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "rt/utf8.h"

namespace qel::json {
namespace {

// The end-of-input message depends on what was awaited: "[1" ends inside a list, while "[1," is
// already waiting for a value.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point must be at most 0x10FFFF and no surrogate; parse_escape() ensures both. For
// example 0xE9 takes the two-byte form: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits are
// 0x29, giving 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal exponent of the first significant digit of a number lexeme, used only to tell
// overflow from underflow when the conversion reports the result out of range.
long long leading_exponent(std::string_view lexeme) {
  std::size_t i = lexeme.starts_with('-') ? 1 : 0;
  long long int_digits = 0;
  long long frac_zeros = 0;
  bool significant = false;
  for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
    if (lexeme[i] != '0') significant = true;
    if (significant) ++int_digits;
  }
  if (i < lexeme.size() && lexeme[i] == '.') {
    for (++i; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
      // Only zeros ahead of the first nonzero digit shift the exponent. In "0.00123" two are
      // counted, and the result is 0 - 2 - 1 = -3, as in 1.23e-3.
      if (significant || lexeme[i] != '0') {
        significant = true;
      } else if (int_digits == 0) {
        ++frac_zeros;
      }
    }
  }
  long long exp = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      // The cap keeps an absurdly long exponent from overflowing long long; its sign is all that
      // matters by then.
      exp = std::min<long long>(exp * 10 + (lexeme[i] - '0'), 1LL << 40);
    }
    if (negative) exp = -exp;
  }
  // With integer digits, "123.4e2" gives 3 - 1 + 2 = 4, as in 1.234e4.
  return int_digits > 0 ? int_digits - 1 + exp : exp - frac_zeros - 1;
}

}  // namespace

Reader::Reader(std::string_view bytes, Mode mode, SkippedDepth skipped)
    : bytes_(bytes), mode_(mode), skipped_(skipped) {}

void Reader::skip_whitespace() {
  while (!at_end()) {
    char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Skips white space but consumes nothing of the value. One byte decides, so "nope" is reported as
// null here and only read_null() finds the mistake. After an error the answer is Token::other,
// whatever the input holds.
Token Reader::peek() {
  if (failed()) return Token::other;
  skip_whitespace();
  if (at_end()) return Token::end_of_input;
  switch (current()) {
    case 'n':
      return Token::null;
    case 't':
    case 'f':
      return Token::boolean;
    case '"':
      return Token::string;
    case '[':
      return Token::array;
    case '{':
      return Token::object;
    case '-':
      return Token::number;
    default:
      return is_digit(current()) ? Token::number : Token::other;
  }
}

// The first error wins: a later one, often a mere consequence, does not replace it. Returning
// false lets callers write the failure and the return as one statement.
bool Reader::set_error(std::string message, std::optional<std::size_t> at) {
  if (!error_) error_ = Failure{std::move(message), at};
  return false;
}

bool Reader::fail_peek(std::string message) { return set_error(std::move(message), pos_); }
bool Reader::fail_consumed(std::string message) {
  return set_error(std::move(message), consumed_index());
}
// Leaves the position open for settle() to fill in. Until then error_position() falls back on what
// has been consumed at the time of asking.
bool Reader::fail(std::string message) { return set_error(std::move(message), std::nullopt); }

// Gives an error raised without a position its place, once the closer has been stepped over if it
// stands next. In an array a comma and the white space after it are stepped over instead. Errors
// that already have a position are not moved.
void Reader::settle(char closer) {
  if (!error_ || error_->at) return;
  skip_whitespace();
  if (!at_end() && current() == closer) {
    ++pos_;
  } else if (closer == ']' && !at_end() && current() == ',') {
    ++pos_;
    skip_whitespace();
  }
  error_->at = consumed_index();
}

// Checks the letters after the first, which the caller has consumed. It does not look beyond them:
// in "nullx" the x is left for the next call, such as finish(), to reject.
bool Reader::expect_literal(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail_consumed(std::string(kEofValue));
    // The byte is consumed before it is compared, so the position of a mismatch takes the wrong
    // byte into account.
    char c = bytes_[pos_++];
    if (c != expected) return fail_consumed("expected ident");
  }
  return true;
}

// Skips white space; true when `wanted` stands next (not consumed), else the error is set.
bool Reader::at_byte(char wanted, std::string_view eof_message, std::string_view other_message) {
  if (failed()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek(std::string(eof_message));
  if (current() != wanted) return fail_peek(std::string(other_message));
  return true;
}

bool Reader::read_null() {
  if (!at_byte('n', kEofValue, kExpectedValue)) return false;
  ++pos_;
  return expect_literal("ull");
}

bool Reader::read_bool(bool& out) {
  if (failed()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek(std::string(kEofValue));
  char c = current();
  if (c != 't' && c != 'f') return fail_peek(std::string(kExpectedValue));
  ++pos_;
  // Set before the remaining letters are checked, so the value means something only when the call
  // returns true.
  out = c == 't';
  return expect_literal(out ? "rue" : "alse");
}

// Walks the JSON number grammar by hand, summing the integer part as it goes, and hands the whole
// lexeme to from_chars only when the result must be floating point. This keeps 64-bit integers
// exact and rejects forms JSON forbids, such as "1." or "01".
bool Reader::read_number(Number& out) {
  if (failed()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek(std::string(kEofValue));
  const std::size_t start = pos_;
  bool negative = false;
  if (current() == '-') {
    negative = true;
    ++pos_;
    if (at_end()) return fail_consumed(std::string(kEofValue));
  }
  if (!is_digit(current())) {
    ++pos_;
    return fail_consumed(std::string(kInvalidNumber));
  }
  bool fits = true;  // the integer part fits in 64 bits
  std::uint64_t magnitude = 0;
  if (current() == '0') {
    ++pos_;
    // A leading zero must stand alone before the fraction or exponent; "01" fails at the 1.
    if (!at_end() && is_digit(current())) return fail_peek(std::string(kInvalidNumber));
  } else {
    while (!at_end() && is_digit(current())) {
      unsigned digit = current() - '0';
      // Tests before multiplying, so the sum never wraps. 18446744073709551615 still fits: the
      // last digit 5 allows a magnitude up to 1844674407370955161. With a last digit of 6 the
      // limit is one lower and the number becomes floating point. The loop goes on regardless, to
      // find the end of the lexeme.
      if (fits && magnitude > (UINT64_MAX - digit) / 10) fits = false;
      if (fits) magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool floating = !fits;
  if (!at_end() && current() == '.') {
    floating = true;
    ++pos_;
    std::size_t digits = 0;
    while (!at_end() && is_digit(current())) ++pos_, ++digits;
    // At least one digit must follow the point. Running out of input and meeting another byte get
    // different messages.
    if (digits == 0) {
      return fail_peek(std::string(at_end() ? kEofValue : kInvalidNumber));
    }
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    floating = true;
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    if (at_end()) return fail_consumed(std::string(kEofValue));
    if (!is_digit(current())) {
      ++pos_;
      return fail_consumed(std::string(kInvalidNumber));
    }
    while (!at_end() && is_digit(current())) ++pos_;
  }
  out.lexeme = bytes_.substr(start, pos_ - start);
  if (!floating) {
    if (!negative) {
      out.type = Number::Type::unsigned_int;
      out.u = magnitude;
      return true;
    }
    // "-0" and magnitudes beyond the signed range are floating point, as in the messages.
    if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      out.type = Number::Type::signed_int;
      // Negating while still unsigned avoids signed overflow: for 2^63 the subtraction wraps to
      // 2^63 again, which converts to the lowest int64_t.
      out.i = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }
  out.type = Number::Type::floating;
  double value = 0;
  auto [end, ec] = std::from_chars(out.lexeme.data(), out.lexeme.data() + out.lexeme.size(),
                                   value, std::chars_format::general);
  (void)end;
  // from_chars reports overflow and underflow with the same code and leaves the value untouched.
  // The leading exponent separates them: "1e400" gives 400 and fails, "1e-400" gives -400 and
  // becomes a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    if (leading_exponent(out.lexeme) >= 0) return fail_consumed("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || std::isinf(value)) {
    return fail_consumed("number out of range");
  }
  out.f = value;
  return true;
}

bool Reader::read_hex4(std::uint16_t& out) {
  // pos_ never passes the end, so the unsigned subtraction cannot wrap. Fewer than four bytes left
  // means the string is unterminated, even if those bytes are not hex digits.
  if (bytes_.size() - pos_ < 4) {
    pos_ = bytes_.size();
    return set_error(std::string(kEofString), bytes_.size());
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(bytes_[pos_++]);
    // A bad digit does not stop the loop: all four bytes are consumed first, so the error position
    // does not depend on which one was wrong.
    if (h < 0) ok = false;
    v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  if (!ok) return fail_consumed("invalid escape");
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Called with the backslash already consumed. With a null output the escape is checked just as
// strictly but nothing is stored, which is what skip_value() relies on.
bool Reader::parse_escape(std::string* out) {
  if (at_end()) return set_error(std::string(kEofString), bytes_.size());
  char c = bytes_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default:
      return fail_consumed("invalid escape");
  }
  if (c != 'u') {
    if (out) *out += plain;
    return true;
  }
  std::uint16_t first = 0;
  if (!read_hex4(first)) return false;
  // A low surrogate may only come second, so meeting one first is an error. Values outside the
  // surrogate range are complete code points and return just below.
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return fail_consumed("lone leading surrogate in hex escape");
  }
  if (first < 0xD800 || first > 0xDBFF) {
    if (out) append_utf8(*out, first);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (at_end()) return set_error(std::string(kEofString), bytes_.size());
    if (bytes_[pos_++] != expected) return fail_consumed("unexpected end of hex escape");
  }
  std::uint16_t second = 0;
  if (!read_hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) {
    return fail_consumed("lone leading surrogate in hex escape");
  }
  if (out) {
    append_utf8(*out, 0x10000 + ((std::uint32_t{first} - 0xD800) << 10) +
                          (std::uint32_t{second} - 0xDC00));
  }
  return true;
}

// After the opening quote. With `out` null the string is checked but not kept.
bool Reader::parse_string_body(std::string* out) {
  while (true) {
    if (at_end()) return set_error(std::string(kEofString), bytes_.size());
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and be taken
    // for a control character below.
    const auto c = static_cast<unsigned char>(current());
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!parse_escape(out)) return false;
      continue;
    }
    if (c < 0x20) {
      return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    std::size_t bad = 0;
    // Bytes outside ASCII are checked one whole sequence at a time and copied unchanged; a length
    // of 0 means the sequence is not valid.
    const std::size_t len = rt::valid_sequence(bytes_, pos_, bad);
    if (len == 0) {
      // A sequence cut short by the end of the input leaves the string unterminated.
      if (c >= 0xC2 && c <= 0xF4 && pos_ + bad >= bytes_.size()) {
        return set_error(std::string(kEofString), bytes_.size());
      }
      return fail_peek("invalid unicode code point");
    }
    if (out) out->append(bytes_.substr(pos_, len));
    pos_ += len;
  }
}

bool Reader::read_string(std::string& out) {
  if (!at_byte('"', kEofValue, kExpectedValue)) return false;
  ++pos_;
  // Cleared only once a string is known to start here, so a wrong type leaves the caller's value
  // as it was. An error inside the string leaves the part read so far.
  out.clear();
  return parse_string_body(&out);
}

// The caller has checked that the opening bracket stands at pos_. The depth is tested before it is
// consumed, so the error points at the bracket that went too deep.
bool Reader::enter() {
  if (depth_ >= max_depth_) return fail_peek("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

bool Reader::begin_array() {
  if (!at_byte('[', kEofValue, kExpectedValue) || !enter()) return false;
  // One flag serves every nesting level. Opening a container sets it, and closing one clears it,
  // because the closed container was itself a member of its parent. In "[[],1]" the outer array
  // therefore demands the comma after the inner one.
  first_ = true;
  return true;
}

// Before an element or key: the closer (not consumed) ends the container; any but the first
// is preceded by a comma.
bool Reader::next_member(char closer, bool& more) {
  if (failed()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek(std::string(closer == ']' ? kEofList : kEofObject));
  const char c = current();
  // Finding no further member is success, not an error: the call returns true with more false, and
  // the closer stays for the end call, which also lowers the depth.
  more = c != closer;
  if (!more) return true;
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return fail_peek(closer == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  ++pos_;
  skip_whitespace();
  if (at_end()) return fail_peek(std::string(kEofValue));
  // Caught here so that "[1,]" is reported as a trailing comma and not as a missing value.
  if (current() == closer) return fail_peek("trailing comma");
  return true;
}

bool Reader::next_element(bool& more) { return next_member(']', more); }

// After the last element or member: the closer. A surplus element of an array (a record's
// array form) is "trailing characters"; a comma just before the closer "trailing comma".
bool Reader::end_container(char closer) {
  if (failed()) return false;
  skip_whitespace();
  if (at_end()) return fail_peek(std::string(closer == ']' ? kEofList : kEofObject));
  const char c = current();
  if (c == closer) {
    ++pos_;
    leave();
    first_ = false;
    return true;
  }
  if (c == ',' && closer == ']') {
    ++pos_;
    skip_whitespace();
    // A record of two fields read from "[1,2,3]" stops at the 3 with "trailing characters", while
    // "[1,2,]" falls through to "trailing comma".
    if (at_end() || current() != ']') return fail_peek("trailing characters");
  }
  return fail_peek(c == ',' ? "trailing comma" : "trailing characters");
}

bool Reader::end_array() { return end_container(']'); }

bool Reader::begin_object() {
  if (!at_byte('{', kEofValue, kExpectedValue) || !enter()) return false;
  first_ = true;
  return true;
}

bool Reader::read_key(bool& more, std::string& key) {
  // Both a failure and the end of the object leave here; failed() tells them apart, so the end
  // returns true with the key untouched. Otherwise white space has been skipped and a byte is
  // available, which makes current() valid on the next line.
  if (!next_member('}', more) || !more) return !failed();
  if (current() != '"') return fail_peek("key must be a string");
  ++pos_;
  key.clear();
  return parse_string_body(&key);
}

bool Reader::read_colon() {
  if (!at_byte(':', kEofObject, "expected `:`")) return false;
  ++pos_;
  return true;
}

// Closes an object that may hold nothing more. Unlike end_object(), a comma gets no message of its
// own, and errors are placed by what was consumed rather than by the next byte.
bool Reader::end_variant_object() {
  if (failed()) return false;
  skip_whitespace();
  if (at_end()) return fail_consumed(std::string(kEofObject));
  if (current() != '}') return fail_consumed(std::string(kExpectedValue));
  ++pos_;
  leave();
  first_ = false;
  return true;
}

// Leaves the reader just after the colon; the caller must read or skip the value before asking for
// the next key.
bool Reader::next_key(bool& more, std::string& key) {
  if (!read_key(more, key)) return false;
  return !more || read_colon();
}

bool Reader::end_object() { return end_container('}'); }

// Checks and discards one value of any kind without recursion: the open string is the stack, so
// deep input costs one byte a level rather than a call frame. For {"a":[1,2]} it pushes the brace,
// reads the key and colon, pushes the bracket, passes 1 and 2, then pops both and returns.
bool Reader::skip_value() {
  if (failed()) return false;
  std::string open;  // the enclosing '[' and '{' of the value being skipped
  Number number;
  while (true) {
    // A value is expected here.
    skip_whitespace();
    if (at_end()) return fail_peek(std::string(kEofValue));
    const char c = current();
    bool opened = false;
    if (c == 'n' || c == 't' || c == 'f') {
      ++pos_;
      if (!expect_literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
    } else if (c == '-' || is_digit(c)) {
      // Skipped numbers go through the full conversion, so one that is out of range fails here
      // too.
      if (!read_number(number)) return false;
    } else if (c == '"') {
      ++pos_;
      if (!parse_string_body(nullptr)) return false;
    } else if (c == '[' || c == '{') {
      // depth_ does not move during a skip; the containers opened here are added to it, so skipped
      // and decoded nesting share one limit. With any other setting skipped nesting is not
      // limited.
      if (skipped_ == SkippedDepth::counted &&
          depth_ + static_cast<int>(open.size()) >= max_depth_) {
        return fail_peek("recursion limit exceeded");
      }
      ++pos_;
      skip_whitespace();
      if (at_end()) return fail_peek(std::string(c == '[' ? kEofList : kEofObject));
      // An empty container is closed on the spot and never pushed, so below it counts as a
      // finished value like a scalar.
      if (current() != (c == '[' ? ']' : '}')) {
        open += c;
        opened = true;
      } else {
        ++pos_;
      }
    } else {
      return fail_peek(std::string(kExpectedValue));
    }
    // After a value (or on entering an object): what may follow in the enclosing container.
    bool need_key = opened && c == '{';
    // Runs after a finished value. Closing a container finishes a value in its parent, so the loop
    // repeats and takes a run such as "]]}" in one go. A comma leaves the loop for the next
    // element or key, and an empty stack means the skipped value is complete.
    while (!need_key && !opened) {
      if (open.empty()) {
        first_ = false;
        return true;
      }
      const char frame = open.back();
      skip_whitespace();
      if (at_end()) return fail_peek(std::string(frame == '[' ? kEofList : kEofObject));
      const char next = current();
      if (next == ',') {
        ++pos_;
        if (frame == '{') need_key = true;
        break;
      }
      if (next != (frame == '[' ? ']' : '}')) {
        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      ++pos_;
      open.pop_back();
    }
    if (need_key) {
      skip_whitespace();
      if (at_end()) return fail_peek(std::string(kEofValue));
      if (current() != '"') return fail_peek("key must be a string");
      ++pos_;
      if (!parse_string_body(nullptr) || !read_colon()) return false;
    }
  }
}

bool Reader::finish() {
  if (failed()) return false;
  skip_whitespace();
  if (!at_end()) return fail_peek("trailing characters");
  return true;
}

// Scalars are read in full first: their text goes into the message, and one that is malformed
// reports its own syntax error instead of a type mismatch. Arrays and objects are named but not
// entered, so the cursor stays at their opening bracket.
bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed()) return false;
  std::string found;
  switch (peek()) {
    case Token::null:
      if (!read_null()) return false;
      found = "null";
      break;
    case Token::boolean: {
      bool b = false;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::number: {
      Number n;
      if (!read_number(n)) return false;
      found = found_number(n);
      break;
    }
    case Token::string: {
      std::string s;
      if (!read_string(s)) return false;
      found = found_string(s);
      break;
    }
    case Token::array:
      found = "sequence";
      break;
    case Token::object:
      found = "map";
      break;
    case Token::end_of_input:
      return fail_peek(std::string(kEofValue));
    case Token::other:
      return fail_peek(std::string(kExpectedValue));
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_consumed(std::move(message));
}

const std::string& Reader::error_message() const {
  static const std::string kNone;
  return error_ ? error_->message : kNone;
}

std::optional<Position> Reader::error_position() const {
  if (!error_) return std::nullopt;
  return position_of(error_->at.value_or(consumed_index()));
}

std::string Reader::error_text() const {
  if (!error_) return {};
  // In this mode the bytes are a re-encoded value, as from_value() passes, so a line and column
  // would mean nothing to the user.
  if (mode_ == Mode::value) return error_->message;
  Position p = *error_position();
  return error_->message + " at line " + std::to_string(p.line) + " column " +
         std::to_string(p.column);
}

Position Reader::position_of(std::size_t index) const {
  if (bytes_.empty()) return {};
  // Errors at the end of input carry an index one past the last byte; they are shown at the last
  // byte.
  index = std::min(index, bytes_.size() - 1);
  const std::string_view before = bytes_.substr(0, index);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  return {static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
          index - line_start + 1};
}

std::string found_string(std::string_view text) { return "string " + quoted(text); }

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string found_number(const Number& n) {
  switch (n.type) {
    case Number::Type::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Type::signed_int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Type::floating:
      break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

// Always shows a fraction or an exponent, so a floating point value cannot be mistaken for an
// integer in a message.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits and the exponent of the first one.
  char buf[64];
  // The shortest scientific form of a double needs far fewer than 64 characters, so the result
  // code can be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars does not accept a plus sign, which to_chars writes for exponents from 0 up.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // Zero is handled apart, after the sign was written, so negative zero prints as "-0.0".
  if (digits == "0") return out + "0.0";
  const int n = static_cast<int>(digits.size());
  const int k = exp10 - (n - 1);  // exponent of the last digit
  const int kk = n + k;           // position of the decimal point
  // 1500 has digits "15" and exponent 3, so k = 2 and kk = 4: two zeros are appended, giving
  // "1500.0". At 1e16 kk is 17 and the exponent form takes over.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace qel::json
