/*
 * Checks how param values and an optional schema turn into delivery records: secret reference or
 * plain text, file or not, and lifetime. Schemas are parsed from JSON through parse_app_config, so
 * the reader and the mapping are tested together. Each case in the main table is checked twice, in
 * the map built from all values and as a single entry, and both must give the same record.
 */
#include "app/params/param_map.h"

#include <gtest/gtest.h>

#include "app/model/app_config.h"

namespace qel::app {
namespace {

constexpr auto kRuntime = ParamLifetime::runtime;
constexpr auto kStartup = ParamLifetime::startup;

// The schema as the configuration document's reader gives it, so the members' spellings count.
std::optional<ParamSchema> schema_of(std::string_view params_json) {
  auto config = parse_app_config("{\"params\": " + std::string(params_json) + "}");
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. After
  // a failed parse the function still returns nullopt, so a caller that needs a schema has to
  // check for it.
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return config ? config->params : std::nullopt;
}

// Sensitive makes a value a secret reference, delivered as a file, with startup lifetime unless
// one is declared. A media type or the kinds tls.key and peers.all make a file but leave the
// lifetime at runtime. tls.key also cancels the effect of sensitive: key_sensitive stays text with
// runtime lifetime, while peers_sensitive becomes a startup secret.
TEST(ParamMap, DeliveryFollowsTheSchema) {
  const auto schema = schema_of(R"({
    "required": ["unset"],
    "properties": {
      "plain": {"type": "string", "description": "a value"},
      "secret": {"sensitive": true},
      "secret_runtime": {"sensitive": true, "lifetime": "runtime"},
      "secret_runtime_object": {"sensitive": true, "lifetime": {"runtime": null}},
      "media": {"contentMediaType": "text/plain"},
      "media_empty": {"contentMediaType": ""},
      "media_null": {"contentMediaType": null},
      "media_startup": {"contentMediaType": "text/plain", "lifetime": "startup"},
      "declared_startup": {"lifetime": "startup"},
      "key": {"x-source": {"kind": "tls.key", "params": {"pair": "cert"}}},
      "key_sensitive": {"sensitive": true, "x-source": {"kind": "tls.key"}},
      "key_startup": {"sensitive": true, "lifetime": "startup", "x-source": {"kind": "tls.key"}},
      "cert": {"x-source": {"kind": "tls.cert"}},
      "peers": {"x-source": {"kind": "peers.all"}},
      "peers_sensitive": {"sensitive": true, "x-source": {"kind": "peers.all"}},
      "gossip_sensitive": {"sensitive": true, "x-source": {"kind": "peers.gossip"}},
      "kind_case": {"x-source": {"kind": "TLS.KEY"}},
      "misspelt": {"content_media_type": "text/plain", "Sensitive": true, "lifetime_": "startup",
                   "x_source": {"kind": "tls.key"}},
      "unset": {"sensitive": true}
    }
  })");
  ASSERT_TRUE(schema.has_value());
  const struct {
    std::string name;
    bool secret;
    bool as_file;
    ParamLifetime lifetime;
  } cases[] = {
      {"plain", false, false, kRuntime},
      {"secret", true, true, kStartup},
      {"secret_runtime", true, true, kRuntime},
      {"secret_runtime_object", true, true, kRuntime},
      {"media", false, true, kRuntime},
      {"media_empty", false, true, kRuntime},  // an empty media type is still present
      {"media_null", false, false, kRuntime},
      {"media_startup", false, true, kStartup},
      {"declared_startup", false, false, kStartup},
      {"key", false, true, kRuntime},
      {"key_sensitive", false, true, kRuntime},  // the key is never a secret reference
      {"key_startup", false, true, kStartup},
      {"cert", false, false, kRuntime},
      {"peers", false, true, kRuntime},
      {"peers_sensitive", true, true, kStartup},
      {"gossip_sensitive", true, true, kStartup},
      {"kind_case", false, false, kRuntime},
      {"misspelt", false, false, kRuntime},
      {"undeclared", false, false, kRuntime},
      {"Plain", false, false, kRuntime},  // names match exactly
  };
  std::map<std::string, std::string> values;
  // The text differs per name, so a record that picked up another param's value would not compare
  // equal.
  for (const auto& c : cases) values[c.name] = "value of " + c.name;
  // Has to follow the loop, which would otherwise overwrite the empty text.
  values["plain"] = "";  // an empty value still gets its record

  const auto map = build_param_map(values, schema);
  // Together with the contains check for each name, the equal size proves that no extra record
  // exists. The values decide which records there are: "undeclared" gets one without being in the
  // schema.
  ASSERT_EQ(map.size(), std::size(cases));  // "unset" has no value, so no record
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(map.contains(c.name));
    const auto& text = values.at(c.name);
    const ParamDelivery expected{c.name,
                                 c.secret ? ParamValue::secret_ref(text) : ParamValue::text(text),
                                 c.as_file, c.lifetime};
    EXPECT_EQ(map.at(c.name), expected);
    EXPECT_EQ(param_delivery_entry(c.name, text, schema),
              (std::pair<std::string, ParamDelivery>{c.name, expected}));
  }
}

// A telling name such as db_password does not make a value secret; only the schema can.
TEST(ParamMap, WithoutSchemaEveryValueIsPlainText) {
  const std::map<std::string, std::string> values = {{"b", "2"}, {"a", ""}, {"db_password", "ref"}};
  // No schema, an empty one and a JSON null must all lead to the same map.
  for (const auto& schema : {std::optional<ParamSchema>(), schema_of("{}"), schema_of("null")}) {
    const auto map = build_param_map(values, schema);
    ParamEntries expected;
    for (const auto& [name, text] : values)
      expected[name] = ParamDelivery{name, ParamValue::text(text), false, kRuntime};
    EXPECT_EQ(map, expected);
  }
  // The reverse case: a declared property without a value adds nothing.
  EXPECT_TRUE(build_param_map({}, schema_of(R"({"properties": {"a": {}}})")).empty());
}

}  // namespace
}  // namespace qel::app
