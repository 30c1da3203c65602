// The provider library's test provider, run as a real process, attached to the hub and
// relayed through a real channel to the gRPC test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent/apps/endpoint_store.h"
#include "agent/channel/channel.h"
#include "agent/logs/log_buffer.h"
#include "agent/plugins/plugin_hub.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "proto/agent.pb.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "tests/agent/plugins/provider_process.h"
#include "tests/support/agent_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using test::AgentTestServer;
using test::ServerChannel;

class PluginHubProviderTest : public ::testing::Test {
 protected:
  PluginHubProviderTest() {
    node_.plugin_hub = hub_;
    node_.pool_addresses = PoolAddressWatch::channel();
    node_.endpoint_store = EndpointStore::create();
    node_.certificates_issued = std::make_shared<rt::Notify>();
  }

  ChannelInputs inputs() {
    return ChannelInputs{client_, std::make_shared<LogBuffer>(), node_,
                         std::make_shared<rt::Notify>(), {}};
  }

  // Reads client frames until one matches; false when none came in time.
  bool read_until(ServerChannel& ch, const std::function<bool(const v1::ClientFrame&)>& match,
                  v1::ClientFrame* found = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = ch.read<v1::ClientFrame>(1s);
      if (!f || !match(*f)) continue;
      if (found) *found = *f;
      return true;
    }
    return false;
  }

  static v1::ServerFrame host_line(std::string app, std::string data) {
    v1::ServerFrame f;
    f.mutable_plugin_line()->set_app(std::move(app));
    f.mutable_plugin_line()->set_data(std::move(data));
    return f;
  }

  test::LogRecorder logs_{"qel_agent::plugin_hub=debug"};  // before the runtime's threads
  rt::Runtime rt_{2};
  AgentTestServer server_;
  AgentServiceClient client_{server_.channel(), ProofSigner(test::signing_key(5)), "node-1"};
  std::shared_ptr<PluginHub> hub_ = PluginHub::create(rt_.executor());
  NodeServices node_;
};

TEST_F(PluginHubProviderTest, SyncsThroughTheChannelAndStopsWhenDetached) {
  auto provider = testing::start_provider(rt_, *hub_, "inventory",
                                          {QEL_TEST_PROVIDER_BIN, "n-1=p-1", "n-2=p-1"});
  ASSERT_TRUE(provider.registered);
  EXPECT_TRUE(provider.earlier.empty());
  auto first = prov::decode_rpc_line(provider.first_line);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "provider.sync");
  EXPECT_EQ(first->params->at("vms").size(), 2u);

  auto channel = rt::spawn(rt_.executor(), run_channel(inputs()));
  auto ch = server_.next_channel();
  ASSERT_TRUE(ch);

  // The first message goes up re-encoded as PluginLine when the channel opens and the app is
  // announced; the reply to it reaches the provider, whose log of it comes back as output
  // and as an agent event. A sync the server asks for comes as output; an error reply to it
  // fails that pass on the provider.
  bool announced_line = false;
  bool applied_output = false;
  bool error_sent = false;
  auto send = [&](std::string line) { return ch->push(host_line("inventory", line + "\n")); };
  ASSERT_TRUE(read_until(*ch, [&](const v1::ClientFrame& f) {
    if (f.has_plugin_line()) {
      EXPECT_EQ(f.plugin_line().app(), "inventory");
      EXPECT_EQ(f.plugin_line().data(), prov::encode_rpc_message(*first).value());
      announced_line = send(R"({"jsonrpc":"2.0","id":)" + std::to_string(*first->id) +
                            R"(,"result":{"drop":["n-1"]}})");
    }
    if (!f.has_plugin_output() || f.plugin_output().app() != "inventory") return false;
    const std::string& data = f.plugin_output().data();
    if (data.find("inventory sync applied") != std::string::npos) {
      applied_output = send(R"({"jsonrpc":"2.0","id":100,"method":"test.sync_now"})");
    }
    auto m = prov::decode_rpc_line(data);
    if (m && m->method == "provider.sync" && !error_sent) {
      error_sent = send(R"({"jsonrpc":"2.0","id":)" + std::to_string(*m->id) +
                        R"(,"error":{"code":-5,"message":"no such pool"}})");
    }
    return announced_line && applied_output && error_sent;
  }));
  auto announced = rt_.block_on(rt::timeout(10s, provider.registered->announced.recv()));
  ASSERT_TRUE(announced && *announced);

  ASSERT_TRUE(logs_.wait_for("inventory sync applied dropped=n-1"));
  auto applied = logs_.find("inventory sync applied dropped=n-1");
  EXPECT_EQ(applied->level, log::LogLevel::Info);
  EXPECT_EQ(applied->fields["app"], "inventory");
  EXPECT_EQ(applied->fields["stream"], "log");
  const std::string failed =
      "provider inventory sync failed error=\"host error -5: no such pool\"";
  ASSERT_TRUE(logs_.wait_for(failed));
  EXPECT_EQ(logs_.find(failed)->level, log::LogLevel::Warn);
  EXPECT_EQ(logs_.find(failed)->fields["app"], "inventory");

  // Dropping the registration stops the provider and tells the server.
  provider.registered.reset();
  ASSERT_TRUE(read_until(*ch, [](const auto& f) {
    return f.has_plugin_closed() && f.plugin_closed().app() == "inventory";
  }));
  auto exited = testing::wait_exit(rt_, provider, 10s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->text(), "exit code: 0");

  ch->finish();
  auto ended = rt_.block_on(rt::timeout(10s, channel.join()));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qel::agent
