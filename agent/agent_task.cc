#include "agent/agent_task.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/apps/app_supervisor.h"
#include "agent/apps/endpoint_store.h"
#include "agent/apps/running_groups.h"
#include "agent/channel/channel.h"
#include "agent/enroll/enroll.h"
#include "agent/node/data_dir_lock.h"
#include "agent/node/state.h"
#include "agent/os_dns/os_dns.h"
#include "agent/plugins/plugin_hub.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "agent/pool_loopback/realizer.h"
#include "agent/resolver/dns_listener.h"
#include "agent/resolver/org_name_rpc.h"
#include "agent/resolver/org_names.h"
#include "agent/resolver/resolver.h"
#include "agent/resolver/resolver_store.h"
#include "agent/server/client.h"
#include "agent/server/proof.h"
#include "agent/server/transport/select.h"
#include "agent/session/channel_supervisor.h"
#include "agent/session/session_loop.h"
#include "agent/startup.h"
#include "http/http_client.h"
#include "log/log.h"
#include "rt/blocking.h"
#include "rt/env.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/url_scheme.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kTarget = "qel_agent::runtime";
// For a group an earlier run left, between SIGTERM and SIGKILL: an app's stop grace.
constexpr auto kLeftGroupGrace = std::chrono::seconds(5);

AgentResult invalid_url(const std::string& url, std::string error) {
  return std::unexpected(AgentError(AgentError::InvalidServerUrl{url, std::move(error)}));
}

// The session loop's neighbours: enrollment over `http`, the channel supervisor of each
// session, and the baking node's power-off.
SessionHooks production_hooks(std::shared_ptr<http::HttpClient> http,
                              std::optional<std::chrono::seconds> enroll_time_limit) {
  return {
      .enroll = [http, enroll_time_limit](
                    SessionContext& ctx,
                    std::optional<std::string> previous_id) -> asio::awaitable<EnrollResult> {
        EnrollContext context{
            .server_url = ctx.server_url,
            .token = ctx.token,
            .public_key = ctx.node.client.signer()->key().public_key(),
            .http = http.get(),
            .data_dir = ctx.node.data_dir,
            .log_buffer = ctx.log_buffer,
            .cancel = ctx.node.shutdown,
        };
        if (enroll_time_limit) context.time_limit = *enroll_time_limit;
        co_return co_await enroll(context, ctx.backoff, std::move(previous_id));
      },
      .start_channel_supervisor =
          [](SessionContext& ctx, std::string node_id, std::shared_ptr<rt::Notify> wake) {
            ChannelInputs inputs{
                .client = ctx.node.client.with_node_id(std::move(node_id)),
                .log_buffer = ctx.log_buffer,
                .node = ctx.node,
                .heartbeat_wake = std::move(wake),
            };
            return rt::spawn(ctx.executor, run_channel_supervisor(std::move(inputs)));
          },
      .power_off = power_off_on_blocking_pool,
  };
}

asio::awaitable<AgentResult> run_agent_sessions(
    SessionContext context, std::shared_ptr<http::HttpClient> http,
    std::optional<std::chrono::seconds> enroll_time_limit) {
  co_return co_await run_sessions(std::move(context),
                                  production_hooks(std::move(http), enroll_time_limit));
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
  const auto url = rt::split_url_scheme(server_url);
  if (url && url->scheme == "ws") return "http://" + std::string(url->rest);
  if (url && url->scheme == "wss") return "https://" + std::string(url->rest);
  return std::string(server_url);
}

asio::awaitable<AgentResult> run_agent(AgentCli cli, std::shared_ptr<LogBuffer> log_buffer,
                                       rt::CancellationToken cancel, SessionLoop run_sessions) {
  auto dir = resolve_data_dir(cli, rt::get_env);
  auto server = trim_server_url(cli.server);
  // Emitted before the directory exists, so that a failure to create it follows it.
  QEL_INFO(kTarget, "starting agent", {"data_dir", dir.string()}, {"server", redact_url(server)});
  // The blocking steps are named (g++ 12 coroutine rule 2, ARCHITECTURE.md).
  auto create_dir = [dir] { return ensure_data_dir(dir); };
  auto ensured = co_await rt::spawn_blocking(std::move(create_dir));
  if (!ensured) co_return std::unexpected(AgentError(ensured.error()));
  // Held until this task ends, taken before anything in the directory is read or written: a
  // second agent on it would stop this one's apps as an earlier run's and fight over its files.
  auto take_lock = [dir = *ensured] { return lock_data_dir(dir); };
  auto lock = co_await rt::spawn_blocking(std::move(take_lock));
  if (!lock) co_return std::unexpected(AgentError(lock.error()));
  auto load_key = [dir] { return load_or_create_seed_key(dir); };
  auto key = co_await rt::spawn_blocking(std::move(load_key));
  if (!key) co_return std::unexpected(AgentError(key.error()));
  // What an earlier run left running (it crashed, or was killed) goes before anything starts,
  // or an app would run twice and an install run beside its own rerun. The agent's own stop
  // cuts that short: what is left of it is killed, its record kept for the next run.
  const auto groups = *ensured / kGroupRecordFileName;
  auto take_over = [groups, cancel] { return stop_left_groups(groups, kLeftGroupGrace, cancel); };
  if (!co_await rt::spawn_blocking(std::move(take_over))) co_return AgentResult{};
  // The record's first write waits for the disk, which the stop does not: nothing has started
  // yet that the record would have to name.
  auto open_record = [groups] { running_groups().open(groups); };
  using rt::operator||;
  auto opened = co_await (rt::spawn_blocking(std::move(open_record)) || cancel.cancelled());
  if (opened.index() == 1) co_return AgentResult{};
  RuntimeParams params{
      .server_url = std::move(server),
      .data_dir = std::move(*ensured),
      .token = std::move(cli.token),
      .dns_bind = cli.dns_bind,
      .log_buffer = std::move(log_buffer),
      .cancel = std::move(cancel),
      .signing_key = std::move(*key),
      .enroll_time_limit = cli.enroll_time_limit,
      .run_sessions = std::move(run_sessions),
      // Neither node-network service runs in this build, whatever --no-os-dns and
      // --no-pool-loopback say.
      .os_dns = false,
      .pool_loopback = false,
  };
  co_return co_await run_runtime(std::move(params));
}

