// App endpoints probed for real, their readiness reported to the server through the endpoint
// store's callback.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/apps/endpoint_report.h"
#include "agent/apps/endpoint_store.h"
#include "agent/server/client.h"
#include "app/probe/probe_runner.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/signing_key.h"
#include "tests/support/test_ca.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpServer;

// "key status reason" of each ReportEndpointStatus the server received, in order.
std::vector<std::string> reports(const test::AgentTestServer& server) {
  std::vector<std::string> out;
  for (const auto& call : server.calls("ReportEndpointStatus")) {
    auto req = call.request_as<v1::ReportEndpointStatusRequest>();
    out.push_back(req.transition_key() + " " + req.status() + " " + req.reason());
  }
  return out;
}

TEST(EndpointProbeEndToEnd, ReadinessChangesReachTheServerAndTheStore) {
  test::AgentTestServer server;
  rt::Runtime runtime{2};
  auto store = EndpointStore::create();
  AgentServiceClient client(server.channel(), ProofSigner(test::signing_key(7)), "node-1");

  HttpServer tcp_server;
  auto http_server = std::make_unique<HttpServer>();
  http_server->set_default(HttpReply{.status = 200});
  HttpServer https_server(test::self_signed_identity({"svc.internal"}));
  https_server.set_default(HttpReply{.status = 204});

  auto config = app::parse_app_config(
      R"({"endpoints": {"dns": {"port": 53, "protocol": "udp"},
                        "tcp": {"port": )" + std::to_string(tcp_server.port()) + R"(},
                        "http": {"port": )" + std::to_string(http_server->port()) +
      R"(, "protocol": "http", "probe": {"http": "/healthz"}},
                        "https": {"port": )" + std::to_string(https_server.port()) +
      R"(, "protocol": "https", "probe": {"http": "/ready"}}}})");
  ASSERT_TRUE(config) << config.error().message();
  auto specs = app::endpoint_probe_specs(*config);
  for (auto& spec : specs) spec.interval = 20ms;

  auto set = app::spawn_probe_tasks(runtime.executor(), "web", std::move(specs),
                                    app::ProbeContext{}, endpoint_transition_callback(client, "node-1", store));
  ASSERT_TRUE(set);
  ASSERT_TRUE(server.wait_for_calls("ReportEndpointStatus", 4, 20s));
  auto first = reports(server);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"node-1:web:dns:0 ready ", "node-1:web:http:0 ready ",
                                             "node-1:web:https:0 ready ", "node-1:web:tcp:0 ready "}));

  http_server.reset();
  ASSERT_TRUE(server.wait_for_calls("ReportEndpointStatus", 5, 20s));
  // Mostly "failed: Connection refused"; but the freed port may be taken by then by a server of
  // a test running beside this one, which answers the probe with its own status.
  const std::string last = reports(server).back();
  const std::string unready = "node-1:web:http:1 unready ";
  ASSERT_TRUE(last.starts_with(unready)) << last;
  const std::string reason = last.substr(unready.size());
  EXPECT_TRUE(reason == "http probe /healthz on 127.0.0.1 failed: Connection refused" ||
              reason.starts_with("http probe /healthz on 127.0.0.1 returned "))
      << reason;
  EXPECT_EQ(store->snapshot(), (std::vector<EndpointStatus>{{"web", "dns", "ready", ""},
                                                            {"web", "http", "unready", reason},
                                                            {"web", "https", "ready", ""},
                                                            {"web", "tcp", "ready", ""}}));

  // Dropped, the probes stop: a failing endpoint is no longer noticed.
  set.reset();
  https_server.set_default(HttpReply{.status = 500});
  std::this_thread::sleep_for(300ms);  // many intervals: three failures would have been reported
  EXPECT_EQ(server.calls("ReportEndpointStatus").size(), 5u);
}

}  // namespace
}  // namespace qel::agent
