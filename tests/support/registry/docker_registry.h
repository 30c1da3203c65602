// A real docker-registry (distribution 2.8) for tests of any executable, started through
// tests/support/registry/serve-registry in a temporary directory and stopped with SIGTERM.
//
//   DockerRegistry registry;                                   // anonymous
//   DockerRegistry registry({.auth = RegistryAuth::basic});    // user registry.user()
//   TokenService tokens({.user = RegistryUser{"alice", "pw"}});
//   DockerRegistry registry({.auth = RegistryAuth::token, .token_service = &tokens});
//   DockerRegistry registry({.auth = RegistryAuth::basic, .redirect_blobs = true});
//
//   auto client = app::RegistryClient::with_basic(registry.host(), registry.user().name,
//                                                 registry.user().password, false);
//   co_await app::push_blob(*client, "team/app", bytes);      // app/registry/push.h
//
// The registry listens on 127.0.0.1 at a port the system picked, over plain http, so
// `host()` ("127.0.0.1:{port}") gets the "http" scheme from the registry client by itself.
// Needs the docker-registry and htpasswd (apache2-utils) commands (scripts/install-deps).
// Construction throws std::runtime_error when the registry does not come up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/http_server.h"
#include "tests/support/registry/token_service.h"
#include "tests/support/temp_dir.h"

namespace qel::test {

class ChildProcess;

enum class RegistryAuth {
  anonymous,
  basic,  // HTTP Basic for `user` (an htpasswd file, bcrypt)
  token,  // bearer tokens of `token_service`
};

struct DockerRegistryOptions {
  RegistryAuth auth = RegistryAuth::anonymous;
  RegistryUser user{"qel-tester", "registry-test-password"};
  // Required for RegistryAuth::token; must outlive the registry.
  const TokenService* token_service = nullptr;
  // Blob downloads answer 307 to a server of their own on another port, which serves the
  // stored file and records what it was sent (`blob_host()`).
  bool redirect_blobs = false;
};

class DockerRegistry {
 public:
  explicit DockerRegistry(DockerRegistryOptions options = {});
  ~DockerRegistry();
  DockerRegistry(const DockerRegistry&) = delete;
  DockerRegistry& operator=(const DockerRegistry&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}": the host to build a registry client for.
  std::string host() const;
  // "http://127.0.0.1:{port}".
  std::string url() const;
  const RegistryUser& user() const { return options_.user; }
  // Where the registry keeps its configuration and its storage ("storage").
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The blob server of `redirect_blobs`; null without it.
  HttpServer* blob_host() { return blob_host_.get(); }
  // What the registry logged so far (standard error).
  std::string log() const;

 private:
  DockerRegistryOptions options_;
  TempDir dir_;
  std::unique_ptr<HttpServer> blob_host_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace qel::test