asio::awaitable<AgentResult> run_runtime(RuntimeParams p) {
  rt::Backoff backoff = rt::runtime_backoff();
  auto target = parse_server_url(p.server_url);
  if (!target) co_return invalid_url(p.server_url, target.error().message());

  auto selection = co_await select_transport(*target, backoff, p.cancel);
  if (!selection) co_return AgentResult{};
  auto channel = build_channel(*target, selection->transport);
  if (!channel) co_return invalid_url(p.server_url, channel.error().message());

  // Not the agent task's strand: the DNS listener's sockets and tasks must not be serialised
  // with this task.
  auto ex = rt::io_executor(co_await asio::this_coro::executor);
  // The node's services, built once: every scope below holds this record.
  NodeServices node;
  node.client = AgentServiceClient(*channel, ProofSigner(std::move(p.signing_key)), std::string());
  node.data_dir = p.data_dir;
  node.plugin_hub = PluginHub::create(ex);
  // A watch that outlives the session loop, or the realizer would take its end for the
  // publisher's and give the addresses back before the node's DNS is undone.
  node.pool_addresses = PoolAddressWatch::channel();
  node.endpoint_store = EndpointStore::create();
  node.certificates_issued = std::make_shared<rt::Notify>();
  node.shutdown = p.cancel;
  node.pool_loopback = p.pool_loopback;

  auto org_names = std::make_shared<OrgNames>(org_name_resolver(node.client, p.data_dir));
  Upstreams upstreams;
  std::optional<asio::ip::udp::endpoint> listening;
  if (p.dns_bind) {
    // The listener runs until the root token fires, also after this task has returned.
    listening = start_internal_resolver(ex, *p.dns_bind, node.resolver_store, std::move(org_names),
                                        upstreams, p.cancel.child());
  }
  // Node-network services run on tokens of their own: the root token's shutdown reaches them
  // only through the stops after the session loop.
  std::optional<os_dns::OsDnsHandle> os_dns_service;
  if (listening && p.os_dns) {
    os_dns_service = os_dns::OsDns::start(
        ex, p.data_dir, rt::SocketAddress{listening->address(), listening->port()}, upstreams,
        node.resolver_store.subscribe(), std::move(p.os_dns_options));
  }
  std::optional<pool_loopback::PoolLoopbackHandle> pool_realizer;
  if (p.pool_loopback) {
    pool_realizer = pool_loopback::PoolLoopback::start(
        ex, p.data_dir, node.pool_addresses->subscribe(), std::move(p.pool_runner));
  }

  std::shared_ptr<http::HttpClient> http = http::make_http_client();
  SessionContext context;
  context.executor = ex;
  context.server_url = http_base_url(p.server_url);
  context.token = std::move(p.token);
  context.backoff = backoff;
  context.node = node;
  context.log_buffer = std::move(p.log_buffer);
  context.converge_apps = make_app_supervisor;
  // The loops stopped by the session loop still stop their apps; the process waits for them
  // (within the run mode's grace), so no app outlives the agent unsupervised.
  std::shared_ptr<StoppedConvergeLoops> stopped_loops = context.stopped_loops;
  AgentResult result;
  if (p.run_sessions) {
    result = co_await p.run_sessions(std::move(context));
  } else {
    result = co_await run_agent_sessions(std::move(context), std::move(http),
                                         p.enroll_time_limit);
  }
  co_await stopped_loops->join_all();
  // The apps are down: the node's DNS and then its pool addresses are given back.
  if (os_dns_service) co_await os_dns_service->stop();
  if (pool_realizer) co_await pool_realizer->stop();
  co_return result;
}

}  // namespace qel::agent
