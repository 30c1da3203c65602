// App artifacts offered the way the real server offers them, for a LocalServer: a
// docker-registry with token authentication that the server's own address routes to, and the
// two calls that lead the agent there: ResolveArtifact (the repository and digest of a
// published reference) and RegistryLogin (a pull token for the repository asked for).
//
//   PublishedApps apps;
//   LocalServer server({.registry_port = apps.port()});
//   apps.serve(server.grpc());
//   auto package = apps.publish_dir("web:1", "web", "1", dir);
//
// Built on the app library's package builder and registry client: executables that use it
// link qel_app (the support library itself does not).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/package/builder.h"
#include "tests/support/registry/docker_registry.h"
#include "tests/support/registry/token_service.h"

namespace qel::test {

class AgentTestServer;

class PublishedApps {
 public:
  // Starts the registry; throws std::runtime_error when docker-registry does not come up.
  PublishedApps();
  ~PublishedApps();
  PublishedApps(const PublishedApps&) = delete;
  PublishedApps& operator=(const PublishedApps&) = delete;

  // The registry's port, for LocalServerOptions::registry_port.
  std::uint16_t port() const { return registry_.port(); }

  // Answers ResolveArtifact and RegistryLogin on `server`, which must not outlive this.
  void serve(AgentTestServer& server);

  // Packages the directory with the package builder (default options) and pushes it as the
  // repository "apps/{name}" under `tag`; from then on ResolveArtifact resolves `reference` to
  // it. The package, or the builder's or the registry's error. Thread-safe.
  app::AppResult<app::AppPackage> publish_dir(const std::string& reference,
                                              const std::string& name, const std::string& tag,
                                              const std::filesystem::path& dir);
  // The same for files given as path (below the package's root) → content.
  app::AppResult<app::AppPackage> publish_files(const std::string& reference,
                                                const std::string& name, const std::string& tag,
                                                const std::map<std::string, std::string>& files);

 private:
  app::AppResult<app::AppPackage> push(const std::string& reference, const std::string& name,
                                       const std::string& tag,
                                       app::AppResult<app::AppPackage> package);

  TokenService tokens_;
  DockerRegistry registry_;
  std::mutex mutex_;
  // Published references → (repository, manifest digest).
  std::map<std::string, std::pair<std::string, std::string>> artifacts_;
};

}  // namespace qel::test
