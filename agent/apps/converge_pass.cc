#include "agent/apps/converge_pass.h"

#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agent/apps/app_dir.h"
#include "agent/apps/secrets.h"
#include "agent/apps/sourced_params.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "app/params/param_map.h"
#include "app/pull/blob_cache.h"
#include "app/pull/manifest_document.h"
#include "app/pull/payload.h"
#include "app/pull/pull.h"
#include "app/registry/registry_client.h"
#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/blocking.h"
#include "rt/time.h"
#include "rt/url_scheme.h"

namespace qel::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "qel_agent::apps::converge";

// One pass as its phases share it; lives in converge_pass's frame.
struct PassRun {
  PassRun(const PassInputs& inputs, NodeSummary node_summary, AppSteps& app_steps,
          rt::CancellationToken stop_token)
      : in(inputs),
        steps(app_steps),
        summary(std::make_shared<const NodeSummary>(std::move(node_summary))),
        stop(std::move(stop_token)),
        client(inputs.node.client.with_node_id(summary->node_id).stopped_by(stop)),
        reports(client, summary->node_id, summary->version) {
    context.summary = summary;
    context.reports = reports;
    context.stop = stop;
  }

  bool stopped() const { return stop.is_cancelled(); }

  const PassInputs& in;
  AppSteps& steps;
  std::shared_ptr<const NodeSummary> summary;
  rt::CancellationToken stop;                // ends the pass at once
  AgentServiceClient client;                 // with the node id; its calls end at the stop
  AppReporter reports;                       // the summary's, through `client`
  std::vector<PassApp> apps;                 // from the resolve phase on, in assignment order
  PassContext context;                       // what the install and start phases hand to the steps
  std::vector<std::string> started;          // the names of the apps that run
  std::optional<app::RenewalDelay> renewal;  // the soonest leaf renewal of those apps
};

// A phase's end of the pass: set when the pass ends with it, none when the next phase runs.
using PhaseEnd = std::optional<PassOutcome>;
using Phase = asio::awaitable<PhaseEnd> (*)(PassRun&);

// The end of a pass that was stopped: nothing is reported; the loop stops what it started.
PhaseEnd stopped_pass(const PassRun& pass) {
  QEL_INFO(kTarget, "converge pass stopped", {"version", pass.summary->version});
  return PassOutcome::stopped();
}

// Reports the app's failure: the pass ends blocked. A failure that the stop caused is none.
asio::awaitable<PhaseEnd> fail_app(const PassRun& pass, std::string app, FailureReason reason,
                                   std::string detail) {
  if (pass.stopped()) co_return stopped_pass(pass);
  co_await pass.reports.failed(std::move(app), reason, std::move(detail));
  co_return PassOutcome::blocked();
}

// The summary's assignments: a malformed entry fails the pass before anything else is looked
// at; none at all end it done, without a call.
asio::awaitable<PhaseEnd> check_assignments(PassRun& pass) {
  if (!pass.summary->malformed.empty()) {
    const MalformedAssignment& first = pass.summary->malformed.front();
    QEL_WARN(kTarget, "malformed app assignment; failing converge pass", {"label", first.label},
             {"error", first.error});
    co_return co_await fail_app(pass, first.label, FailureReason::ConfigInvalid,
                                fmt::format("malformed app assignment: {}", first.error));
  }
  if (pass.summary->assignments.empty()) co_return PassOutcome::done({});
  co_return std::nullopt;
}

// The reference the server resolves: the bare name for the "default" version.
std::string artifact_reference(const AppAssignment& assignment, const std::string& version) {
  if (version == "default") return assignment.name;
  return fmt::format("{}:{}", assignment.name, version);
}

// The artifact's repository and digest, or the detail of the failure.
asio::awaitable<Expected<v1::ResolveArtifactResponse, std::string>> resolve_reference(
    const AgentServiceClient& client, std::string reference) {
  v1::ResolveArtifactRequest request;
  request.set_reference(std::move(reference));
  request.set_artifact_type(std::string(app::kAppArtifactType));
  auto reply = co_await client.resolve_artifact(std::move(request));
  if (!reply) co_return std::unexpected(describe(reply.error()));
  // A digest the pull could not verify against is refused before anything uses it.
  if (auto checked = app::check_resolved_digest(reply->digest()); !checked) {
    co_return std::unexpected(checked.error().message());
  }
  co_return std::move(*reply);
}

