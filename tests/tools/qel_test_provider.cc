// A provider app for tests, built on the provider library alone. Its inventory is given on
// the command line as NODE_ID=POOL_ID pairs; it reports it with "provider.sync" once at
// start (its first line), every sync period, and whenever the host sends the request
// "test.sync_now"; it logs each applied sync ("inventory sync applied", field `dropped`),
// sends its log events to the host as "log" notifications, and exits 0 when the host sends
// "provider.stop" or its input ends.
//
//   qel-test-provider [--sync-period-ms N] n-1=p-1 n-2=p-1
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/dispatch.h"
#include "log/filter.h"
#include "log/log.h"
#include "prov/log_bridge.h"
#include "prov/plugin_session.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace qel;

constexpr std::string_view kTarget = "qel_test_provider";

class TestProvider : public prov::ProviderHandler {
 public:
  explicit TestProvider(std::vector<prov::SyncVm> vms) : vms_(std::move(vms)) {}

  boost::asio::awaitable<std::optional<prov::SyncParams>> inventory() override {
    co_return prov::SyncParams{.vms = vms_};
  }

  boost::asio::awaitable<void> started(std::shared_ptr<prov::PluginSession> session) override {
    session_ = session;
    co_return;
  }

  boost::asio::awaitable<std::expected<nlohmann::json, prov::RpcError>> handle_request(
      std::string method, std::optional<nlohmann::json> params) override {
    if (method != "test.sync_now") {
      co_return co_await ProviderHandler::handle_request(std::move(method), std::move(params));
    }
    auto session = session_.lock();
    if (!session) co_return std::unexpected(prov::RpcError{-32000, "session gone"});
    auto posted = session->post_command({.kind = prov::SessionCommand::Kind::sync_now});
    if (!posted) co_return std::unexpected(prov::RpcError{-32000, posted.error().display()});
    co_return nlohmann::json(true);
  }

  boost::asio::awaitable<void> apply_sync(prov::SyncResult result) override {
    std::string dropped;
    for (const auto& name : result.drop) {
      if (!dropped.empty()) dropped += ',';
      dropped += name;
    }
    QEL_INFO(kTarget, "inventory sync applied", {"dropped", dropped});
    co_return;
  }

 private:
  std::vector<prov::SyncVm> vms_;
  std::weak_ptr<prov::PluginSession> session_;
};

boost::asio::awaitable<void> serve(std::shared_ptr<prov::PluginSession> session,
                                   std::shared_ptr<TestProvider> provider,
                                   rt::QueueReceiver<prov::LogParams> records) {
  auto executor = session->executor();
  rt::AbortOnDrop<void> writer(
      rt::spawn(executor, prov::write_log_notifications(std::move(records), session)));
  co_await session->run(std::move(provider));
}

int usage() {
  std::fputs("usage: qel-test-provider [--sync-period-ms N] [NODE_ID=POOL_ID ...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  prov::SessionOptions options;
  std::vector<prov::SyncVm> vms;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sync-period-ms" && i + 1 < argc) {
      options.sync_period = std::chrono::milliseconds(std::atoll(argv[++i]));
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) return usage();
    vms.push_back({std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))});
  }

  auto bridge = prov::LogBridge::create(256);
  auto dispatch = std::make_shared<log::Dispatch>();
  dispatch->add_layer(*log::parse_filter("info"), bridge.layer);
  if (!log::set_global_default(dispatch)) return 1;

  rt::Runtime runtime(2);
  auto session = prov::PluginSession::over_stdio(runtime.executor(), options);
  if (!session) {
    std::fprintf(stderr, "qel-test-provider: %s\n", session.error().c_str());
    return 1;
  }
  runtime.block_on(serve(*session, std::make_shared<TestProvider>(std::move(vms)),
                         std::move(bridge.records)));
  return 0;
}
