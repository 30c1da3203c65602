/*
 * Decodes small JSON texts into the parameter schema records and compares the results with
 * expected records or exact error messages. A record may be written as an object, matched by
 * member name, or as an array, matched by position, and both spellings must give equal values.
 * Valid texts go straight through decode_document. Malformed properties are pasted into a complete
 * configuration and read by parse_app_config, so their errors have to come through the outer
 * records with the wording intact. A last group decodes the records on their own and checks the
 * reported position as well.
 */
#include "app/model/param_schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/model/app_config.h"
#include "tests/app/model/decode_util.h"

namespace qel::app {
namespace {

using testing::decode_error;
using testing::expect_decodes;
using testing::without_position;

// Collects the keys in the map's own iteration order and does not sort them, so that comparing the
// result also checks the order.
std::vector<std::string> names(const ParamSchema& schema) {
  std::vector<std::string> out;
  for (const auto& [name, property] : schema.properties) out.push_back(name);
  return out;
}

TEST(ParamSchema, EmptyAndNullMembersTakeTheirDefaults) {
  // Unknown members such as $schema are skipped whatever their type, and an array may stop early:
  // [] gives the same record as [null, null].
  for (const std::string doc : {R"({})", R"({"required": null, "properties": null})", "[]",
                                "[null, null]", R"({"type": "object", "$schema": 1})"}) {
    SCOPED_TRACE(doc);
    auto schema = decode_document<ParamSchema>(doc);
    ASSERT_TRUE(schema) << schema.error().message();
    EXPECT_EQ(*schema, ParamSchema{});
  }
  // The row of nulls leaves out type and sensitive, because for those two a null is an error, as
  // RefusesMalformedMembers shows.
  for (const std::string doc :
       {R"({})", R"({"title": null, "placeholder": null, "contentMediaType": null, "enum": null,
                     "lifetime": null, "x-source": null})",
        "[]", R"({"default": 5})"}) {
    SCOPED_TRACE(doc);
    auto property = decode_document<ParamProperty>(doc);
    ASSERT_TRUE(property) << property.error().message();
    EXPECT_EQ(*property, ParamProperty{});
    // Equality with a fresh ParamProperty does not tell what the defaults are, so two of them are
    // spelled out here.
    EXPECT_TRUE(property->type.empty());
    EXPECT_FALSE(property->sensitive);
  }
}

TEST(ParamSchema, DecodesEveryMemberInBothForms) {
  auto schema = decode_document<ParamSchema>(R"({
    "required": ["b", "a", "b"],
    "properties": {
      "b": {"type": "string", "sensitive": true},
      "B": {"contentMediaType": "", "lifetime": {"runtime": null}},
      "a": {"type": "integer", "title": "A", "description": "d", "placeholder": "p",
            "contentMediaType": "text/plain", "enum": [1, "x", null, [true], {"k": 2.5}],
            "sensitive": false, "lifetime": "startup",
            "x-source": {"kind": "peers.all", "params": {"pool": "db", "project": ""}}},
      "a": {"type": "number"}
    }
  })");
  ASSERT_TRUE(schema) << schema.error().message();
  // The list keeps the order of the document and its repeats; it is not reduced to a set.
  EXPECT_EQ(schema->required, (std::vector<std::string>{"b", "a", "b"}));
  // The map holds "a" once although the document has it twice, and it orders names by byte, which
  // puts "B" (0x42) before "a" (0x61).
  EXPECT_EQ(names(*schema), (std::vector<std::string>{"B", "a", "b"}));
  // The second "a" replaces the first as a whole instead of being merged into it: the title, enum
  // and source given earlier are gone.
  EXPECT_EQ(schema->properties.at("a"), ParamProperty{.type = "number"});  // the later one
  EXPECT_EQ(schema->properties.at("B").content_media_type, "");
  // {"runtime": null} is the object spelling of the plain string "runtime".
  EXPECT_EQ(schema->properties.at("B").lifetime, ParamLifetime::runtime);
  EXPECT_TRUE(schema->properties.at("b").sensitive);

  // Expected value for both spellings below. Designated initializers have to follow the
  // declaration order of the struct, and the array form lists its values in that same order. The
  // enum values are kept as raw JSON, so a list may mix numbers, strings, null and containers.
  const ParamProperty full{
      .type = "integer",
      .title = "A",
      .description = "d",
      .placeholder = "p",
      .content_media_type = "text/plain",
      .enum_values = nlohmann::json::parse(R"([1, "x", null, [true], {"k": 2.5}])")
                         .get<std::vector<nlohmann::json>>(),
      .sensitive = false,
      .lifetime = ParamLifetime::startup,
      .x_source = XSource{"peers.all", {{"pool", "db"}, {"project", ""}}},
  };
  // The params are given in the opposite order to the expected value, which must make no
  // difference.
  auto object = decode_document<ParamProperty>(R"({"type": "integer", "title": "A",
      "description": "d", "placeholder": "p", "contentMediaType": "text/plain",
      "enum": [1, "x", null, [true], {"k": 2.5}], "sensitive": false, "lifetime": "startup",
      "x-source": {"kind": "peers.all", "params": {"project": "", "pool": "db"}}})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*object, full);
  // The nested source is written as an array too, so the positional form has to work at both
  // levels.
  auto array = decode_document<ParamProperty>(
      R"(["integer", "A", "d", "p", "text/plain", [1, "x", null, [true], {"k": 2.5}], false,
          "startup", ["peers.all", {"pool": "db", "project": ""}]])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, full);

  // A null holds the place of title so that "port" lands in description, the third position. The
  // members after it, cut off by the short array, take their defaults.
  auto partial = decode_document<ParamProperty>(R"(["integer", null, "port"])");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(*partial, (ParamProperty{.type = "integer", .description = "port"}));

  // The kind must be present but may be empty, while params may be absent or null. A repeated key
  // inside params takes the later value, unlike a repeated member of a record, which is refused.
  const testing::DecodeCase<XSource> sources[] = {
      {R"(["pool.slot"])", {"pool.slot", {}}},
      {R"({"kind": "pool.slot", "params": null})", {"pool.slot", {}}},
      {R"({"kind": "endpoint"})", {"endpoint", {}}},  // only preparing the app refuses it
      {R"({"params": {"a": "1", "a": "2"}, "kind": ""})", {"", {{"a", "2"}}}},
  };
  expect_decodes(sources);
}