// Resolve: every app gets its unique name, its artifact's repository and digest, and its
// directory.
asio::awaitable<PhaseEnd> resolve_apps(PassRun& pass) {
  const std::vector<AppAssignment>& assignments = pass.summary->assignments;
  const std::vector<std::string> names = dedupe_app_names(assignments);
  pass.apps.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    PassApp app;
    app.assignment = assignments[i];
    app.name = names[i];
    app.version = version_text(app.assignment);
    auto resolved =
        co_await resolve_reference(pass.client, artifact_reference(app.assignment, app.version));
    if (!resolved) {
      if (pass.stopped()) co_return stopped_pass(pass);
      QEL_WARN(kTarget, "resolve failed", {"app", app.assignment.name},
               {"error", resolved.error()});
      co_return co_await fail_app(pass, app.name, FailureReason::PrepareFailed,
                                  fmt::format("resolve: {}", resolved.error()));
    }
    app.repository = resolved->repository();
    app.digest = resolved->digest();
    app.app_dir = app_dir_for(pass.in.node.data_dir, app.name, app.version);
    pass.apps.push_back(std::move(app));
  }
  co_return std::nullopt;
}

// Whether the directory holds the artifact already: its install marker names the digest and
// the configuration is there, neither through a link. Blocks.
bool artifact_in_place(const rt::AnchoredDir& app_dir, const std::string& digest) {
  auto marker = read_install_marker(app_dir);
  return marker && marker->digest == digest && has_app_config(app_dir);
}

// Pulls the app into its directory unless the artifact is in place there; the detail of the
// failure.
asio::awaitable<std::optional<std::string>> pull_app(const PassRun& pass, const PassApp& app) {
  auto in_place = [dir = app.app_dir, digest = app.digest] {
    return artifact_in_place(dir, digest);
  };
  if (co_await rt::spawn_blocking(std::move(in_place))) co_return std::nullopt;
  auto create = [dir = app.app_dir] { return create_app_dir(dir); };
  if (auto failed = co_await rt::spawn_blocking(std::move(create))) {
    co_return fmt::format("pull: create dir: {}", *failed);
  }

  v1::RegistryLoginRequest login_request;
  login_request.set_repository(app.repository);
  auto login = co_await pass.client.registry_login(std::move(login_request));
  if (!login) co_return fmt::format("pull: login: {}", describe(login.error()));

  const RegistryHost host = registry_host(pass.summary->server_url);
  app::RegistryOptions options;
  options.env = pass.in.env;
  auto registry = app::RegistryClient::with_token(host.host, login->token(), host.plain_http,
                                                   std::move(options));
  if (!registry) co_return fmt::format("pull: registry client: {}", registry.error().message());
  // The stop ends the transfer under way (the winner of `||` cancels the pull).
  using rt::operator||;
  auto pull = app::pull_artifact(*registry, app.repository, app.digest, std::nullopt, app.app_dir,
                                 true);
  auto pulled = co_await (std::move(pull) || pass.stop.cancelled());
  if (pulled.index() == 1) co_return "pull: stopped";
  if (auto& result = std::get<0>(pulled); !result) {
    co_return fmt::format("pull: {}", result.error().message());
  }
  // Pulled, not installed: the install phase runs for this artifact.
  auto mark = [marker = InstallMarker{app.digest, false}, dir = app.app_dir] {
    write_install_marker(marker, dir);
  };
  co_await rt::spawn_blocking(std::move(mark));
  QEL_DEBUG(kTarget, "pulled", {"app", app.assignment.name}, {"digest", app.digest});
  co_return std::nullopt;
}

// Pull: every app whose artifact is not in place.
asio::awaitable<PhaseEnd> pull_apps(PassRun& pass) {
  for (const PassApp& app : pass.apps) {
    if (auto failure = co_await pull_app(pass, app)) {
      co_return co_await fail_app(pass, app.name, FailureReason::InstallFailed,
                                  std::move(*failure));
    }
  }
  co_return std::nullopt;
}

// Reads the app's configuration into it, on the blocking pool; the failure when the file
// cannot be read ("prepare-failed") or decoded ("config-invalid").
asio::awaitable<std::optional<AppFailure>> read_config(PassApp& app) {
  auto read = [dir = app.app_dir] { return read_app_config(dir); };
  auto config = co_await rt::spawn_blocking(std::move(read));
  if (config) {
    app.config = std::move(*config);
    co_return std::nullopt;
  }
  const FailureReason reason = config.error().kind == AppConfigError::Kind::Parse
                                   ? FailureReason::ConfigInvalid
                                   : FailureReason::PrepareFailed;
  co_return AppFailure{reason, std::move(config.error().message)};
}

