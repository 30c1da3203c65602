/*
 * Builds app packages, pushes them into a token-protected registry and remembers where each went,
 * so that an agent calling the test server can find and pull them. Both publish functions end in
 * push(), which records repository and digest in artifacts_. The ResolveArtifact handler reads
 * that map under the same mutex, and the RegistryLogin handler mints pull tokens with the token
 * service the registry was built on.
 */
#include "tests/support/registry/published_apps.h"

#include "app/registry/registry_client.h"
#include "proto/agent.pb.h"
#include "tests/app/package/push_package.h"
#include "tests/support/agent_server.h"
#include "tests/support/temp_dir.h"

namespace qel::test {

// registry_ keeps a pointer to tokens_, so tokens_ has to stay declared before it: it is then
// constructed first and destroyed last.
PublishedApps::PublishedApps()
    : registry_({.auth = RegistryAuth::token, .token_service = &tokens_}) {}

PublishedApps::~PublishedApps() = default;

void PublishedApps::serve(AgentTestServer& server) {
  server.on("ResolveArtifact", [this](const ReceivedCall& call) {
    const auto reference = call.request_as<agent::v1::ResolveArtifactRequest>().reference();
    std::lock_guard lock(mutex_);
    auto it = artifacts_.find(reference);
    if (it == artifacts_.end()) return Reply::status(5, "no artifact " + reference);
    agent::v1::ResolveArtifactResponse reply;
    reply.set_repository(it->second.first);
    reply.set_digest(it->second.second);
    reply.set_artifact_type("application/vnd.qelvo.app.v1");
    return Reply::ok(reply);
  });
  server.on("RegistryLogin", [this](const ReceivedCall& call) {
    const auto repository = call.request_as<agent::v1::RegistryLoginRequest>().repository();
    agent::v1::RegistryLoginResponse reply;
    reply.set_scheme("Bearer");
    // For the repository "apps/web" the scope is "repository:apps/web:pull". A call without the
    // node id header gets a token for the subject "node".
    reply.set_token(tokens_.mint(call.header("x-qel-node-id").value_or("node"),
                                 {"repository:" + repository + ":pull"}));
    return Reply::ok(reply);
  });
}

app::AppResult<app::AppPackage> PublishedApps::publish_dir(const std::string& reference,
                                                           const std::string& name,
                                                           const std::string& tag,
                                                           const std::filesystem::path& dir) {
  return push(reference, name, tag, app::build_app_package_from_dir(dir));
}

app::AppResult<app::AppPackage> PublishedApps::publish_files(
    const std::string& reference, const std::string& name, const std::string& tag,
    const std::map<std::string, std::string>& files) {
  // The directory is removed when this function returns; by then publish_dir has already built and
  // pushed the package.
  TempDir src;
  app::testing::write_files(src.path(), files);
  return publish_dir(reference, name, tag, src.path());
}

app::AppResult<app::AppPackage> PublishedApps::push(const std::string& reference,
                                                    const std::string& name,
                                                    const std::string& tag,
                                                    app::AppResult<app::AppPackage> package) {
  // A failed build passes through here unchanged, which lets publish_dir hand over the builder's
  // result unchecked.
  if (!package) return package;
  const std::string repository = "apps/" + name;
  auto pusher = app::RegistryClient::with_token(
      registry_.host(), tokens_.mint("publisher", {"repository:" + repository + ":push,pull"}),
      true);
  if (!pusher) return std::unexpected(pusher.error());
  auto pushed = app::testing::push_package(*pusher, repository, tag, *package);
  if (!pushed) return std::unexpected(pushed.error());
  std::lock_guard lock(mutex_);
  // Recorded only after the push succeeded, so a failed one leaves ResolveArtifact's answer as it
  // was. Publishing a reference again replaces its entry. The lock is taken this late so that
  // lookups don't wait for an upload.
  artifacts_[reference] = {repository, package->manifest_digest};
  return package;
}

}  // namespace qel::test
