/*
 * Checks how an endpoint record is decoded from JSON, written either as an object with named
 * members or as an array by position, and which error text a malformed one gives. Both tests are
 * tables run through the shared helpers, which decode each document as one whole endpoint. Each
 * test then reads endpoints nested in an app configuration, to show that the record behaves the
 * same inside a larger document. Error texts are compared with their position, so the spacing
 * inside a document is part of the case.
 */
#include "app/model/endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "app/model/app_config.h"
#include "tests/app/model/decode_util.h"

namespace qel::app {
namespace {

using testing::ErrorCase;
using testing::expect_decodes;
using testing::expect_errors;

TEST(AppEndpoints, DecodesBothFormsWithTheirDefaults) {
  // A null probe equals an absent one, while {} and [] give a probe that is present with all its
  // members at their defaults. An enum may be a string or an object with one key whose value is
  // null. Member names are case-sensitive, so "Port" is skipped as unknown. The interval "soon" is
  // kept as text, so decoding does not check durations. {} for protocol or serve stands for the
  // same value as tcp or primary.
  const testing::DecodeCase<AppEndpoint> cases[] = {
      {R"({"port": 8080})", {8080, EndpointProtocol::tcp, {}, ServeMode::primary}},
      {R"({"port": 0})", {0, EndpointProtocol::tcp, {}, ServeMode::primary}},
      {R"({"port": 65535, "protocol": "https", "serve": "spread"})",
       {65535, EndpointProtocol::https, {}, ServeMode::spread}},
      {R"({"port": 80, "protocol": {"udp": null}})", {80, EndpointProtocol::udp, {}, {}}},
      {R"({"port": 80, "serve": { "spread" : null }})", {80, {}, {}, ServeMode::spread}},
      {R"({"port": 80, "probe": null})", {80, {}, {}, {}}},
      {R"({"port": 80, "probe": {}})", {80, {}, EndpointProbe{}, {}}},
      {R"({"port": 80, "probe": []})", {80, {}, EndpointProbe{}, {}}},
      {R"({"port": 80, "weight": 3, "Port": "x"})", {80, {}, {}, {}}},
      {"[8080]", {8080, {}, {}, {}}},
      {R"([8080, "udp", null, "spread"])", {8080, EndpointProtocol::udp, {}, ServeMode::spread}},
      {R"({"port": 80, "protocol": "http", "probe": {"tcp": false, "http": "/health?x=1",
           "command": ["check", "--fast"], "interval": "soon", "timeout": "5s"}})",
       {80,
        EndpointProtocol::http,
        EndpointProbe{false, "/health?x=1", CommandValue::argv({"check", "--fast"}), "soon", "5s"},
        {}}},
      {R"([443, "https", [true, null, "exit 0", null, "1m"]])",
       {443,
        EndpointProtocol::https,
        EndpointProbe{true, {}, CommandValue::shell("exit 0"), {}, "1m"},
        {}}},
      {R"([1, "tcp", {"tcp": null, "http": null, "command": null, "interval": null,
           "timeout": null}])",
       {1, {}, EndpointProbe{}, {}}},
  };
  // A row that fails to decode ends the helper through its ASSERT, so later rows are not tried,
  // but this test still goes on to the configuration below.
  expect_decodes(cases);
  // The endpoint name is any string, the empty one included.
  auto config = parse_app_config(R"({"endpoints": {"": [1], "x y": [2]}})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->endpoints.at("").port, 1);
  EXPECT_EQ(config->endpoints.at("x y").port, 2);
}

TEST(AppEndpoints, RefusesMalformedEndpoints) {
  // A wrong scalar is reported at its last character: 70000 fills columns 10 to 14, hence column
  // 14. A null enum is refused at its first character instead, hence column 23 for serve. A
  // repeated key is refused at its closing quote, before its value is read. 8e1 is a floating
  // point number although its value is whole.
  const ErrorCase cases[] = {
      {R"({"protocol": "http"})", "missing field `port` at line 1 column 20"},
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"port": "80"})", "invalid type: string \"80\", expected u16 at line 1 column 13"},
      {R"({"port": 80.5})",
       "invalid type: floating point `80.5`, expected u16 at line 1 column 13"},
      {R"({"port": 8e1})", "invalid type: floating point `80.0`, expected u16 at line 1 column 12"},
      {R"({"port": null})", "invalid type: null, expected u16 at line 1 column 13"},
      {R"({"port": 80, "protocol": "HTTP"})",
       "unknown variant `HTTP`, expected one of `tcp`, `udp`, `http`, `https` at line 1 column 31"},
      {R"({"port": 80, "serve": "all"})",
       "unknown variant `all`, expected `primary` or `spread` at line 1 column 27"},
      {R"({"port": 80, "serve": null})", "expected value at line 1 column 23"},
      {R"({"port": 80, "protocol": null})", "expected value at line 1 column 26"},
      {R"({"port": 80, "protocol": 6})", "expected value at line 1 column 26"},
      {R"({"port": 80, "protocol": ["tcp"]})", "expected value at line 1 column 26"},
      {R"({"port": 80, "protocol": {"udp": null, "tcp": null}})",
       "expected value at line 1 column 37"},
      {R"({"port": 80, "port": 81})", "duplicate field `port` at line 1 column 19"},
      {R"({"port": 80, "probe": {"tcp": true, "tcp": true}})",
       "duplicate field `tcp` at line 1 column 41"},
      {"[]", "invalid length 0, expected struct AppEndpoint with 4 elements at line 1 column 2"},
      {R"([80, "tcp", null, "primary", 1])", "trailing characters at line 1 column 30"},
      {R"([80, "tcp",])", "trailing comma at line 1 column 12"},
      {"null", "invalid type: null, expected struct AppEndpoint at line 1 column 4"},
      {R"({"port": 80, "probe": {"tcp": "yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {R"({"port": 80, "probe": {"interval": 30}})",
       "invalid type: integer `30`, expected a string at line 1 column 37"},
      {R"({"port": 80, "probe": {"http": false}})",
       "invalid type: boolean `false`, expected a string at line 1 column 36"},
      {R"({"port": 80, "probe": {"command": [1]}})",
       "data did not match any variant of untagged enum CommandValue at line 1 column 38"},
      {R"({"port": 80, "probe": 5})",
       "invalid type: integer `5`, expected struct EndpointProbe at line 1 column 23"},
      {R"({"port": 80, "probe": [null, null, null, null, null, null]})",
       "trailing characters at line 1 column 54"},
  };
  // The record type is named here because ErrorCase does not carry it. A document that decodes
  // gives "" and so fails its row.
  expect_errors<AppEndpoint>(cases);
  // Inside a configuration document the same messages stand, with the document's position.
  auto config = parse_app_config(R"({"endpoints": {"web": {"port": 80, "serve": null}}})");
  ASSERT_FALSE(config);
  // Alone, the same endpoint fails at column 23. Here it starts at column 23 instead of 1, a shift
  // of 22, and 23 + 22 = 45.
  EXPECT_EQ(config.error().message(), "expected value at line 1 column 45");
}

}  // namespace
}  // namespace qel::app