// Fills in what the app's configuration sources among its parameters, a provider's node ids
// first; none when the pass's stop came first (a resolver-backed kind may wait for a first
// pushed state).
asio::awaitable<std::optional<SourceResult<std::optional<app::RenewalDelay>>>> source_parameters(
    const PassRun& pass, PassApp& app) {
  const NodeSummary& summary = *pass.summary;
  if (app.assignment.provider) {
    app.assignment.params["node_id"] = summary.node_id;
    app.assignment.params["pool_id"] = summary.pool_id;
  }
  SourceContext ctx{.client = pass.client,
                    .node_id = summary.node_id,
                    .org_id = summary.org_id,
                    .project_id = summary.project_id,
                    .project_code = summary.project_code,
                    .pool = summary.pool,
                    .app_name = app.assignment.name,
                    .resolver = pass.in.node.resolver_store,
                    .pool_slot = summary.pool_slot,
                    .resolver_wait = pass.in.resolver_wait};
  using rt::operator||;
  auto resolve = resolve_sourced_params(ctx, app.assignment.params, app.config.params);
  auto raced = co_await (std::move(resolve) || pass.stop.cancelled());
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// An app's parameters failed: logged, then reported.
asio::awaitable<PhaseEnd> fail_parameters(const PassRun& pass, const PassApp& app,
                                          FailureReason reason, std::string detail) {
  if (pass.stopped()) co_return stopped_pass(pass);
  QEL_WARN(kTarget, "sourced params failed", {"app", app.assignment.name}, {"reason", detail},
           {"cause", std::string(failure_reason_name(reason))});
  co_return co_await fail_app(pass, app.name, reason, std::move(detail));
}

// Parameters: each app's configuration is read, once for the whole pass, the parameters it
// sources are resolved into its assignment and the delivery records of them all are built. A
// certificate the server cannot sign yet blocks the pass (waiting for its service) without a
// report.
asio::awaitable<PhaseEnd> resolve_parameters(PassRun& pass) {
  for (PassApp& app : pass.apps) {
    if (auto failure = co_await read_config(app)) {
      co_return co_await fail_parameters(pass, app, failure->reason, std::move(failure->detail));
    }
    auto sourced = co_await source_parameters(pass, app);
    if (!sourced) co_return stopped_pass(pass);
    if (!*sourced) {
      SourceError& error = sourced->error();
      if (error.kind == SourceError::Kind::Waiting) co_return PassOutcome::blocked(error.message);
      const FailureReason reason = error.kind == SourceError::Kind::Invalid
                                       ? FailureReason::ConfigInvalid
                                       : FailureReason::PrepareFailed;
      co_return co_await fail_parameters(pass, app, reason, std::move(error.message));
    }
    app.renewal = **sourced;
    app.params = app::build_param_map(app.assignment.params, app.config.params);
  }
  co_return std::nullopt;
}

// Install: every app through the app supervisor, with the pass's secret resolver. A reboot it
// recorded ends the pass done, with no apps; a failure, or a reboot the node would not make,
// is reported for the app.
asio::awaitable<PhaseEnd> install_apps(PassRun& pass) {
  pass.context.secrets = std::make_shared<ServerSecretResolver>(pass.client, pass.summary->node_id);
  for (const PassApp& app : pass.apps) {
    if (pass.stopped()) co_return stopped_pass(pass);
    InstallOutcome installed = co_await pass.steps.install(app, pass.context);
    AppFailure& failure = installed.failure;
    switch (installed.kind) {
      case InstallOutcome::Kind::Installed:
        break;
      case InstallOutcome::Kind::Rebooted:
        co_return PassOutcome::done({});
      case InstallOutcome::Kind::Failed:
        if (pass.stopped()) co_return stopped_pass(pass);
        QEL_WARN(kTarget, "install failed", {"app", app.assignment.name},
                 {"reason", failure.detail},
                 {"cause", std::string(failure_reason_name(failure.reason))});
        [[fallthrough]];
      case InstallOutcome::Kind::RebootFailed:  // logged by the step
        co_return co_await fail_app(pass, app.name, failure.reason, std::move(failure.detail));
    }
  }
  co_return std::nullopt;
}

// Empty the blob cache: the pulled blobs are in the app directories now. A failure is only
// logged.
asio::awaitable<PhaseEnd> empty_blob_cache(PassRun& pass) {
  auto clear = [env = pass.in.env] { return app::clear_blob_cache(env); };
  auto cleared = co_await rt::spawn_blocking(std::move(clear));
  if (!cleared) {
    QEL_WARN(kTarget, "cache clean failed (non-fatal)", {"error", cleared.error().message()});
  }
  co_return std::nullopt;
}

// Start: every app whose state is exactly "running", through the app supervisor. A failed
// start is reported; the apps this pass started are stopped and the pass ends blocked. A
// baking node starts nothing: it reports its apps stopped.
asio::awaitable<PhaseEnd> start_apps(PassRun& pass) {
  const NodeSummary& summary = *pass.summary;
  if (summary.baking) {
    for (const PassApp& app : pass.apps) {
      co_await pass.reports.state(app.name, AppStatus::Stopped, "baking installed");
    }
    QEL_INFO(kTarget, "baking node: apps installed, stop reported");
    co_return std::nullopt;
  }
  if (pass.in.node.pool_loopback) {
    pass.context.delivered_on = pool_service_endpoints_lookup(
        summary.pool, pass.in.node.resolver_store, pass.in.node.pool_addresses);
  }
  for (PassApp& app : pass.apps) {
    if (app.assignment.state != "running") continue;
    const std::string name = app.name;
    const std::optional<app::RenewalDelay> renewal = app.renewal;
    StartResult started = co_await pass.steps.start(std::move(app), pass.context);
    // An app started as the stop came is running: the loop stops it with the rest.
    if (pass.stopped() || started == StartOutcome::Stopped) co_return stopped_pass(pass);
    if (!started) {
      AppFailure& failure = started.error();
      co_await pass.reports.failed(name, failure.reason, std::move(failure.detail));
      co_await pass.steps.stop_started();
      co_return PassOutcome::blocked();
    }
    if (*started == StartOutcome::Running) {
      pass.started.push_back(name);
      fold_renewal_delay(pass.renewal, renewal);
    }
  }
  co_return std::nullopt;
}

// The phases in their order: each runs for all apps before the next begins.
constexpr std::array<Phase, 7> kPassPhases = {check_assignments,  resolve_apps, pull_apps,
                                              resolve_parameters, install_apps, empty_blob_cache,
                                              start_apps};

std::optional<std::chrono::nanoseconds> as_duration(const std::optional<app::RenewalDelay>& d) {
  if (!d) return std::nullopt;
  return std::chrono::seconds(d->seconds) + std::chrono::nanoseconds(d->nanoseconds);
}

}  // namespace

