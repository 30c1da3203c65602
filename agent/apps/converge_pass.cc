#include "agent/apps/converge_pass.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "agent/apps/app_dir.h"
#include "agent/apps/secrets.h"
#include "agent/apps/sourced_params.h"
#include "app/pull/blob_cache.h"
#include "app/pull/manifest_document.h"
#include "app/pull/payload.h"
#include "app/pull/pull.h"
#include "app/registry/registry_client.h"
#include "log/log.h"
#include "rt/blocking.h"

namespace qel::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "qel_agent::apps::converge";

struct StepFailure {
  FailureReason reason;
  std::string detail;
};

// The reference the server resolves: the bare name for the "default" version.
std::string artifact_reference(const AppAssignment& assignment, const std::string& version) {
  if (version == "default") return assignment.name;
  return fmt::format("{}:{}", assignment.name, version);
}

// The artifact's repository and digest, or the detail of the failure.
asio::awaitable<std::expected<v1::ResolveArtifactResponse, std::string>> resolve(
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

// Pulls the app into its directory unless its marker shows the artifact in place.
asio::awaitable<std::optional<StepFailure>> pull_step(const PassInputs& in,
                                                      const AgentServiceClient& client,
                                                      const std::string& server_url,
                                                      const PassApp& app) {
  auto marker = read_install_marker(install_marker_path(app.app_dir));
  std::error_code ec;
  if (marker && marker->digest == app.digest &&
      std::filesystem::exists(app.app_dir / kAppConfigName, ec)) {
    co_return std::nullopt;
  }
  auto fail = [](std::string detail) {
    return StepFailure{FailureReason::InstallFailed, std::move(detail)};
  };
  std::filesystem::create_directories(app.app_dir, ec);
  if (ec) co_return fail(fmt::format("pull: create dir: {}", ec.message()));

  v1::RegistryLoginRequest login_request;
  login_request.set_repository(app.repository);
  auto login = co_await client.registry_login(std::move(login_request));
  if (!login) co_return fail(fmt::format("pull: login: {}", describe(login.error())));

  const RegistryHost host = registry_host(server_url);
  app::RegistryOptions options;
  options.env = in.env;
  options.http = in.registry_http;
  auto registry = app::RegistryClient::with_token(host.host, login->token(), host.plain_http,
                                                   std::move(options));
  if (!registry) {
    co_return fail(fmt::format("pull: registry client: {}", registry.error().message()));
  }
  auto pulled = co_await app::pull_artifact(*registry, app.repository, app.digest, std::nullopt,
                                            app.app_dir, true);
  if (!pulled) co_return fail(fmt::format("pull: {}", pulled.error().message()));
  InstallMarker written;
  written.digest = app.digest;
  written.installed = false;
  write_install_marker(written, install_marker_path(app.app_dir));
  QEL_DEBUG(kTarget, "pulled", {"app", app.assignment.name}, {"digest", app.digest});
  co_return std::nullopt;
}

std::optional<std::chrono::nanoseconds> as_duration(const std::optional<app::RenewalDelay>& d) {
  if (!d) return std::nullopt;
  return std::chrono::seconds(d->seconds) + std::chrono::nanoseconds(d->nanoseconds);
}

class PassApps final : public ConvergeApps {
 public:
  PassApps(PassInputs inputs, std::shared_ptr<AppSteps> steps)
      : inputs_(std::move(inputs)), steps_(std::move(steps)) {}

  asio::awaitable<PassOutcome> run_pass(NodeSummary summary) override {
    co_return co_await converge_pass(inputs_, std::move(summary), *steps_);
  }
  asio::awaitable<void> reap_exited() override { co_await steps_->reap_exited(); }
  asio::awaitable<void> stop_all() override { co_await steps_->stop_all(); }

 private:
  PassInputs inputs_;
  std::shared_ptr<AppSteps> steps_;
};

}  // namespace

