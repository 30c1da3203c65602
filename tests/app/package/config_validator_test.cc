/*
 * Feeds small JSON documents to validate_app_config and checks which ones pass and, for the rest,
 * the exact error text and kind. The helpers endpoint, probe, params and property wrap a fragment
 * in the document it needs around it, so a case shows just the part under test. The tests hand
 * their documents to check, where an empty expected message stands for success. Several cases hold
 * two mistakes at once, and their message pins which one is reported first, so reordering the
 * validator's checks breaks them.
 */
#include "app/package/config_validator.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::app {
namespace {

// "" for a document that passes, else the whole message.
struct Case {
  std::string document;
  std::string message;
};

void check(const Case& c) {
  // The cases carry no name, so the trace prints the document itself when one fails.
  SCOPED_TRACE(c.document);
  auto result = validate_app_config(c.document);
  if (c.message.empty()) {
    EXPECT_TRUE(result) << result.error().message();
  } else {
    // ASSERT rather than EXPECT, because reading error() from a result that holds a value is
    // undefined. It returns from check only, so the caller's loop still goes on to its next case.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().kind(), AppErrorKind::InvalidInput);
  }
}

// The body is pasted in as it stands and must be valid JSON itself: "{}" becomes
// {"endpoints":{"web":{}}}.
std::string endpoint(const std::string& body) { return R"({"endpoints":{"web":)" + body + "}}"; }
// The port is fixed and valid, which leaves the probe and its fit with the protocol as the things
// tested. The protocol gets its quotes here, while the body does not.
std::string probe(const std::string& protocol, const std::string& body) {
  return endpoint(R"({"port":80,"protocol":")" + protocol + R"(","probe":)" + body + "}");
}
std::string params(const std::string& body) { return R"({"params":)" + body + "}"; }
// Supplies the type and properties that params must have, so an error can only come from the
// property p.
std::string property(const std::string& body) {
  return params(R"({"type":"object","properties":{"p":)" + body + "}}");
}

// Starts with a space because it is appended straight to the endpoint name. With an empty name the
// expected message therefore has two spaces after "endpoint".
const std::string kLabel =
    " is not a DNS label (lowercase alphanumeric and '-', 1-63 characters, no leading or "
    "trailing '-')";
const std::string kDuration = " must be a duration like \"10s\", \"1m\", or \"1h\"";

TEST(AppConfigValidator, TopLevelAndEndpointNames) {
  const std::string name63(63, 'a');
  const std::string name64(64, 'a');
  // Members other than endpoints and params are ignored here, and a root that is not an object
  // passes. A missing endpoints member is fine, but an explicit null is not. The two long names
  // sit on either side of the length limit: 63 characters pass, 64 fail.
  const Case cases[] = {
      {"{}", ""},
      {R"({"install":{"command":5},"versions":[]})", ""},
      {"[1,2]", ""},
      {"42", ""},
      {R"({"endpoints":{}})", ""},
      {R"({"endpoints":null})", "endpoints must be an object"},
      {R"({"endpoints":[]})", "endpoints must be an object"},
      {R"({"endpoints":{"web":{"port":1},"a":{"port":2},"api-2":{"port":3},")" + name63 +
           R"(":{"port":4}}})",
       ""},
      {R"({"endpoints":{"Web":{"port":1}}})", "endpoint Web" + kLabel},
      {R"({"endpoints":{"my_ep":{"port":1}}})", "endpoint my_ep" + kLabel},
      {R"({"endpoints":{"-api":{"port":1}}})", "endpoint -api" + kLabel},
      {R"({"endpoints":{"api-":{"port":1}}})", "endpoint api-" + kLabel},
      {R"({"endpoints":{"a.b":{"port":1}}})", "endpoint a.b" + kLabel},
      {R"({"endpoints":{"":{"port":1}}})", "endpoint " + kLabel},
      {R"({"endpoints":{")" + name64 + R"(":{"port":1}}})", "endpoint " + name64 + kLabel},
      // A bad name is reported before a bad value; names are taken in byte order.
      {R"({"endpoints":{"b":5,"A":{}}})", "endpoint A" + kLabel},
      {R"({"endpoints":{"b":5}})", "endpoint b must be an object"},
      // The later of two equal names counts.
      {R"({"endpoints":{"web":{"port":0},"web":{"port":8}}})", ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(AppConfigValidator, EndpointMembers) {
  // Unsupported keywords are reported before a missing port, and in byte order: zeta comes first
  // in the text, yet beta is named. A port must be written as an integer, so 8080.0 and 8e3 fail
  // despite their whole values. Ports clash per transport, not per protocol: http and tcp both
  // count as tcp, so 53 is a duplicate there, while udp 53 beside an endpoint with no protocol is
  // accepted.
  const Case cases[] = {
      {endpoint("{}"), "endpoint web must declare port"},
      {endpoint(R"({"zeta":1,"beta":2})"), "endpoint web keyword beta is not supported"},
      {endpoint(R"({"port":0})"), "endpoint web port must be an integer in 1..=65535"},
      {endpoint(R"({"port":65536})"), "endpoint web port must be an integer in 1..=65535"},
      {endpoint(R"({"port":-1})"), "endpoint web port must be an integer in 1..=65535"},
      {endpoint(R"({"port":8080.0})"), "endpoint web port must be an integer in 1..=65535"},
      {endpoint(R"({"port":8e3})"), "endpoint web port must be an integer in 1..=65535"},
      {endpoint(R"({"port":"8080"})"), "endpoint web port must be an integer in 1..=65535"},
      {endpoint(R"({"port":null})"), "endpoint web port must be an integer in 1..=65535"},
      {endpoint(R"({"port":1})"), ""},
      {endpoint(R"({"port":65535})"), ""},
      {endpoint(R"({"port":1,"protocol":"TCP"})"),
       "endpoint web protocol must be one of tcp, udp, http, https"},
      {endpoint(R"({"port":1,"protocol":null})"),
       "endpoint web protocol must be one of tcp, udp, http, https"},
      {endpoint(R"({"port":1,"serve":"all"})"), "endpoint web serve must be one of primary, spread"},
      {endpoint(R"({"port":1,"protocol":"https","serve":"spread"})"), ""},
      {R"({"endpoints":{"a":{"port":53,"protocol":"udp"},"b":{"port":53}}})", ""},
      {R"({"endpoints":{"a":{"port":53,"protocol":"http"},"b":{"port":53,"protocol":"tcp"}}})",
       "endpoint b port 53 duplicates endpoint a on transport tcp"},
      {R"({"endpoints":{"x":{"port":9,"protocol":"udp"},"y":{"port":9,"protocol":"udp"}}})",
       "endpoint y port 9 duplicates endpoint x on transport udp"},
  };
  for (const Case& c : cases) check(c);
}

TEST(AppConfigValidator, Probes) {
  // A key counts as declared even when its value is null, so a null tcp beside command is already
  // two. The value is checked before the protocol: on a udp endpoint, tcp false gives "must be
  // true", and only tcp true reaches the udp message. An endpoint without a protocol is treated as
  // tcp. A command string must hold more than blanks, but an argv array only has to be non-empty
  // and all strings, so [""] passes.
  const Case cases[] = {
      {probe("tcp", "[]"), "endpoint web probe must be an object"},
      {probe("tcp", R"({"tcp":true,"path":"/"})"), "endpoint web probe keyword path is not supported"},
      {probe("tcp", "{}"), "endpoint web probe must declare exactly one of tcp, http, command"},
      {probe("http", R"({"tcp":true,"http":"/"})"),
       "endpoint web probe must declare exactly one of tcp, http, command"},
      {probe("tcp", R"({"tcp":null,"command":"x"})"),
       "endpoint web probe must declare exactly one of tcp, http, command"},
      {probe("tcp", R"({"tcp":true})"), ""},
      {probe("tcp", R"({"tcp":false})"), "endpoint web probe.tcp must be true"},
      {probe("udp", R"({"tcp":false})"), "endpoint web probe.tcp must be true"},
      {probe("udp", R"({"tcp":true})"), "endpoint web probe.tcp is not valid on a udp endpoint"},
      {probe("tcp", R"({"http":"/healthz"})"),
       R"(endpoint web probe.http requires protocol "http" or "https", not tcp)"},
      {endpoint(R"({"port":80,"probe":{"http":"/healthz"}})"),
       R"(endpoint web probe.http requires protocol "http" or "https", not tcp)"},
      {probe("https", R"({"http":"/healthz"})"), ""},
      {probe("http", R"({"http":"healthz"})"),
       R"(endpoint web probe.http must be a path starting with "/")"},
      {probe("http", R"({"http":""})"), R"(endpoint web probe.http must be a path starting with "/")"},
      {probe("http", R"({"http":7})"), R"(endpoint web probe.http must be a path starting with "/")"},
      {probe("tcp", R"({"command":"  "})"),
       "endpoint web probe.command must be a non-empty string or argv array"},
      {probe("tcp", R"({"command":[]})"),
       "endpoint web probe.command must be a non-empty string or argv array"},
      {probe("tcp", R"({"command":["a",1]})"),
       "endpoint web probe.command must be a non-empty string or argv array"},
      {probe("tcp", R"({"command":[""]})"), ""},
      {probe("tcp", R"({"command":"check --quiet"})"), ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(AppConfigValidator, ProbeDurations) {
  // Leading zeros and zero itself are allowed. The last value is 2^64-1, the largest count that
  // fits 64 unsigned bits; it passes even with the unit h, so the limit applies to the digits and
  // not to the count converted to seconds.
  const char* good[] = {"10s", "1m", "1h", "0s", "007s", "18446744073709551615h"};
  // 18446744073709551616 is 2^64, one past the limit. The last entry uses the Arabic-Indic digit
  // one, which shows that only ASCII digits count.
  const char* bad[] = {"10",  "s",   "10S",  "1.5m", "10ms", "10 s",
                       "+10s", "-5s", "18446744073709551616s", "\u0661s"};
  for (const char* text : good) {
    // The tcp member makes the probe valid apart from the interval, so the duration alone decides
    // the outcome.
    check({probe("tcp", R"({"tcp":true,"interval":")" + std::string(text) + R"("})"), ""});
  }
  for (const char* text : bad) {
    check({probe("tcp", R"({"tcp":true,"interval":")" + std::string(text) + R"("})"),
           "endpoint web probe.interval" + kDuration});
  }
  check({probe("tcp", R"({"tcp":true,"timeout":10})"), "endpoint web probe.timeout" + kDuration});
  // With both durations wrong, interval is the one reported.
  check({probe("tcp", R"({"tcp":true,"interval":"1x","timeout":"1y"})"),
         "endpoint web probe.interval" + kDuration});
}

TEST(AppConfigValidator, Params) {
  // The type is checked first, then unsupported keywords, then properties: the case with extra has
  // no properties either, but the keyword is named. Entries of required are taken in array order,
  // so ["a",1] fails on the unknown a and [1,"a"] on the number.
  const Case cases[] = {
      {params("null"), "params must be an object"},
      {params("{}"), "params.type must be \"object\""},
      {params(R"({"type":"object","extra":1})"), "params keyword extra is not supported"},
      {params(R"({"type":"array","properties":{}})"), "params.type must be \"object\""},
      {params(R"({"type":"object"})"), "params.properties must be an object"},
      {params(R"({"type":"object","properties":[]})"), "params.properties must be an object"},
      {params(R"({"type":"object","properties":{}})"), ""},
      {params(R"({"type":"object","properties":{},"required":{}})"),
       "params.required must be an array"},
      {params(R"({"type":"object","properties":{},"required":["a",1]})"),
       "params.required entry a has no property"},
      {params(R"({"type":"object","properties":{},"required":[1,"a"]})"),
       "params.required entries must be strings"},
      {params(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})"), ""},
      // All endpoints are checked before params.
      {R"({"params":5,"endpoints":{"web":{}}})", "endpoint web must declare port"},
  };
  for (const Case& c : cases) check(c);
}

TEST(AppConfigValidator, Properties) {
  // Only the presence of default, enum, title and the other descriptive keywords is accepted, not
  // judged: a string property passes with enum [1,true] and title 5. In x-source, params may use
  // free names such as "Any Name", but their values must be strings.
  const Case cases[] = {
      {property("[]"), "params property p must be an object"},
      {property(R"({"type":"string","lifetime":"startup"})"),
       "params property p keyword lifetime is not supported"},
      {property(R"({"type":"string","default":"x","enum":[1,true],"title":5,"description":null,)"
                R"("contentMediaType":"a/b","sensitive":"yes","placeholder":[]})"),
       ""},
      {property("{}"), "params property p must declare a type"},
      {property(R"({"type":5})"), "params property p must declare a type"},
      {property(R"({"type":"object"})"), "params property p has unsupported type object"},
      {property(R"({"type":"number","x-source":"pool.name"})"),
       "params property p x-source must be an object"},
      {property(R"({"type":"number","x-source":{"kind":"pool.name","extra":1}})"),
       "params property p x-source keyword extra is not supported"},
      {property(R"({"type":"number","x-source":{}})"), "params property p x-source must declare kind"},
      {property(R"({"type":"number","x-source":{"kind":1}})"),
       "params property p x-source must declare kind"},
      {property(R"({"type":"string","x-source":{"kind":"endpoint.url"}})"),
       "params property p x-source kind endpoint.url is not supported"},
      {property(R"({"type":"string","x-source":{"kind":"pool.name","params":[]}})"),
       "params property p x-source.params must be an object"},
      {property(R"({"type":"string","x-source":{"kind":"pool.name","params":{"pool":1}}})"),
       "params property p x-source.params.pool must be a string"},
      {property(R"({"type":"string","x-source":{"kind":"tls.key","params":{"Any Name":"x"}}})"), ""},
  };
  for (const Case& c : cases) check(c);
  // Each of these kinds must pass without params.
  for (const char* kind : {"peers.gossip", "peers.all", "peers.first", "peers.any", "pool.slot",
                           "pool.name", "ca.bundle", "tls.cert", "tls.key"}) {
    check({property(R"({"type":"string","x-source":{"kind":")" + std::string(kind) + R"("}})"), ""});
  }
}

// Builds text nested exactly levels deep. A non-zero under_key makes the outermost level an
// object, so it takes one bracket pair away: nested(3, 1) is {"x":[[]]} and nested(3, 0) is
// [[[]]]. With under_key set, levels must be at least 1, or the unsigned subtraction wraps.
std::string nested(std::size_t levels, std::size_t under_key) {
  std::string text = under_key ? R"({"x":)" : "";
  text += std::string(levels - (under_key ? 1 : 0), '[');
  text += std::string(levels - (under_key ? 1 : 0), ']');
  if (under_key) text += "}";
  return text;
}

TEST(AppConfigValidator, ParseFailuresAndDepth) {
  // 128 levels are the deepest accepted, and objects and arrays count alike.
  check({nested(128, 1), ""});
  check({nested(128, 0), ""});
  // The column is that of the bracket opening level 129: five characters of {"x": and then the
  // 128th '[' make 133.
  check({nested(129, 1), "parse config JSON: recursion limit exceeded at line 1 column 133"});
  // The parser stops at the 129th bracket, so the missing closing brackets are never noticed and
  // the depth of the input does not matter.
  check({std::string(100000, '['), "parse config JSON: recursion limit exceeded at line 1 column 129"});
  check({"{} x", "parse config JSON: trailing characters at line 1 column 4"});
  check({"", "parse config JSON: EOF while parsing a value at line 1 column 1"});
}

}  // namespace
}  // namespace qel::app
