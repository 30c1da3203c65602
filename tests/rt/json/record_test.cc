/*
 * Checks how JSON text, and JSON values already parsed, turn into C++ structs, and which message
 * and position come out when they don't fit. The structs carry their own description in
 * json_record, json_enum or json_decode overloads placed beside them, where argument-dependent
 * lookup on json::Tag or on the output type can find them. error_of runs parse and boils the
 * outcome down to a string, so tables of documents can be compared with exact messages. Other
 * tests look at the decoded members, at numeric limits and at nesting depth. The last one feeds
 * the same kind of record through from_value, whose messages carry no line or column.
 */
#include "rt/json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/json/parse.h"

// Small records of every shape the system's documents use.
namespace sample {

namespace json = qel::json;

// A command: a string, or an array of strings, judged after the whole value is read.
struct Command {
  // The first alternative is the default one, so an untouched Command holds an empty string and
  // not an empty array.
  std::variant<std::string, std::vector<std::string>> value;
  // Compares the active alternative as well as its content: the string "a" and the one-element
  // array ["a"] are different commands.
  friend bool operator==(const Command&, const Command&) = default;
};

// Returns false with the error left in the reader, and writes out only on success. Because
// read_value has consumed the whole value before its shape is judged, malformed JSON inside it is
// reported by read_value and never as a variant mismatch.
bool json_decode(json::Reader& r, Command& out) {
  nlohmann::json v;
  if (!json::read_value(r, v)) return false;
  if (v.is_string()) {
    out.value = v.get<std::string>();
    return true;
  }
  if (v.is_array()) {
    std::vector<std::string> argv;
    for (const auto& e : v) {
      // Leaving the loop early keeps argv shorter than v, which the size check below detects.
      // ["a", 1, "b"] stops with 1 against 3 and falls through to the failure; [] gives 0 against
      // 0 and is accepted as an empty array.
      if (!e.is_string()) break;
      argv.push_back(e.get<std::string>());
    }
    if (argv.size() == v.size()) {
      out.value = std::move(argv);
      return true;
    }
  }
  // The enclosing record positions this error where it stops reading.
  return r.fail("data did not match any variant of untagged enum Command");
}

// The three enums have four, two and one names, which yields three wordings of the unknown variant
// error: "expected one of" with a list, "expected `primary` or `spread`", and "expected `startup`"
// alone.
enum class Protocol { tcp, udp, http, https };
enum class Serve { primary, spread };
enum class Lifetime { startup };

// The order of this table is the order in which the error message lists the names. Matching is
// case-sensitive, so "HTTP" is refused. A name may also come as an object with a null value, as in
// {"https": null}.
constexpr auto json_enum(json::Tag<Protocol>) {
  return json::enumeration<Protocol>({{"tcp", Protocol::tcp},
                                      {"udp", Protocol::udp},
                                      {"http", Protocol::http},
                                      {"https", Protocol::https}});
}
constexpr auto json_enum(json::Tag<Serve>) {
  return json::enumeration<Serve>({{"primary", Serve::primary}, {"spread", Serve::spread}});
}
constexpr auto json_enum(json::Tag<Lifetime>) {
  return json::enumeration<Lifetime>({{"startup", Lifetime::startup}});
}

// With optional members an absent member stays empty, so an empty object is a valid Probe.
struct Probe {
  std::optional<bool> tcp;
  std::optional<std::string> http;
  std::optional<Command> command;
};
// The first argument is the name printed in messages, as in "expected struct Probe". The order of
// the fields matters too, since a record may be written as an array: in [{}] the object is tried
// as tcp and fails with "expected a boolean".
constexpr auto json_record(json::Tag<Probe>) {
  return json::record<Probe>("Probe", json::field("tcp", &Probe::tcp),
                             json::field("http", &Probe::http),
                             json::field("command", &Probe::command));
}

struct Endpoint {
  std::uint16_t port = 0;
  Protocol protocol = Protocol::tcp;
  std::optional<Probe> probe;
  Serve serve = Serve::primary;
};
// Only port must be present; the other members keep their initializers when absent. Reordering the
// fields changes what an array document means: [8080, "udp", null, "spread"] fills port, protocol,
// probe and serve in turn. A null suits the optional probe but not serve, which is a plain enum.
constexpr auto json_record(json::Tag<Endpoint>) {
  return json::record<Endpoint>("Endpoint", json::field("port", &Endpoint::port, {.required = true}),
                                json::field("protocol", &Endpoint::protocol),
                                json::field("probe", &Endpoint::probe),
                                json::field("serve", &Endpoint::serve));
}

struct Source {
  std::string kind;
  std::map<std::string, std::string> params;
};
// null_default lets "params": null stand for an empty map. kind has no such option and is
// required, so {} reports the missing field while [] reports a length of 0.
constexpr auto json_record(json::Tag<Source>) {
  return json::record<Source>("Source", json::field("kind", &Source::kind, {.required = true}),
                              json::field("params", &Source::params, {.null_default = true}));
}

struct Property {
  std::string type;
  std::optional<std::string> title;
  std::vector<nlohmann::json> choices;
  bool sensitive = false;
  std::optional<Lifetime> lifetime;
  std::optional<Source> source;
};
// Two keys differ from their members: "enum" fills choices and "x-source" fills source. type is
// not required, so a document without it leaves the string empty, yet an explicit null for it is
// an error.
constexpr auto json_record(json::Tag<Property>) {
  return json::record<Property>(
      "Property", json::field("type", &Property::type), json::field("title", &Property::title),
      json::field("enum", &Property::choices, {.null_default = true}),
      json::field("sensitive", &Property::sensitive),
      json::field("lifetime", &Property::lifetime), json::field("x-source", &Property::source));
}

struct Config {
  std::map<std::string, Endpoint> endpoints;
  std::map<std::string, Property> properties;
  std::optional<std::string> version;
};
// The keys inside endpoints and properties are data, not field names. A repeated map key replaces
// the earlier entry, whereas a repeated record field is an error.
constexpr auto json_record(json::Tag<Config>) {
  return json::record<Config>(
      "Config", json::field("endpoints", &Config::endpoints, {.null_default = true}),
      json::field("properties", &Config::properties, {.null_default = true}),
      json::field("version", &Config::version));
}

struct Filter {
  std::optional<std::uint64_t> limit;
  std::vector<std::string> exclude;
};
// integer_name changes only the type named in messages: a bad limit is "expected usize", while the
// plain 64-bit member of Numbers says "expected u64".
constexpr auto json_record(json::Tag<Filter>) {
  return json::record<Filter>("Filter",
                              json::field("limit", &Filter::limit, {.integer_name = "usize"}),
                              json::field("exclude", &Filter::exclude, {.null_default = true}));
}

struct Descriptor {
  std::string media_type;
  std::int64_t size = 0;
  std::map<std::string, std::string> annotations;
};
// Both mediaType and size are required, so an array has to reach at least its second element:
// ["m"] fails with length 1.
constexpr auto json_record(json::Tag<Descriptor>) {
  return json::record<Descriptor>(
      "Descriptor", json::field("mediaType", &Descriptor::media_type, {.required = true}),
      json::field("size", &Descriptor::size, {.required = true}),
      json::field("annotations", &Descriptor::annotations, {.null_default = true}));
}

struct Assignment {
  std::string name;
  std::optional<std::string> version;
  // Kept when the document has no state. A null does not select it, because the field is
  // registered without null_default.
  std::string state = "running";
  std::map<std::string, std::string> params;
  bool provider = false;
};
constexpr auto json_record(json::Tag<Assignment>) {
  return json::record<Assignment>(
      "Assignment", json::field("name", &Assignment::name, {.required = true}),
      json::field("version", &Assignment::version), json::field("state", &Assignment::state),
      json::field("params", &Assignment::params), json::field("provider", &Assignment::provider));
}

struct Marker {
  std::string digest;
};
// A single field makes the length message singular: "with 1 element".
constexpr auto json_record(json::Tag<Marker>) {
  return json::record<Marker>("Marker", json::field("digest", &Marker::digest, {.required = true}));
}

// A member whose text must name an address: the check runs after the string was read.
struct Upstream {
  std::string address;
};
// The text is read before it is judged, so out already holds the rejected string when this returns
// false. fail_consumed places the error on the last byte read: for {"address": "::1:53" that is
// column 20, the closing quote. The plain fail used for Command leaves the position to the
// enclosing record.
bool read_address(json::Reader& r, std::string& out) {
  if (!json::read_text(r, out)) return false;
  if (out.find(':') != std::string::npos || out.empty()) {
    return r.fail_consumed("invalid IP address syntax");
  }
  return true;
}
// The extra function argument makes read_address the reader of this member in place of the usual
// string decoding.
constexpr auto json_record(json::Tag<Upstream>) {
  return json::record<Upstream>(
      "Upstream", json::field("address", &Upstream::address, {.required = true}, &read_address));
}

struct Numbers {
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};
// No field is required, so a test document can name just the one number it is about.
constexpr auto json_record(json::Tag<Numbers>) {
  return json::record<Numbers>("Numbers", json::field("u16", &Numbers::u16),
                               json::field("u32", &Numbers::u32), json::field("u64", &Numbers::u64),
                               json::field("i64", &Numbers::i64), json::field("f64", &Numbers::f64));
}

}  // namespace sample