TEST(ParamSchema, RefusesMalformedMembers) {
  // A member given twice is refused even when both values are equal or null. The array with ten
  // values fails at the tenth, since a property has nine positions.
  const struct {
    std::string property;  // the JSON text of property "p"
    std::string error;     // the message alone
  } cases[] = {
      {R"({"type": null})", "invalid type: null, expected a string"},
      {R"({"description": null})", "invalid type: null, expected a string"},
      {R"({"title": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"sensitive": null})", "invalid type: null, expected a boolean"},
      {R"({"sensitive": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type": "string", "type": "number"})", "duplicate field `type`"},
      {R"({"sensitive": true, "sensitive": true})", "duplicate field `sensitive`"},
      {R"({"x-source": null, "x-source": null})", "duplicate field `x-source`"},
      {R"({"enum": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"lifetime": "Startup"})", "unknown variant `Startup`, expected `startup` or `runtime`"},
      {R"({"lifetime": 1})", "expected value"},
      {R"({"lifetime": true})", "expected value"},
      {R"({"lifetime": ["startup"]})", "expected value"},
      {R"({"lifetime": {"runtime": null, "startup": null}})", "expected value"},
      {R"({"lifetime": {"runtime": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"x-source": {}})", "missing field `kind`"},
      {R"({"x-source": {"kind": null}})", "invalid type: null, expected a string"},
      {R"({"x-source": []})", "invalid length 0, expected struct XSource with 2 elements"},
      {R"({"x-source": ["k", {}, 1]})", "trailing characters"},
      {R"({"x-source": {"kind": "peers.all", "params": {"pool": 3}}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"x-source": {"kind": "k", "params": []}})", "invalid type: sequence, expected a map"},
      {R"({"x-source": "pool.slot"})",
       "invalid type: string \"pool.slot\", expected struct XSource"},
      {R"(["t", null, "d", null, null, null, false, null, null, 1])", "trailing characters"},
      {R"(["t", null,])", "trailing comma"},
      {"null", "invalid type: null, expected struct ParamProperty"},
      {R"("string")", "invalid type: string \"string\", expected struct ParamProperty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    // The text is inserted unquoted as the value of "p", so a row can also try a bare null, a
    // string or broken JSON there. The position is stripped before comparing because the text
    // around the value shifts the column.
    auto config = parse_app_config(R"({"params": {"properties": {"p": )" + c.property + "}}}");
    // Must stop the test when the text decodes, since the next line reads the error.
    ASSERT_FALSE(config);
    EXPECT_EQ(without_position(config.error().message()), c.error);
  }

  // Columns count from 1. A refused scalar has been read to its end, so the column is that of its
  // last character: 15 for the 1 here, 16 for the closing quote in the next check.
  EXPECT_EQ(decode_error<ParamSchema>(R"({"required": [1]})"),
            "invalid type: integer `1`, expected a string at line 1 column 15");
  EXPECT_EQ(decode_error<ParamSchema>(R"({"required": "a"})"),
            "invalid type: string \"a\", expected a sequence at line 1 column 16");
  // A container of the wrong kind is refused before its bracket is consumed: the bracket is at
  // column 16, the error at 15.
  EXPECT_EQ(decode_error<ParamSchema>(R"({"properties": [{}]})"),
            "invalid type: sequence, expected a map at line 1 column 15");
  EXPECT_EQ(decode_error<ParamSchema>("[[], {}, 1]"), "trailing characters at line 1 column 10");
  EXPECT_EQ(decode_error<ParamSchema>("true"),
            "invalid type: boolean `true`, expected struct ParamSchema at line 1 column 4");
  EXPECT_EQ(decode_error<ParamSchema>(R"({"properties": {"a": {}, "b": null}})"),
            "invalid type: null, expected struct ParamProperty at line 1 column 34");
  // An empty string means that decoding succeeded. White space after the value is accepted.
  EXPECT_EQ(decode_error<ParamLifetime>(R"({"startup": null} )"), "");
  EXPECT_EQ(decode_error<ParamLifetime>(R"("runtime")"), "");
}

}  // namespace
}  // namespace qel::app
