/*
 * Runs a registry as a child process and learns its port from what it logs. The options become a
 * mode argument and environment variables, which must be complete before the child is started.
 * With redirected blobs, a second HTTP server in this process serves files straight from the
 * storage directory below dir_.
 */
#include "tests/support/registry/docker_registry.h"

#include <signal.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace qel::test {
namespace {

constexpr std::chrono::seconds kStartLimit{30};

// Joins the authentication and the redirect choice into one argument, such as "basic" or
// "token+redirect".
std::string mode_name(const DockerRegistryOptions& options) {
  std::string mode;
  switch (options.auth) {
    case RegistryAuth::anonymous:
      mode = "anonymous";
      break;
    case RegistryAuth::basic:
      mode = "basic";
      break;
    case RegistryAuth::token:
      mode = "token";
      break;
  }
  if (options.redirect_blobs) mode += "+redirect";
  return mode;
}

// Serves the registry's stored files by their path below `root`, as a storage service that
// blob downloads are redirected to would.
HttpReply serve_stored_file(const std::filesystem::path& root, const RecordedRequest& request) {
  // The query is cut off first: "/a/b?x=1" is looked up as "/a/b".
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path.find("..") != std::string::npos) return {.status = 400, .reason = "Bad Request"};
  // The leading slash has to go, since joining an absolute path would replace `root` altogether.
  std::ifstream in(root / path.substr(1), std::ios::binary);
  if (!in) return {.status = 404, .reason = "Not Found"};
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {.status = 200,
          .reason = "OK",
          .headers = {{"Content-Type", "application/octet-stream"}},
          .body = std::move(body)};
}

}  // namespace

DockerRegistry::DockerRegistry(DockerRegistryOptions options) : options_(std::move(options)) {
  ChildProcess::Options child;
  switch (options_.auth) {
    case RegistryAuth::anonymous:
      break;
    case RegistryAuth::basic:
      child.env["QEL_REGISTRY_USER"] = options_.user.name;
      child.env["QEL_REGISTRY_PASSWORD"] = options_.user.password;
      break;
    case RegistryAuth::token: {
      if (options_.token_service == nullptr) {
        throw std::runtime_error("docker-registry fixture: token mode needs a token service");
      }
      const TokenService& tokens = *options_.token_service;
      // The temporary stream closes at the end of this statement, so the certificate is on disk
      // before the child starts.
      std::ofstream(dir_ / "token-bundle.pem") << tokens.certificate_pem();
      child.env["QEL_REGISTRY_TOKEN_REALM"] = tokens.realm();
      child.env["QEL_REGISTRY_TOKEN_SERVICE"] = tokens.service();
      child.env["QEL_REGISTRY_TOKEN_ISSUER"] = tokens.issuer();
      break;
    }
  }
  if (options_.redirect_blobs) {
    blob_host_ = std::make_unique<HttpServer>();
    // The handler runs on the server's connection threads, so it keeps its own copy of the path.
    blob_host_->set_handler([root = dir_ / "storage"](const RecordedRequest& request) {
      return serve_stored_file(root, request);
    });
    // url() ends without a slash, so one is added here.
    child.env["QEL_REGISTRY_REDIRECT_URL"] = blob_host_->url() + "/";
  }
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{QEL_SERVE_REGISTRY, mode_name(options_), dir_.path().string()},
      child);
  constexpr std::string_view kListening = "listening on 127.0.0.1:";
  // The log line serves both as the sign of readiness and as the source of the port; on failure
  // the child's output goes into the exception.
  if (!process_->wait_for_err(kListening, kStartLimit)) {
    throw std::runtime_error("docker-registry did not start: " + process_->err_so_far());
  }
  const std::string log = process_->err_so_far();
  const auto at = log.find(kListening) + kListening.size();
  std::from_chars(log.data() + at, log.data() + log.size(), port_);
  if (port_ == 0) throw std::runtime_error("docker-registry: no port in its log: " + log);
}

DockerRegistry::~DockerRegistry() {
  // Asks the child to end by itself first, and gives it up to ten seconds.
  process_->send_signal(SIGTERM);
  // The child's destructor kills and reaps it if it is still running by then.
  (void)process_->wait(std::chrono::seconds(10));
}

std::string DockerRegistry::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string DockerRegistry::url() const { return "http://" + host(); }

std::string DockerRegistry::log() const { return process_->err_so_far(); }

}  // namespace qel::test
