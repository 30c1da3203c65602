#include "agent/agent_task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/client.h"
#include "agent/endpoint_store.h"
#include "agent/http_client.h"
#include "agent/org_names.h"
#include "agent/plugin_hub.h"
#include "agent/pool_addresses.h"
#include "agent/proof.h"
#include "agent/resolver.h"
#include "agent/resolver_store.h"
#include "agent/channel.h"
#include "agent/enroll/enroll.h"
#include "agent/org_name_rpc.h"
#include "agent/runtime/channel_supervisor.h"
#include "agent/runtime/session_loop.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "agent/transport/select.h"
#include "log/log.h"
#include "rt/blocking.h"
#include "rt/env.h"
#include "rt/notify.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kTarget = "qel_agent::runtime";

AgentResult invalid_url(const std::string& url, std::string error) {
  return std::unexpected(AgentError(AgentError::InvalidServerUrl{url, std::move(error)}));
}

// The session loop's neighbours: enrollment over `http`, the channel supervisor of each
// session, and the baking node's power-off.
SessionHooks production_hooks(std::shared_ptr<HttpClient> http) {
  return {
      .enroll = [http](SessionContext& ctx,
                       std::optional<std::string> previous_id) -> asio::awaitable<EnrollResult> {
        EnrollContext context{
            .server_url = ctx.server_url,
            .token = ctx.token,
            .public_key = ctx.client.signer()->key().public_key(),
            .http = http.get(),
            .data_dir = ctx.data_dir,
            .log_buffer = ctx.log_buffer,
            .cancel = ctx.cancel,
        };
        co_return co_await enroll(context, ctx.backoff, std::move(previous_id));
      },
      .start_channel_supervisor =
          [](SessionContext& ctx, std::string node_id, std::shared_ptr<rt::Notify> wake) {
            ChannelInputs inputs{
                .client = ctx.client.with_node_id(std::move(node_id)),
                .log_buffer = ctx.log_buffer,
                .owners = {.plugin_hub = ctx.plugin_hub,
                           .resolver_store = ctx.resolver_store,
                           .pool_addresses = ctx.pool_addresses,
                           .endpoint_store = ctx.endpoint_store,
                           .certificates_issued = ctx.certificates_issued,
                           .terminal_shell = {}},
                .heartbeat_wake = std::move(wake),
            };
            return rt::spawn(ctx.executor, run_channel_supervisor(std::move(inputs)));
          },
      .power_off = power_off_on_blocking_pool,
  };
}

asio::awaitable<AgentResult> run_agent_sessions(SessionContext context,
                                                std::shared_ptr<HttpClient> http) {
  co_return co_await run_sessions(std::move(context), production_hooks(std::move(http)));
}

// The runtime's own executor under the agent task's strand: the DNS listener's tasks must not
// be serialised with the agent task.
asio::any_io_executor runtime_executor(asio::any_io_executor ex) {
  for (;;) {
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = strand->get_inner_executor();
    } else if (auto* io_strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return io_strand->get_inner_executor();
    } else {
      return ex;
    }
  }
}

std::optional<asio::ip::udp::endpoint> start_internal_resolver(
    const asio::any_io_executor& ex, const rt::SocketAddress& bind, const ResolverStore& store,
    std::shared_ptr<OrgNames> org_names, const Upstreams& upstreams, rt::CancellationToken token) {
  auto resolver = std::make_shared<Resolver>(store, upstreams, std::move(org_names));
  return start_dns_listener(ex, asio::ip::udp::endpoint(bind.address, bind.port),
                            std::move(resolver), std::move(token));
}

}  // namespace

std::string trim_server_url(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

std::string http_base_url(std::string_view server_url) {
  if (server_url.starts_with("ws://")) return "http://" + std::string(server_url.substr(5));
  if (server_url.starts_with("wss://")) return "https://" + std::string(server_url.substr(6));
  return std::string(server_url);
}

asio::awaitable<AgentResult> run_agent(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer,
                                       rt::CancellationToken cancel, SessionLoop run_sessions) {
  auto dir = resolve_data_dir(cli, rt::get_env);
  auto server = trim_server_url(cli.server);
  // Emitted before the directory exists, so that a failure to create it follows it.
  QEL_INFO(kTarget, "starting agent", {"data_dir", dir.string()}, {"server", redact_url(server)});
  // The blocking steps are named, not temporaries inside the co_await: g++ 12 destroys such
  // temporaries twice.
  auto create_dir = [dir] { return ensure_data_dir(dir); };
  auto ensured = co_await rt::spawn_blocking(std::move(create_dir));
  if (!ensured) co_return std::unexpected(AgentError(ensured.error()));
  auto load_key = [dir] { return load_or_create_seed_key(dir); };
  auto key = co_await rt::spawn_blocking(std::move(load_key));
  if (!key) co_return std::unexpected(AgentError(key.error()));
  RuntimeParams params{
      .server_url = std::move(server),
      .data_dir = std::move(*ensured),
      .token = std::move(cli.token),
      .dns_bind = cli.dns_bind,
      .log_buffer = std::move(log_buffer),
      .cancel = std::move(cancel),
      .signing_key = std::move(*key),
      .run_sessions = std::move(run_sessions),
  };
  co_return co_await run_runtime(std::move(params));
}

asio::awaitable<AgentResult> run_runtime(RuntimeParams p) {
  Backoff backoff = runtime_backoff();
  auto target = parse_server_url(p.server_url);
  if (!target) co_return invalid_url(p.server_url, target.error().message());

  auto selection = co_await select_transport(*target, backoff, p.cancel);
  if (!selection) co_return AgentResult{};
  auto channel = build_channel(*target, selection->transport);
  if (!channel) co_return invalid_url(p.server_url, channel.error().message());

  auto ex = runtime_executor(co_await asio::this_coro::executor);
  ResolverStore resolver_store;  // a handle: copies share the one store
  auto pool_addresses = PoolAddressWatch::channel();
  auto endpoint_store = EndpointStore::create();
  ProofSigner signer(std::move(p.signing_key));
  AgentServiceClient client(*channel, signer, std::string());
  auto org_names = std::make_shared<OrgNames>(org_name_resolver(client, p.data_dir));
  Upstreams upstreams;
  if (p.dns_bind) {
    // The listener runs until the root token fires, also after this task has returned.
    start_internal_resolver(ex, *p.dns_bind, resolver_store, std::move(org_names), upstreams,
                            p.cancel.child());
  }
  // On this platform the OS DNS supervisor and the pool-address realizer are never started,
  // so nothing is stopped after the session loop.

  std::shared_ptr<HttpClient> http = make_http_client();
  SessionContext context{
      .executor = ex,
      .server_url = http_base_url(p.server_url),
      .token = std::move(p.token),
      .backoff = backoff,
      .client = std::move(client),
      .data_dir = p.data_dir,
      .converge_dir = p.data_dir,
      .log_buffer = std::move(p.log_buffer),
      .plugin_hub = PluginHub::create(ex),
      .resolver_store = std::move(resolver_store),
      .pool_addresses = std::move(pool_addresses),
      .endpoint_store = std::move(endpoint_store),
      .cancel = p.cancel,
  };
  if (p.run_sessions) co_return co_await p.run_sessions(std::move(context));
  co_return co_await run_agent_sessions(std::move(context), std::move(http));
}

}  // namespace qel::agent
