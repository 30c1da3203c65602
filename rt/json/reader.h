// A strict pull reader over the bytes of one JSON document.
//
// The reader walks the text token by token, tracking nesting depth, and keeps the first
// error it meets (like a stream's fail bit): every operation returns false once an error is
// set, so decoders just propagate `false` and the caller reads `error_text()` once. The error
// texts and their positions are part of the records' formats; see `error_text()`.
//
// Not thread-safe; one reader per document. The bytes must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::json {

// What the next value is, judged by its first byte (after white space).
enum class Token { null, boolean, number, string, array, object, end_of_input, other };

struct Number {
  enum class Type { unsigned_int, signed_int, floating };
  Type type = Type::unsigned_int;
  std::uint64_t u = 0;       // when unsigned_int
  std::int64_t i = 0;        // when signed_int (always negative)
  double f = 0;              // when floating (also "-0", integers beyond 64 bits)
  std::string_view lexeme;   // the number exactly as written
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

class Reader {
 public:
  enum class Mode {
    // A document read from bytes: errors carry " at line L column C".
    document,
    // A generic value re-read by `from_value`: no position, and surplus array elements of a
    // record count as an invalid length ("expected fewer elements in array").
    value,
  };

  // Whether the arrays and objects of values passed over by `skip_value` count towards the
  // depth limit.
  enum class SkippedDepth {
    // Skipped values have no depth limit (they are checked without recursion).
    free,
    // They count like decoded ones: the whole document nests at most `kMaxDepth` levels.
    counted,
  };

  // Arrays and objects of decoded values nest at most this deep; opening one more level fails
  // with "recursion limit exceeded".
  static constexpr int kMaxDepth = 127;

  // Another nesting limit for this reader's document, for a format that fixes its own.
  void set_max_depth(int levels) { max_depth_ = levels; }

  explicit Reader(std::string_view bytes, Mode mode = Mode::document,
                  SkippedDepth skipped = SkippedDepth::free);
  Reader(std::string&&, Mode = Mode::document, SkippedDepth = SkippedDepth::free) = delete;

  bool failed() const { return error_.has_value(); }
  Mode mode() const { return mode_; }

  // Skips white space (space, tab, line feed, carriage return) and classifies the next byte.
  Token peek();

  // Scalars. Each expects its token next (check with `peek`); a mismatch is a lexical error.
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);

  // Arrays: `begin_array` consumes '[' (counting one level), then `next_element` is called
  // before each element; it sets `more` false at ']' without consuming it; `end_array`
  // consumes ']' (or reports what stands there instead).
  bool begin_array();
  bool next_element(bool& more);
  bool end_array();

  // Objects, likewise: `next_key` reads the key and the ':' after it.
  bool begin_object();
  bool next_key(bool& more, std::string& key);
  bool end_object();
  // Reads the key of an object whose '{' was consumed (by `begin_object`) without the ':'.
  bool read_key(bool& more, std::string& key);
  bool read_colon();
  // Closes the one-member object form of an enumeration value after its null: only '}' may
  // follow ("expected value" at the last byte read otherwise).
  bool end_variant_object();

  // Reads and discards one well-formed value (iteratively; its depth is limited only when the
  // reader counts skipped levels).
  bool skip_value();

  // The end of a whole document: only white space may follow.
  bool finish();

  // Errors. `fail_peek`: at the next byte (where a lexical fault is found); `fail_consumed`:
  // at the last byte consumed (a value that was read but does not fit); `fail` leaves the
  // position open: the enclosing array or object settles it where it stops reading (see
  // `settle`), and a top-level one stays at the last byte consumed.
  bool fail_peek(std::string message);
  bool fail_consumed(std::string message);
  bool fail(std::string message);
  // The "invalid type: {found}, expected {expected}" error for the value that stands next:
  // a scalar is consumed first (so the position is its last byte), '[' and '{' are not.
  bool fail_invalid_type(std::string_view expected);

  // Called by a container decoder whose element failed with an open position: reads on to
  // the container's closer the way a failed container stops (white space, then the closer if
  // it stands there; for an array also a ',' with the white space after it) and positions
  // the error at the last byte consumed.
  void settle(char closer);

  // The integer expectation text used by the next integer decode, instead of the type's own
  // name ("u64" ...); reset after each record field. Lets a field say "usize".
  void set_integer_name(std::string_view name) { integer_name_ = name; }
  std::string_view integer_name() const { return integer_name_; }

  const std::string& error_message() const;
  std::optional<Position> error_position() const;
  // The message, and in document mode " at line L column C". Empty when nothing failed.
  std::string error_text() const;

  // Where a fault at the byte `index` is reported: the line is 1 plus the line feeds before
  // it, the column its 1-based byte column. At the end of input, the last byte.
  Position position_of(std::size_t index) const;

  std::size_t offset() const { return pos_; }
  std::string_view bytes() const { return bytes_; }

 private:
  struct Failure {
    std::string message;
    std::optional<std::size_t> at;  // byte index; open until settled
  };

  void skip_whitespace();
  bool at_end() const { return pos_ >= bytes_.size(); }
  char current() const { return bytes_[pos_]; }
  bool expect_literal(std::string_view rest);
  bool at_byte(char wanted, std::string_view eof_message, std::string_view other_message);
  bool next_member(char closer, bool& more);
  bool end_container(char closer);
  bool parse_string_body(std::string* out);
  bool parse_escape(std::string* out);
  bool read_hex4(std::uint16_t& out);
  bool enter();
  void leave() { --depth_; }
  bool set_error(std::string message, std::optional<std::size_t> at);
  std::size_t consumed_index() const { return pos_ == 0 ? 0 : pos_ - 1; }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_ = kMaxDepth;
  bool first_ = false;  // the open container has had no element or key yet
  Mode mode_;
  SkippedDepth skipped_;
  std::string_view integer_name_;
  std::optional<Failure> error_;
};

// The found-value texts of "invalid type" messages.
std::string found_string(std::string_view text);  // string "a\"b"
// The text in double quotes with '"', '\\', line feed, carriage return, tab and NUL escaped
// by a backslash and other control characters as \u{1b}.
std::string quoted(std::string_view text);
std::string found_number(const Number& n);         // integer `-1`, floating point `2.5`
// A double as the messages show it: shortest round-trip digits, "80.0", "2.5", "1e20".
std::string format_float(double value);

}  // namespace qel::json