PassOutcome PassOutcome::done(std::vector<std::string> started,
                              std::optional<std::chrono::nanoseconds> renewal_delay) {
  PassOutcome out;
  out.started = std::move(started);
  out.renewal_delay = renewal_delay;
  return out;
}

PassOutcome PassOutcome::blocked(std::optional<std::string> service) {
  PassOutcome out;
  out.kind = Kind::Blocked;
  out.service = std::move(service);
  return out;
}

PassOutcome PassOutcome::stopped() {
  PassOutcome out;
  out.kind = Kind::Stopped;
  return out;
}

asio::awaitable<PassOutcome> converge_pass(const PassInputs& inputs, NodeSummary summary,
                                           AppSteps& steps, rt::CancellationToken stop) {
  PassRun pass(inputs, std::move(summary), steps, std::move(stop));
  for (const Phase phase : kPassPhases) {
    if (PhaseEnd end = co_await phase(pass)) co_return std::move(*end);
    if (pass.stopped()) co_return std::move(*stopped_pass(pass));
  }
  co_return PassOutcome::done(std::move(pass.started), as_duration(pass.renewal));
}

std::string version_text(const AppAssignment& assignment) {
  return assignment.version.value_or("default");
}

std::vector<std::string> dedupe_app_names(const std::vector<AppAssignment>& assignments) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  std::set<std::string, std::less<>> names;
  std::set<std::filesystem::path> dirs;
  std::vector<std::string> out;
  out.reserve(assignments.size());
  for (const auto& a : assignments) {
    const std::string version = version_text(a);
    std::uint64_t& count = counts[a.name];
    std::string candidate;
    std::filesystem::path dir;
    for (;;) {
      ++count;
      candidate = count == 1 ? a.name : fmt::format("{}-{}", a.name, count);
      dir = app_dir_for({}, candidate, version).path();
      if (!names.contains(candidate) && !dirs.contains(dir)) break;
    }
    names.insert(candidate);
    dirs.insert(std::move(dir));
    out.push_back(std::move(candidate));
  }
  return out;
}

RegistryHost registry_host(std::string_view server_url) {
  RegistryHost out;
  std::string_view rest = server_url;
  if (auto url = rt::split_url_scheme(server_url)) {
    if (url->scheme == "https" || url->scheme == "http") rest = url->rest;
    out.plain_http = url->scheme == "http";
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  out.host = std::string(rest);
  return out;
}

void fold_renewal_delay(std::optional<app::RenewalDelay>& pass,
                        const std::optional<app::RenewalDelay>& app) {
  if (!app) return;
  if (!pass || *app < *pass) pass = app;
}

app::DeliveredOn pool_service_endpoints_lookup(std::string pool, ResolverStore store,
                                               std::shared_ptr<PoolAddressWatch> addresses) {
  return [pool = std::move(pool), store = std::move(store),
          addresses = std::move(addresses)](const std::string& endpoint) {
    std::vector<std::string> out;
    auto snapshot = store.pool(pool);
    if (!snapshot || !addresses) return out;
    for (const auto& e : snapshot->endpoints) {
      if (e.name != endpoint) continue;
      if (e.expose != "public") return out;
      auto current = addresses->current();
      if (!current) return out;
      for (const auto& entry : current->entries) out.push_back(entry.address.to_string());
      return out;
    }
    return out;
  };
}

}  // namespace qel::agent