namespace qel::json {
namespace {

using namespace sample;

// An empty result means that the document was read, which is why the tables use "" for success.
// parse takes the text as one whole document: anything but whitespace after the value is an error.
template <class T>
std::string error_of(std::string_view doc) {
  auto r = parse<T>(doc);
  return r ? std::string() : r.error().message();
}

TEST(JsonRecord, ReportsEveryRecordLevelFault) {
  // Columns count from 1. A scalar of the wrong type or range is reported at its last byte: in
  // {"port": 70000} the digits fill columns 10 to 14, so the error says 14. An array or object is
  // reported one column before its bracket, hence 9 for {"port": [80]}. A missing field is noticed
  // at the closing brace, a duplicate after its key and any spaces before the colon. Unknown keys
  // such as "weight" are skipped whatever they hold.
  const struct {
    std::string error;  // empty: the document reads
    std::string doc;
  } endpoint_cases[] = {
      {"", R"({"port": 8080})"},
      {"", R"({"port": 80, "weight": [1, {"x": null}], "protocol": "udp"})"},
      {"", R"([8080])"},
      {"", R"([8080, "udp", null, "spread"])"},
      {"", R"({"port": 80, "probe": null})"},
      {"", R"({"port": 80, "protocol": {"https": null}})"},
      {"", R"({"port": 80, "protocol": { "https" : null } })"},
      {"missing field `port` at line 1 column 20", R"({"protocol": "http"})"},
      {"missing field `port` at line 3 column 1", "{\n\"protocol\": \"http\"\n}"},
      {"duplicate field `port` at line 1 column 19", R"({"port": 80, "port": 81})"},
      {"duplicate field `port` at line 1 column 22", R"({"port": 80, "port"   : 81})"},
      {"invalid length 0, expected struct Endpoint with 4 elements at line 1 column 2", "[]"},
      {"invalid length 0, expected struct Endpoint with 4 elements at line 1 column 3", "[ ]"},
      {"trailing characters at line 1 column 31", R"([8080, "udp", null, "spread", 1])"},
      {"trailing comma at line 1 column 7", R"([8080,])"},
      {"invalid type: null, expected struct Endpoint at line 1 column 4", "null"},
      {"invalid type: string \"80\", expected struct Endpoint at line 1 column 4", R"("80")"},
      {"invalid type: integer `5`, expected struct Probe at line 1 column 23",
       R"({"port": 80, "probe": 5})"},
      {"invalid type: map, expected a boolean at line 1 column 23",
       R"({"port": 80, "probe": [{}]})"},
      {"invalid value: integer `70000`, expected u16 at line 1 column 14", R"({"port": 70000})"},
      {"invalid value: integer `-1`, expected u16 at line 1 column 11", R"({"port": -1})"},
      {"invalid type: floating point `80.0`, expected u16 at line 1 column 13",
       R"({"port": 80.0})"},
      {"invalid type: string \"80\", expected u16 at line 1 column 13", R"({"port": "80"})"},
      {"invalid type: sequence, expected u16 at line 1 column 9", R"({"port": [80]})"},
      {"invalid type: boolean `true`, expected u16 at line 1 column 13", R"({"port": true})"},
      {"invalid type: boolean `false`, expected struct Probe at line 1 column 27",
       R"({"port": 80, "probe": false})"},
      {"unknown variant `HTTP`, expected one of `tcp`, `udp`, `http`, `https` at line 1 column 31",
       R"({"port": 80, "protocol": "HTTP"})"},
      {"unknown variant `all`, expected `primary` or `spread` at line 1 column 27",
       R"({"port": 80, "serve": "all"})"},
      {"expected value at line 1 column 23", R"({"port": 80, "serve": null})"},
      {"expected value at line 1 column 23", R"({"port": 80, "serve": 1})"},
      {"invalid type: integer `1`, expected unit at line 1 column 34",
       R"({"port": 80, "serve": {"spread": 1}})"},
      {"expected value at line 1 column 37", R"({"port": 80, "serve": {"spread": null, "x": null}})"},
      {"invalid type: integer `1`, expected variant identifier at line 1 column 24",
       R"({"port": 80, "serve": {1: null}})"},
      {"expected value at line 1 column 24", R"({"port": 80, "serve": {}})"},
      {"invalid type: string \"yes\", expected a boolean at line 1 column 35",
       R"({"port": 80, "probe": {"tcp": "yes"}})"},
      {"data did not match any variant of untagged enum Command at line 1 column 38",
       R"({"port": 80, "probe": {"command": [1]}})"},
      {"data did not match any variant of untagged enum Command at line 1 column 37",
       R"({"port": 80, "probe": {"command": 5 }, "x": 1})"},
      {"trailing characters at line 1 column 16", R"({"port": 8080} x)"},
      {"EOF while parsing an object at line 1 column 11", R"({"port": 80)"},
  };
  for (const auto& c : endpoint_cases) {
    // The rows have no names, so the document itself identifies a failing one.
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(error_of<Endpoint>(c.doc), c.error);
  }

  // The array row gives null for title and for enum, and writes its source as ["pool.slot"], where
  // the left-out params falls back to an empty map. A seventh element has no field to go to and
  // counts as trailing characters.
  const struct {
    std::string error;
    std::string doc;
  } property_cases[] = {
      {"", R"({"default": 5, "type": "integer"})"},
      {"", R"(["integer", null, null, true, "startup", ["pool.slot"]])"},
      {"invalid type: null, expected a string at line 1 column 13", R"({"type": null})"},
      {"invalid type: null, expected a boolean at line 1 column 18", R"({"sensitive": null})"},
      {"duplicate field `type` at line 1 column 25", R"({"type": "string", "type": "number"})"},
      {"unknown variant `Startup`, expected `startup` at line 1 column 22",
       R"({"lifetime": "Startup"})"},
      {"expected value at line 1 column 14", R"({"lifetime": 1})"},
      {"missing field `kind` at line 1 column 15", R"({"x-source": {}})"},
      {"invalid length 0, expected struct Source with 2 elements at line 1 column 15",
       R"({"x-source": []})"},
      {"invalid type: integer `3`, expected a string at line 1 column 55",
       R"({"x-source": {"kind": "peers.all", "params": {"pool": 3}}})"},
      {"invalid type: string \"a\", expected a sequence at line 1 column 12", R"({"enum": "a"})"},
      {"trailing characters at line 1 column 38", R"(["t", null, null, false, null, null, 1])"},
  };
  for (const auto& c : property_cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(error_of<Property>(c.doc), c.error);
  }

  // null_default on properties covers the map as a whole, not its entries, so a null entry is
  // still refused.
  EXPECT_EQ(error_of<Config>(R"({"properties": {"a": null}})"),
            "invalid type: null, expected struct Property at line 1 column 25");
  EXPECT_EQ(error_of<Config>(R"({"endpoints": [1]})"),
            "invalid type: sequence, expected a map at line 1 column 14");
  // The optional around limit does not soften the range check: only an absent or null limit leaves
  // it empty.
  EXPECT_EQ(error_of<Filter>(R"({"limit": -1})"),
            "invalid value: integer `-1`, expected usize at line 1 column 12");
  EXPECT_EQ(error_of<Filter>(R"({"limit": 2.5})"),
            "invalid type: floating point `2.5`, expected usize at line 1 column 13");
  // One above the largest int64_t. It still fits an unsigned 64-bit integer, so the fault is an
  // invalid value and not an invalid type.
  EXPECT_EQ(error_of<Descriptor>(R"({"mediaType": "m", "size": 9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46");
  EXPECT_EQ(error_of<Descriptor>(R"({"mediaType": "m", "size": 1.5})"),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 30");
  EXPECT_EQ(error_of<Descriptor>(R"(["m"])"),
            "invalid length 1, expected struct Descriptor with 3 elements at line 1 column 5");
  EXPECT_EQ(error_of<Marker>("[]"),
            "invalid length 0, expected struct Marker with 1 element at line 1 column 2");
  // Decoding stops at the first fault, so the repeated address that follows is never reported.
  EXPECT_EQ(error_of<Upstream>(R"({"address": "::1:53", "address": 1})"),
            "invalid IP address syntax at line 1 column 20");
}

TEST(JsonRecord, DecodesMembersAndDefaults) {
  // Mixes the forms: the endpoint is an array, its protocol a one-key object and its probe an
  // ordinary object. The fourth element is left out, so serve keeps primary.
  auto e = parse<Endpoint>(R"([8080, {"udp": null}, {"http": "/health", "command": ["a", "b"]}])");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->port, 8080);
  EXPECT_EQ(e->protocol, Protocol::udp);
  EXPECT_EQ(e->serve, Serve::primary);
  ASSERT_TRUE(e->probe);
  EXPECT_EQ(e->probe->http, "/health");
  EXPECT_FALSE(e->probe->tcp);
  EXPECT_EQ(e->probe->command, (Command{std::vector<std::string>{"a", "b"}}));

  // Endpoints appear in both forms here, and "b" occurs twice, first as [2] and then as {"port":
  // 3}.
  auto c = parse<Config>(R"({"endpoints": {"b": [2], "a": [1], "b": {"port": 3}},
    "properties": {"p": {"enum": [1, "x", null, {"k": []}], "lifetime": {"startup": null},
                         "x-source": {"kind": "pool.slot", "params": null}}},
    "version": null})");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->endpoints.size(), 2u);
  // std::map sorts its keys, so "a" comes first although the text starts with "b".
  EXPECT_EQ(c->endpoints.begin()->first, "a");
  EXPECT_EQ(c->endpoints.at("b").port, 3);  // the later of two equal names wins
  const Property& p = c->properties.at("p");
  // A null inside the array stays an element, since the elements are generic JSON values;
  // null_default applies only to a null in place of the array.
  EXPECT_EQ(p.choices, nlohmann::json::parse(R"([1, "x", null, {"k": []}])").get<std::vector<nlohmann::json>>());
  EXPECT_EQ(p.lifetime, Lifetime::startup);
  ASSERT_TRUE(p.source);
  EXPECT_EQ(p.source->kind, "pool.slot");
  EXPECT_TRUE(p.source->params.empty());
  EXPECT_FALSE(c->version);

  auto empty = parse<Config>(R"({"endpoints": null, "properties": null})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->endpoints.empty());

  // The largest unsigned values and the smallest int64_t must arrive unchanged, so none of them
  // may pass through a double on the way.
  auto n = parse<Numbers>(
      R"({"u16": 65535, "u32": 4294967295, "u64": 18446744073709551615,
          "i64": -9223372036854775808, "f64": 1e3})");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->u16, 65535);
  EXPECT_EQ(n->u32, 4294967295u);
  EXPECT_EQ(n->u64, UINT64_MAX);
  EXPECT_EQ(n->i64, INT64_MIN);
  EXPECT_EQ(n->f64, 1000.0);
}

TEST(JsonRecord, NumbersAtTheEdgesOfTheirRange) {
  // The wording depends on whether the number fits 64 bits. 65536 is still an integer, so it is an
  // invalid value for u16. 18446744073709551616 is one past the largest uint64_t and is read as
  // floating point, which makes it an invalid type for u64 but acceptable for f64. -0 is also read
  // as floating point, so u64 refuses it.
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"u16": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"u32": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {R"({"u64": -0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
      {R"({"i64": 9223372036854775807})", ""},
      {R"({"i64": -9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 28"},
      {R"({"f64": "1"})", "invalid type: string \"1\", expected f64 at line 1 column 11"},
      {R"({"f64": 18446744073709551616})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(error_of<Numbers>(c.doc), c.error);
  }
}

TEST(JsonRecord, NestingLimitCountsDecodedValuesOnly) {
  // The object and the enum array are two levels, so depth - 2 inner brackets make up the rest.
  // depth must be at least 2, as a negative difference would turn into a huge size.
  auto doc = [](int depth) {
    return R"({"enum": [)" + std::string(static_cast<std::size_t>(depth - 2), '[') +
           std::string(static_cast<std::size_t>(depth - 2), ']') + "]}";
  };
  EXPECT_EQ(error_of<Property>(doc(127)), "");
  // The prefix up to the enum bracket is 10 bytes and 126 inner brackets follow, so the bracket
  // opening level 128 is at column 10 + 126 = 136. Level 127 is the deepest that reads.
  EXPECT_EQ(error_of<Property>(doc(128)), "recursion limit exceeded at line 1 column 136");
  // The value of an unknown key is skipped without counting towards the limit, so even 1000 nested
  // arrays pass.
  const std::string deep_unknown = R"({"x": )" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_EQ(error_of<Property>(deep_unknown), "");
}

TEST(JsonRecord, DecodesGenericValuesWithoutPositions) {
  // The rules match those for text, with one different message: six elements for five fields give
  // "invalid length 6", where text reports trailing characters.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"name": "web", "other": [1]})", ""},
      {R"(["web", null, "stopped"])", ""},
      {R"({"version": "1"})", "missing field `name`"},
      {R"({"name": "web", "params": {"port": 8080}})",
       "invalid type: integer `8080`, expected a string"},
      {R"({"name": "web", "state": null})", "invalid type: null, expected a string"},
      {"[]", "invalid length 0, expected struct Assignment with 5 elements"},
      {R"(["a", null, "s", {}, false, 1])",
       "invalid length 6, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Assignment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // nlohmann::json::parse throws on malformed text, so each row has to be valid JSON and only
    // the shape can be wrong.
    auto a = from_value<Assignment>(nlohmann::json::parse(c.json));
    EXPECT_EQ(a ? std::string() : a.error().message(), c.error);
  }
  auto a = from_value<Assignment>(nlohmann::json::parse(R"(["web", null, "stopped"])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "web");
  EXPECT_EQ(a->state, "stopped");
  auto b = from_value<Assignment>(nlohmann::json::parse(R"({"name": "web"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->state, "running");
}

}  // namespace
}  // namespace qel::json
