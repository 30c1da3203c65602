// The value of one sourced parameter of a kind other than the TLS pair: CA bundles, names of
// the node's pool and its peers, and the app's endpoints.
#include <fmt/format.h>

#include <algorithm>

#include "agent/apps/sourced_params.h"
#include "app/params/endpoint_source.h"
#include "proto/agent.pb.h"

namespace qel::agent {
namespace {

using Kind = SourceError::Kind;

std::unexpected<SourceError> source_fail(Kind kind, std::string message) {
  return std::unexpected(SourceError{kind, std::move(message)});
}

// A missing key and an empty text both give nullopt, so callers need only one fallback. The view
// points into `source.params` and holds only while that map lives unchanged.
std::optional<std::string_view> non_empty_param(const app::XSource& source, std::string_view key) {
  auto it = source.params.find(std::string(key));
  if (it == source.params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The scope text is built from the node's own ids, never from an id in the x-source. With project
// id "p7", an absent, empty or "project" scope asks for "proj:p7"; "org" with org id "o2" asks for
// "org:o2". An unknown id is refused before anything is sent, since the prefix alone would name no
// project or org.
boost::asio::awaitable<SourceResult<std::string>> ca_bundle(const SourceContext& ctx,
                                                            const app::XSource& source) {
  auto it = source.params.find("scope");
  const std::string scope = it == source.params.end() ? std::string() : it->second;
  std::string scope_text;
  if (scope.empty() || scope == "project") {
    if (ctx.project_id.empty()) {
      co_return source_fail(Kind::Invalid, "no project scope available for ca.bundle");
    }
    scope_text = "proj:" + ctx.project_id;
  } else if (scope == "org") {
    if (ctx.org_id.empty()) {
      co_return source_fail(Kind::Invalid, "no org scope available for ca.bundle");
    }
    scope_text = "org:" + ctx.org_id;
  } else {
    co_return source_fail(Kind::Invalid,
                          fmt::format("x-source ca.bundle scope {} is not supported", scope));
  }
  v1::GetCaBundleRequest request;
  request.set_scope(scope_text);
  const auto sender = ctx.client.with_node_id(ctx.node_id);
  auto reply = co_await sender.get_ca_bundle(std::move(request));
  if (!reply) {
    co_return source_fail(Kind::Unavailable, fmt::format("GetCaBundle for {}: {}", scope_text,
                                                         describe(reply.error())));
  }
  // A successful reply without entries counts as unavailable, so that it does not end up as an
  // empty parameter value.
  if (reply->chain_pem().empty()) {
    co_return source_fail(Kind::Unavailable,
                          fmt::format("GetCaBundle for {}: empty chain", scope_text));
  }
  const std::vector<std::string> chain(reply->chain_pem().begin(), reply->chain_pem().end());
  co_return join_pem_chain(chain);
}

// Builds DNS names of the form {pool}.{project}.{zone}, or {pool}-{slot}.{project}.{zone} for a
// single member. For pool "db", project "shop" and zone "z", "peers.first" gives "db-1.shop.z",
// and "peers.gossip" and "peers.any" give "db.shop.z". Only "peers.all" reads the member list.
boost::asio::awaitable<SourceResult<std::string>> peers(const SourceContext& ctx,
                                                        const app::XSource& source) {
  const auto scope = x_source_scope(ctx, source);
  const std::string& pool = scope.first;
  const std::string& project = scope.second;
  auto zone = co_await ctx.resolver.internal_zone(ctx.resolver_wait);
  if (!zone) co_return source_fail(Kind::Unavailable, zone.error().message());
  // Slot 1 is put in by rule: the pool is not looked up, so the name comes out whether or not such
  // a member is known yet.
  if (source.kind == "peers.first") co_return fmt::format("{}-1.{}.{}", pool, project, *zone);
  if (source.kind != "peers.all") co_return fmt::format("{}.{}.{}", pool, project, *zone);

  // The kinds answered above may point at another project, because they need only the zone. The
  // member list is looked up by pool name alone, so a foreign project would get the members of a
  // same-named pool here.
  if (project != ctx.project_code) {
    co_return source_fail(Kind::Invalid,
                          fmt::format("peers.all for pool {} in project {}: this node's resolver "
                                      "state covers project {} only",
                                      pool, project, ctx.project_code));
  }
  const auto found = ctx.resolver.pool(pool);
  if (!found) {
    co_return source_fail(
        Kind::Unavailable,
        fmt::format("peers.all for pool {}: no such pool in the pushed resolver state", pool));
  }
  // Without this check the result would be an empty text, which the walks over the parameters
  // treat as no value at all.
  if (found->members.empty()) {
    co_return source_fail(Kind::Unavailable,
                          fmt::format("peers.all for pool {}: pool has no members yet", pool));
  }
  std::string names;
  // One name per line in the order of the member list, with no final LF: slots 1 and 3 of "db"
  // give "db-1.shop.z", LF, "db-3.shop.z".
  for (const auto& member : found->members) {
    if (!names.empty()) names += '\n';
    names += fmt::format("{}-{}.{}.{}", pool, member.slot, project, *zone);
  }
  co_return names;
}

// Gathers the facts about this app's endpoints from one resolver snapshot and leaves the choice of
// endpoint and the form of the value to app::resolve_endpoint_source. The pool is the node's own:
// "pool" and "project" params in the x-source are not read for these kinds.
boost::asio::awaitable<SourceResult<std::string>> endpoint(const SourceContext& ctx,
                                                           const std::string& name,
                                                           app::EndpointSourceKind kind,
                                                           const app::XSource& source) {
  const auto kind_name = app::endpoint_source_kind_name(kind);
  const auto snapshot = co_await ctx.resolver.wait_current(ctx.resolver_wait);
  if (!snapshot) {
    co_return source_fail(Kind::Unavailable,
                          fmt::format("x-source param {} ({}): no resolver state pushed to this "
                                      "node yet",
                                      name, kind_name));
  }
  // The node's pool from this very snapshot: a second lookup could see a newer state.
  const SnapshotPool* pool = nullptr;
  // A pool matches when its service names include the node's pool name, and the first match wins.
  // `pool` then points into the snapshot, which has to stay in this frame until the facts are
  // copied out.
  for (const auto& candidate : snapshot->pools) {
    const auto& names = candidate.service_names;
    if (std::find(names.begin(), names.end(), ctx.pool) != names.end()) {
      pool = &candidate;
      break;
    }
  }
  if (!pool) {
    co_return source_fail(Kind::Unavailable,
                          fmt::format("x-source param {} ({}): pool {} is not in the pushed "
                                      "resolver state yet",
                                      name, kind_name, ctx.pool));
  }
  std::vector<app::EndpointFact> facts;
  for (const auto& e : pool->endpoints) {
    // This stands before the service filter, so an endpoint without a declared protocol refuses
    // the parameter even when it belongs to another service of the pool. Moving it below the
    // filter would change which configurations are accepted.
    if (e.declared_protocol.empty()) {
      co_return source_fail(Kind::Invalid, app::x_source_error(name, kind, "pool " + ctx.pool));
    }
    if (e.service_name != ctx.app_name) continue;
    // The store keeps the endpoint's app as a plain text: empty stands for absent.
    facts.push_back({.name = e.name,
                     .declared_protocol = e.declared_protocol,
                     .expose = e.expose,
                     .app = e.app.empty() ? std::nullopt : std::optional<std::string>(e.app),
                     .port = e.port});
  }
  const app::EndpointZones zones{.org_code = snapshot->org_code,
                                 .suffix = snapshot->suffix,
                                 .public_base_domain = snapshot->public_base_domain,
                                 .project_code = ctx.project_code,
                                 .pool = ctx.pool};
  // `facts` may be empty, when the pool has no endpoint for this app; that case is left to the
  // callee. An empty "endpoint" param is passed on as not given. A failure is Invalid, unlike the
  // missing state or pool above, which a later push can supply.
  auto value = app::resolve_endpoint_source(name, kind, facts, ctx.app_name,
                                            non_empty_param(source, "endpoint"), zones);
  if (!value) co_return source_fail(Kind::Invalid, value.error().message());
  co_return std::move(*value);
}

}  // namespace

// Each half falls back by itself: with only "project" set to "shop2", the result is the node's own
// pool paired with "shop2".
std::pair<std::string, std::string> x_source_scope(const SourceContext& ctx,
                                                   const app::XSource& source) {
  const auto pool = non_empty_param(source, "pool");
  const auto project = non_empty_param(source, "project");
  return {pool ? std::string(*pool) : ctx.pool,
          project ? std::string(*project) : ctx.project_code};
}

// Slot 0 is refused instead of printed, so "0" never reaches a configuration; slot 3 gives "3".
SourceResult<std::string> pool_slot_param(const SourceContext& ctx) {
  if (ctx.pool_slot == 0) {
    return source_fail(Kind::Invalid, "pool.slot is unavailable: node holds no runtime slot");
  }
  return std::to_string(ctx.pool_slot);
}

SourceResult<std::string> pool_name_param(const SourceContext& ctx) {
  if (ctx.pool.empty()) {
    return source_fail(Kind::Invalid,
                       "pool.name is unavailable: node summary carried no pool name");
  }
  return ctx.pool;
}

// Dispatches on the kind. `name` and `source` are taken by value so that this frame owns them:
// `kind` and the references given to the inner coroutines stay valid across every suspension.
// `ctx` is only borrowed and must outlive the awaited call.
boost::asio::awaitable<SourceResult<std::string>> resolve_sourced_param(const SourceContext& ctx,
                                                                        std::string name,
                                                                        app::XSource source) {
  const std::string& kind = source.kind;
  if (kind == "pool.slot") co_return pool_slot_param(ctx);
  if (kind == "pool.name") co_return pool_name_param(ctx);
  // The three endpoint kinds differ only in this enum value and share one path; it stays empty for
  // other kinds, which go on to the checks below.
  std::optional<app::EndpointSourceKind> endpoint_kind;
  if (kind == "endpoint.name") endpoint_kind = app::EndpointSourceKind::Name;
  if (kind == "endpoint.port") endpoint_kind = app::EndpointSourceKind::Port;
  if (kind == "endpoint.url") endpoint_kind = app::EndpointSourceKind::Url;
  if (endpoint_kind) {
    auto value = co_await endpoint(ctx, name, *endpoint_kind, source);
    co_return value;
  }
  if (kind == "ca.bundle") {
    auto value = co_await ca_bundle(ctx, source);
    co_return value;
  }
  if (kind == "peers.gossip" || kind == "peers.any" || kind == "peers.first" ||
      kind == "peers.all") {
    auto value = co_await peers(ctx, source);
    co_return value;
  }
  // "tls.cert" and "tls.key" would end here too. resolve_sourced_params keeps them away, because a
  // certificate and its key come from one signing call and fill two parameters.
  co_return source_fail(
      Kind::Invalid,
      fmt::format("x-source kind {} for param {} is not supported on agent-hosted nodes", kind,
                  name));
}

}  // namespace qel::agent
