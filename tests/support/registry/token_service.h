// A registry token endpoint for tests: it checks Basic credentials and issues the ES256 JSON
// web tokens that docker-registry's "token" authentication accepts.
//
//   TokenService tokens({.user = RegistryUser{"alice", "pw"}});
//   DockerRegistry registry({.auth = RegistryAuth::token, .token_service = &tokens});
//
// A token carries the certificate of its signing key in the "x5c" header (base64 DER of a
// self-signed P-256 certificate, which is also the registry's trusted bundle), a raw R||S
// signature, "aud" as a string and an expiry. It grants every action asked for in the
// "scope" parameters ("repository:{name}:{actions}") to the configured user, and only "pull"
// to anonymous requests when those are served.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_server.h"

namespace qel::test {

struct RegistryUser {
  std::string name{};
  std::string password{};
};

struct TokenServiceOptions {
  std::string service = "qel-test-registry";
  std::string issuer = "qel-test-token-issuer";
  // The only accepted Basic login; other credentials get 401.
  std::optional<RegistryUser> user{};
  // Anonymous requests get a pull-only token; otherwise 401.
  bool serve_anonymous = false;
  std::chrono::seconds expires_in{300};
};

class TokenService {
 public:
  explicit TokenService(TokenServiceOptions options = {});
  ~TokenService();
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // The token endpoint's URL: "http://127.0.0.1:{port}/token".
  std::string realm() const;
  const std::string& service() const { return options_.service; }
  const std::string& issuer() const { return options_.issuer; }
  // The signing certificate (PEM): the registry's "rootcertbundle".
  const std::string& certificate_pem() const;

  // A token for `subject` granting each access ("repository:{name}:{actions}").
  std::string mint(std::string_view subject, const std::vector<std::string>& scopes) const;

  // Every request the endpoint received.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // How many tokens it handed out.
  std::size_t tokens_issued() const;

 private:
  struct Signer;
  HttpReply answer(const RecordedRequest& request);
  std::string issue(std::string_view subject, const std::vector<std::string>& scopes,
                    bool pull_only) const;

  TokenServiceOptions options_;
  std::unique_ptr<Signer> signer_;
  HttpServer server_;
};

}  // namespace qel::test
