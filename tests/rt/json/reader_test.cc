/*
 * Checks the JSON reader mainly through tables of short documents, each with the exact message and
 * position expected, or an empty string where the document is good. The same texts are read into
 * values and skipped, because both routes must accept and refuse alike. A reader call returns
 * false on a fault and the reader keeps the error, so calls are chained with && and the text is
 * fetched afterwards. finish() comes last in a chain and catches what follows the value. Number
 * classes and the wording for found values are covered at the end.
 */
#include "rt/json/reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "rt/json/parse.h"
#include "rt/json/value.h"

namespace qel::json {
namespace {

// nested(2, "{}") is `[[{}]]`, and without `inner` the innermost array is empty. The n-th bracket
// stands in column n, which makes the expected columns below easy to derive.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Every lexical message of the reader, with the position it names. A position is the byte
// where the fault was found (a byte not yet read), or the last byte read for a value that was
// read whole before it proved wrong; at the end of input, the last byte.
TEST(JsonReader, ReportsLexicalFaultsWithTheirPosition) {
  const struct {
    std::string doc;
    std::string error;  // empty: the document reads
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark
      {"{} \n\t\r\n", ""},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n  {}", "trailing characters at line 2 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[?]", "expected value at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12\"  ", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83D\\uDE00\"", ""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", ""},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},        // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},    // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},         // cut short
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e-400", ""},
      {"[\n1,\n2\n,]", "trailing comma at line 4 column 2"},
      {nested(127), ""},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = parse_value(c.doc);
    EXPECT_EQ(v ? std::string() : v.error().message(), c.error);
  }
}

// Skipping checks what it skips by the same rules (apart from the depth, which it does not
// limit), and stops exactly where reading would.
TEST(JsonReader, SkipAgreesWithReading) {
  const std::string docs[] = {
      "{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\"}", "[1,]", "{\"a\":1,}", "{\"a\" 1}",
      "\"\\uDC00\"", "\"a\xFF\"", "[tru]", "1e400", "[1 2]", "{\"a\":{}}", "[[],{}]", "01",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    Reader reading(doc);
    nlohmann::json ignored;
    // finish() runs only after a good read; without it `01` or text after the value could pass
    // unnoticed.
    const bool read = read_value(reading, ignored) && reading.finish();
    Reader skipping(doc);
    const bool skipped = skipping.skip_value() && skipping.finish();
    EXPECT_EQ(read, skipped);
    // Two successes leave no error to compare; two failures go on to the check of their messages.
    if (read && skipped) continue;
    // Inside arrays and objects the skipper expects a value or key where the typed reading
    // sees a trailing comma.
    if (reading.error_message() == "trailing comma") continue;
    EXPECT_EQ(skipping.error_text(), reading.error_text());
  }
  // Far beyond the 127 levels that reading allows. A skipper that called itself for each level
  // could run out of stack here.
  const std::string deep_text = nested(100000);
  Reader deep(deep_text);
  EXPECT_TRUE(deep.skip_value() && deep.finish()) << deep.error_text();
}

// Counting skipped levels: a skipped value nests no deeper than a read one would, counted from
// the level where the skip starts, and the refusal stands at the bracket that opens one level
// too many, as when reading.
TEST(JsonReader, CountedSkipLimitsTheWholeDocument) {
  // Brackets and braces count alike. The fourth row reaches 125 + 1 + 1 = 127 twice, in siblings,
  // so closing `[]` must give its level back before `{}` opens. In the last row the object is
  // level 127 and the next bracket is one too many: 126 brackets, the brace and the four bytes of
  // `"a":` put it in column 132.
  const struct {
    std::string doc;
    std::string error;  // empty: skipped
  } cases[] = {
      {nested(127), ""},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {nested(127, "{}"), "recursion limit exceeded at line 1 column 128"},
      {nested(125, "{\"a\":[],\"b\":{}}"), ""},
      {nested(126, "{\"a\":[[]]}"), "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.size());
    Reader skipping(c.doc, Reader::Mode::document, Reader::SkippedDepth::counted);
    EXPECT_EQ(skipping.skip_value() && skipping.finish() ? "" : skipping.error_text(), c.error);
    Reader reading(c.doc);
    nlohmann::json ignored;
    EXPECT_EQ(read_value(reading, ignored) && reading.finish() ? "" : reading.error_text(),
              c.error);
  }

  // Below two decoded levels, a skipped value may open 125 more.
  auto under_member = [](int skipped_levels) {
    // The two objects take two of the 127 levels, which leaves 125 for the value of `unknown`.
    return "{\"x\":{\"unknown\":" + nested(skipped_levels) + "}}";
  };
  for (const auto& [levels, ok] : {std::pair{125, true}, std::pair{126, false}}) {
    SCOPED_TRACE(levels);
    const std::string doc = under_member(levels);
    Reader r(doc, Reader::Mode::document, Reader::SkippedDepth::counted);
    bool more = false;
    std::string key;
    // Opens both objects by hand and stops right before the value of `unknown`, so the skip starts
    // at level two and not at the top of the document.
    ASSERT_TRUE(r.begin_object() && r.next_key(more, key) && r.begin_object() &&
                r.next_key(more, key));
    EXPECT_EQ(r.skip_value(), ok) << r.error_text();
    // Without the third argument skipped levels are not limited, so the 126 refused above pass
    // here.
    Reader free_skip(doc);
    ASSERT_TRUE(free_skip.begin_object() && free_skip.next_key(more, key) &&
                free_skip.begin_object() && free_skip.next_key(more, key));
    EXPECT_TRUE(free_skip.skip_value()) << free_skip.error_text();
  }
}

TEST(JsonReader, ClassifiesNumbersAndKeepsTheLexeme) {
  // The edges are 2^64 - 1 for unsigned and -2^63 for signed; one step beyond either becomes
  // floating. A fraction or an exponent makes a number floating even when its value is whole, as
  // in `80e0`, and so does `-0`, whose sign an integer could not keep.
  const struct {
    std::string text;
    Number::Type type;
    std::string found;
  } cases[] = {
      {"0", Number::Type::unsigned_int, "integer `0`"},
      {"18446744073709551615", Number::Type::unsigned_int, "integer `18446744073709551615`"},
      {"18446744073709551616", Number::Type::floating, "floating point `1.8446744073709552e19`"},
      {"-1", Number::Type::signed_int, "integer `-1`"},
      {"-9223372036854775808", Number::Type::signed_int, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Number::Type::floating, "floating point `-9.223372036854776e18`"},
      {"-0", Number::Type::floating, "floating point `-0.0`"},
      {"2.5", Number::Type::floating, "floating point `2.5`"},
      {"1.0", Number::Type::floating, "floating point `1.0`"},
      {"80e0", Number::Type::floating, "floating point `80.0`"},
      {"1E20", Number::Type::floating, "floating point `1e20`"},
      {"1.5e300", Number::Type::floating, "floating point `1.5e300`"},
      {"0.0001", Number::Type::floating, "floating point `0.0001`"},
      {"1e-7", Number::Type::floating, "floating point `1e-7`"},
      {"1234567890123456.7", Number::Type::floating, "floating point `1234567890123456.8`"},
      {"1e-400", Number::Type::floating, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    Number n;
    ASSERT_TRUE(r.read_number(n) && r.finish()) << r.error_text();
    EXPECT_EQ(n.type, c.type);
    // The lexeme is the text as written, so it keeps digits that a double loses, such as the final
    // 6 of 18446744073709551616.
    EXPECT_EQ(n.lexeme, c.text);
    // The description is formatted anew from the value: `1E20` becomes `1e20`. Near
    // 1234567890123456.7 doubles are 0.25 apart, so the nearest one ends in .75 and prints as .8.
    EXPECT_EQ(found_number(n), c.found);
  }
}

TEST(JsonReader, ReadsGenericValues) {
  auto v = parse_value(
      " {\"a\": [1, -2, 2.5, \"x\\n\\u00e9\", true, null, {}], \"a\": \"later\", \"b\": {\"c\": []}}\n");
  ASSERT_TRUE(v) << v.error().message();
  // Of two members with the same key the later one wins, so the array is gone from the result. Its
  // elements are therefore checked through a second document.
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a": "later", "b": {"c": []}})"));
  auto w = parse_value(R"([1, -2, 2.5, "x\n\u00e9\ud83d\ude00\/", true, null, {}])");
  ASSERT_TRUE(w) << w.error().message();
  // The surrogate pair d83d, de00 joins into the single code point U+1F600, four bytes in UTF-8,
  // and `\/` becomes a plain slash.
  EXPECT_EQ((*w)[3], "x\n\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_TRUE((*w)[0].is_number_unsigned());
  EXPECT_TRUE((*w)[1].is_number_integer());
}

TEST(JsonReader, DescribesFoundValues) {
  // Scalars are shown with their value, arrays and objects only by kind. In strings, quotes,
  // backslashes, newlines and tabs get short escapes, and the control character U+0001 appears as
  // its hex value in braces, without leading zeros.
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-1", "integer `-1`"},
      {"7", "integer `7`"},
      {"2.5", "floating point `2.5`"},
      {R"("a\"b\\c\n\t\u0001")", R"(string "a\"b\\c\n\t\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The value comes from the library's own parser, so a fault in the reader cannot affect this
    // check.
    EXPECT_EQ(describe(nlohmann::json::parse(c.json)), c.text);
  }
}

}  // namespace
}  // namespace qel::json
