#include "app/probe/probe_spec.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The probe plan of the one endpoint "ep" of a document whose "endpoints" member is {"ep": <json>}.
ProbeSpec spec_of(const std::string& endpoint_json) {
  auto config = parse_app_config(R"({"endpoints": {"ep": )" + endpoint_json + "}}");
  EXPECT_TRUE(config) << config.error().message();
  auto specs = endpoint_probe_specs(*config);
  EXPECT_EQ(specs.size(), 1u);
  return specs.empty() ? ProbeSpec{} : specs.front();
}

TEST(ProbeSpec, KindIntervalAndTimeoutFromTheEndpoint) {
  const auto argv = CommandValue::argv({"check", "${PORT}"});
  const struct {
    std::string endpoint;
    ProbeKind kind;
    std::chrono::milliseconds interval = 10s;
    std::chrono::milliseconds timeout = 5s;
  } cases[] = {
      // Without probe settings: a TCP connect, for http and https too; udp checks nothing.
      {R"({"port": 8080})", TcpProbe{8080}},
      {R"({"port": 8080, "protocol": "http"})", TcpProbe{8080}},
      {R"({"port": 8443, "protocol": "https"})", TcpProbe{8443}},
      {R"({"port": 53, "protocol": "udp"})", NoProbe{}},
      {R"({"port": 80, "probe": null})", TcpProbe{80}},
      {R"({"port": 80, "probe": {}})", TcpProbe{80}},
      {R"({"port": 53, "protocol": "udp", "probe": {}})", NoProbe{}},
      // A command wins over everything else.
      {R"({"port": 80, "protocol": "http", "probe": {"command": ["check", "${PORT}"],
           "http": "/healthz", "tcp": true}})",
       CommandProbe{argv}},
      {R"({"port": 53, "protocol": "udp", "probe": {"command": "true"}})",
       CommandProbe{CommandValue::shell("true")}},
      // Then an HTTP path, with TLS exactly for https.
      {R"({"port": 80, "protocol": "http", "probe": {"http": "/healthz", "tcp": false}})",
       HttpProbe{80, "/healthz", false}},
      {R"({"port": 8443, "protocol": "https", "probe": {"http": "healthz"}})",
       HttpProbe{8443, "healthz", true}},
      {R"({"port": 9000, "probe": {"http": "/"}})", HttpProbe{9000, "/", false}},
      {R"({"port": 53, "protocol": "udp", "probe": {"http": "/"}})", HttpProbe{53, "/", false}},
      // Then `tcp`: true asks for a connect whatever the protocol, false for nothing.
      {R"({"port": 53, "protocol": "udp", "probe": {"tcp": true}})", TcpProbe{53}},
      {R"({"port": 80, "protocol": "http", "probe": {"tcp": false}})", NoProbe{}},
      {R"({"port": 80, "probe": {"tcp": null, "interval": "30s"}})", TcpProbe{80}, 30s},
      // Durations: absent, unparsable or zero take the defaults.
      {R"({"port": 1, "probe": {"interval": "2m", "timeout": "1h"}})", TcpProbe{1}, 2min, 1h},
      {R"({"port": 1, "probe": {"interval": "0s", "timeout": "0s"}})", TcpProbe{1}},
      {R"({"port": 1, "probe": {"interval": "soon", "timeout": "5 s"}})", TcpProbe{1}},
      {R"({"port": 1, "probe": {"interval": "99999999999999999999s"}})", TcpProbe{1}},
      // Longer than anything can wait for: cut, never wrapped into a short or negative wait.
      {R"({"port": 1, "probe": {"interval": "18446744073709551615s", "timeout": "5124095576030431h"}})",
       TcpProbe{1}, std::chrono::hours(24 * 365 * 70), std::chrono::hours(24 * 365 * 70)},
      {R"({"port": 0, "protocol": "tcp", "probe": {"timeout": "3s"}})", TcpProbe{0}, 10s, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto spec = spec_of(c.endpoint);
    EXPECT_EQ(spec.endpoint, "ep");
    EXPECT_EQ(spec.kind, c.kind);
    EXPECT_EQ(spec.interval, c.interval);
    EXPECT_EQ(spec.timeout, c.timeout);
  }
}

TEST(ProbeSpec, OneSpecPerEndpointInNameOrder) {
  auto config = parse_app_config(R"({"endpoints": {
      "web": {"port": 80, "protocol": "http"},
      "": {"port": 1},
      "dns": {"port": 53, "protocol": "udp"}}})");
  ASSERT_TRUE(config) << config.error().message();
  const auto specs = endpoint_probe_specs(*config);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].endpoint, "");
  EXPECT_EQ(specs[1].endpoint, "dns");
  EXPECT_EQ(specs[2].endpoint, "web");

  EXPECT_TRUE(endpoint_probe_specs(AppConfig{}).empty());
}

}  // namespace
}  // namespace qel::app