asio::awaitable<PassOutcome> converge_pass(const PassInputs& in, NodeSummary summary,
                                           AppSteps& steps) {
  const AgentServiceClient client = in.client.with_node_id(summary.node_id);
  const std::string node_id = summary.node_id;
  const std::uint64_t version = summary.version;

  // 1. A malformed entry fails the pass before anything else is looked at.
  if (!summary.malformed.empty()) {
    const MalformedAssignment first = summary.malformed.front();
    QEL_WARN(kTarget, "malformed app assignment; failing converge pass", {"label", first.label},
             {"error", first.error});
    co_await report_app_failed(client, node_id, version, first.label,
                               FailureReason::ConfigInvalid,
                               fmt::format("malformed app assignment: {}", first.error));
    co_return PassOutcome::failed();
  }
  // 2.
  if (summary.assignments.empty()) co_return PassOutcome::done({});

  auto fail = [&](const PassApp& app,
                  StepFailure failure) -> asio::awaitable<PassOutcome> {
    co_await report_app_failed(client, node_id, version, app.name, failure.reason,
                               std::move(failure.detail));
    co_return PassOutcome::failed();
  };

  // 3, 4. Resolve every app.
  const std::vector<std::string> names = dedupe_app_names(summary.assignments);
  std::vector<PassApp> apps;
  apps.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    PassApp app;
    app.assignment = summary.assignments[i];
    app.name = names[i];
    app.version = version_text(app.assignment);
    auto resolved = co_await resolve(client, artifact_reference(app.assignment, app.version));
    if (!resolved) {
      QEL_WARN(kTarget, "resolve failed", {"app", app.assignment.name},
               {"error", resolved.error()});
      StepFailure failure{FailureReason::PrepareFailed,
                          fmt::format("resolve: {}", resolved.error())};
      co_return co_await fail(app, std::move(failure));
    }
    app.repository = resolved->repository();
    app.digest = resolved->digest();
    app.app_dir = app_dir_for(in.root, app.name, app.version);
    apps.push_back(std::move(app));
  }

  // 5. Pull what is not in place.
  for (const PassApp& app : apps) {
    auto failure = co_await pull_step(in, client, summary.server_url, app);
    if (failure) co_return co_await fail(app, std::move(*failure));
  }

  // 6. Configuration and parameters.
  for (PassApp& app : apps) {
    std::optional<StepFailure> failure;
    auto config = read_app_config(app.app_dir);
    if (!config) {
      const bool parse = config.error().kind == AppConfigError::Kind::Parse;
      const FailureReason reason = parse ? FailureReason::ConfigInvalid
                                         : FailureReason::PrepareFailed;
      failure = StepFailure{reason, config.error().message};
    } else {
      if (app.assignment.provider) {
        app.assignment.params["node_id"] = summary.node_id;
        app.assignment.params["pool_id"] = summary.pool_id;
      }
      SourceContext ctx{.client = client,
                        .node_id = summary.node_id,
                        .org_id = summary.org_id,
                        .project_id = summary.project_id,
                        .project_code = summary.project_code,
                        .pool = summary.pool,
                        .app_name = app.assignment.name,
                        .resolver = in.resolver_store,
                        .pool_slot = summary.pool_slot,
                        .resolver_wait = in.resolver_wait};
      const std::optional<app::ParamSchema> schema = config->params;
      auto sourced = co_await resolve_sourced_params(ctx, app.assignment.params, schema);
      if (sourced) {
        app.renewal = *sourced;
      } else if (sourced.error().kind == SourceError::Kind::Waiting) {
        co_return PassOutcome::waiting_for(sourced.error().message);
      } else {
        const bool invalid = sourced.error().kind == SourceError::Kind::Invalid;
        const FailureReason reason = invalid ? FailureReason::ConfigInvalid
                                             : FailureReason::PrepareFailed;
        failure = StepFailure{reason, sourced.error().message};
      }
    }
    if (failure) {
      QEL_WARN(kTarget, "sourced params failed", {"app", app.assignment.name},
               {"reason", failure->detail},
               {"cause", std::string(failure_reason_name(failure->reason))});
      co_return co_await fail(app, std::move(*failure));
    }
  }

  // 7.
  PassServices services;
  services.summary = std::make_shared<const NodeSummary>(summary);
  services.secrets = std::make_shared<ServerSecretResolver>(client, summary.node_id);

  // 8. Install every app.
  for (const PassApp& app : apps) {
    InstallStepOutcome installed = co_await steps.install(app, services);
    switch (installed.kind) {
      case InstallStepOutcome::Kind::Continue:
        break;
      case InstallStepOutcome::Kind::Rebooted:
        co_return PassOutcome::done({});
      case InstallStepOutcome::Kind::RebootFailed:
        co_return PassOutcome::failed();
      case InstallStepOutcome::Kind::Failed: {
        QEL_WARN(kTarget, "install failed", {"app", app.assignment.name},
                 {"reason", installed.detail},
                 {"cause", std::string(failure_reason_name(installed.reason))});
        StepFailure failure{installed.reason, std::move(installed.detail)};
        co_return co_await fail(app, std::move(failure));
      }
    }
  }

  // 9. Removing the pulled blobs may take a while: not on the loop's I/O thread.
  auto clear = [env = in.env] { return app::clear_blob_cache(env); };
  auto cleared = co_await rt::spawn_blocking(std::move(clear));
  if (!cleared) {
    QEL_WARN(kTarget, "cache clean failed (non-fatal)", {"error", cleared.error().message()});
  }

  // 10. A baking node installs and starts nothing.
  if (summary.baking) {
    for (const PassApp& app : apps) {
      AppStatusReport report;
      report.app = app.name;
      report.status = AppStatus::Stopped;
      report.detail = "baking installed";
      report.summary_version = version;
      co_await report_app_status(client, node_id, std::move(report));
    }
    QEL_INFO(kTarget, "baking node: apps installed, stop reported");
    co_return PassOutcome::done({});
  }

  // 11. Start what should run.
  if (in.pool_addresses) {
    services.lookup =
        pool_service_endpoints_lookup(summary.pool, in.resolver_store, in.pool_addresses);
  }
  steps.begin_pass();
  std::vector<std::string> started;
  std::optional<app::RenewalDelay> delay;
  for (PassApp& app : apps) {
    if (app.assignment.state != "running") continue;
    const std::string name = app.name;
    const std::optional<app::RenewalDelay> renewal = app.renewal;
    StartStepOutcome outcome = co_await steps.start(std::move(app), services);
    if (outcome == StartStepOutcome::FailureReported) {
      co_await steps.stop_started();
      co_return PassOutcome::failed();
    }
    if (outcome == StartStepOutcome::Running) {
      started.push_back(name);
      fold_renewal_delay(delay, renewal);
    }
  }
  co_return PassOutcome::done(std::move(started), as_duration(delay));
}

std::shared_ptr<ConvergeApps> make_pass_apps(PassInputs inputs, std::shared_ptr<AppSteps> steps) {
  return std::make_shared<PassApps>(std::move(inputs), std::move(steps));
}

PassInputs pass_inputs(const ConvergeInputs& inputs) {
  PassInputs out{.client = inputs.client,
                 .root = inputs.converge_dir,
                 .resolver_store = inputs.resolver_store,
                 .pool_addresses = inputs.pool_addresses};
  return out;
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
      dir = app_dir_for({}, candidate, version);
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
  if (rest.size() >= 8 && rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    out.plain_http = true;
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

PoolEndpointLookup pool_service_endpoints_lookup(std::string pool, ResolverStore store,
                                                 std::shared_ptr<PoolAddressWatch> addresses) {
  return [pool = std::move(pool), store = std::move(store),
          addresses = std::move(addresses)](std::string_view endpoint) {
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
