// The converge pass's test bench: the gRPC test server, which resolves references to the
// artifacts a test publishes and logs the node in to a real registry with token auth; the
// artifacts pushed with the project's own upload code.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/apps/app_dir.h"
#include "agent/apps/converge_pass.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/app/package/push_package.h"
#include "tests/app/pull/pull_fixture.h"
#include "tests/support/agent_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/registry/docker_registry.h"
#include "tests/support/registry/token_service.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::pass_testing {

using namespace std::chrono_literals;
using app::testing::TestArtifact;
using app::testing::TestLayer;
using test::Reply;

// The one instant signer_ reads from its clock, so call proofs in every test carry the same time
// however long the test runs.
inline constexpr std::int64_t kNow = 1'700'000'000;

// Without a version the pass resolves the bare name and uses the directory "default"; the state
// must read exactly "running" for the app to start.
inline AppAssignment assignment(std::string name,
                                std::optional<std::string> version = std::nullopt,
                                std::string state = "running") {
  AppAssignment a;
  a.name = std::move(name);
  a.version = std::move(version);
  a.state = std::move(state);
  return a;
}

// One layer, so the payload lands as run.sh in the app's directory and `config` as
// app.config.v1.json. Neither is checked here, which lets a test publish a broken configuration
// such as "{".
inline TestArtifact artifact(std::string config, std::string payload) {
  TestArtifact a;
  a.config = std::move(config);
  a.layers.push_back(TestLayer{.title = "run.sh", .bytes = std::move(payload)});
  return a;
}

// A test publishes artifacts, builds a summary and calls run_with; the pass then resolves through
// artifacts_, logs in with a token from tokens_ and pulls from registry_. Directories, cache, logs
// and recorded calls last for the whole test, so a second run meets what the first one left.
class ConvergePassFixture : public ::testing::Test {
 public:
  ConvergePassFixture() {
    server_.require_proofs(key_.public_key());
    server_.on("ResolveArtifact", [this](const test::ReceivedCall& call) {
      const auto reference = call.request_as<v1::ResolveArtifactRequest>().reference();
      std::lock_guard lock(mutex_);
      auto it = artifacts_.find(reference);
      // A reference nobody published gets NotFound, which the pass reports as "resolve: NotFound:
      // no artifact b" for a reference b.
      if (it == artifacts_.end()) return Reply::status(5, "no artifact " + reference);
      v1::ResolveArtifactResponse reply;
      reply.set_repository(it->second.first);
      reply.set_digest(it->second.second);
      reply.set_artifact_type("application/vnd.qelvo.app.v1");
      return Reply::ok(reply);
    });
    server_.on("RegistryLogin", [this](const test::ReceivedCall& call) {
      // Runs before the token is minted, so whatever the hook changes on disk is there before the
      // pull can fetch anything.
      if (before_login_) before_login_();
      const auto repository = call.request_as<v1::RegistryLoginRequest>().repository();
      v1::RegistryLoginResponse reply;
      reply.set_scheme("Bearer");
      // The token covers pulling from the requested repository alone; pushing needs the one
      // publisher() mints.
      reply.set_token(tokens_.mint("node", {"repository:" + repository + ":pull"}));
      return Reply::ok(reply);
    });
  }

  // A client that may push to `repository`.
  app::RegistryClient publisher(const std::string& repository) {
    auto client = app::RegistryClient::with_token(
        registry_.host(), tokens_.mint("publisher", {"repository:" + repository + ":push,pull"}),
        true);
    return std::move(client).value();  // throws, failing the test, when it cannot be made
  }

  // Pushes `a` as repository "apps/{name}" under `tag` and lets the server resolve
  // `reference` to it. The manifest's digest.
  std::string publish(const std::string& reference, const std::string& name,
                      const std::string& tag, const TestArtifact& a) {
    const std::string repository = "apps/" + name;
    auto pusher = publisher(repository);
    auto digest = app::testing::push_artifact(pusher, repository, a, tag);
    EXPECT_TRUE(digest.has_value()) << digest.error().message();
    std::lock_guard lock(mutex_);
    artifacts_[reference] = {repository, *digest};
    return *digest;
  }

  // Builds the package of `files` (payloads of 8 MiB and more chunked when `chunked`), pushes
  // it as repository "apps/{name}" under `tag` and lets the server resolve `reference` to it.
  app::AppPackage publish_files(const std::string& reference, const std::string& name,
                                const std::string& tag,
                                const std::map<std::string, std::string>& files,
                                bool chunked = false) {
    const std::string repository = "apps/" + name;
    auto pusher = publisher(repository);
    auto package = app::testing::publish_files(pusher, repository, tag, files,
                                               app::PackageOptions{.chunked = chunked});
    if (!package) {
      // Marks the test failed but lets it run on; the reference stays as it was, and the caller
      // gets an empty package.
      ADD_FAILURE() << "publish " << name << ": " << package.error().message();
      return {};
    }
    // Must come before the package is moved out on return, as the digest is read from it here.
    resolve_to(reference, repository, package->manifest_digest);
    return std::move(*package);
  }

  // Nothing checks that the registry holds the digest or that it is well formed, so tests use this
  // to hand the pass bad ones. An earlier entry for the reference is replaced.
  void resolve_to(const std::string& reference, std::string repository, std::string digest) {
    std::lock_guard lock(mutex_);
    artifacts_[reference] = {std::move(repository), std::move(digest)};
  }

  NodeSummary summary(std::vector<AppAssignment> apps) const {
    NodeSummary s;
    s.version = 7;
    s.assignments = std::move(apps);
    // The trailing slashes make each pull build its registry address from a URL that does not end
    // cleanly.
    s.server_url = registry_.url() + "//";
    s.node_id = "node-1";
    s.pool_id = "pool-id-1";
    s.pool = "db";
    s.org_id = "o-1";
    s.project_id = "proj-1";
    s.project_code = "p1";
    return s;
  }

  PassInputs inputs() {
    PassInputs in;
    in.node.client = AgentServiceClient(server_.channel(), signer_, "node-1");
    in.node.data_dir = root_.path();
    in.node.resolver_store = store_;
    // Answers from the test's own cache directory and nothing else, so the process environment has
    // no say. Passing the same function to scan_blob_cache looks into the cache the pass used.
    in.env = [dir = cache_.path().string()](std::string_view name) -> std::optional<std::string> {
      if (name == "QEL_CACHE_DIR") return dir;
      return std::nullopt;
    };
    in.resolver_wait = 50ms;
    return in;
  }

  // Blocks until the pass has finished, so `steps` outlives the coroutine that refers to it and
  // its records can be read afterwards.
  PassOutcome run_with(NodeSummary s, AppSteps& steps) {
    return runtime_.block_on(converge_pass(inputs(), std::move(s), steps));
  }

  // All reports since the test began, not those of the last run; tests with several runs compare
  // against the count taken before.
  std::vector<v1::ReportAppStatusRequest> reports() {
    return server_.requests<v1::ReportAppStatusRequest>("ReportAppStatus");
  }

  std::filesystem::path app_dir(std::string_view name, std::string_view version) {
    return app_dir_for(root_.path(), name, version).path();
  }

  // Blocked also stands for a pass waiting on a service, which then names it; a failure is Blocked
  // with no service.
  static void expect_failed(const PassOutcome& outcome) {
    EXPECT_EQ(outcome.kind, PassOutcome::Kind::Blocked);
    EXPECT_EQ(outcome.service, std::nullopt);
  }

  static void expect_report(const v1::ReportAppStatusRequest& r, std::string app,
                            std::string status, std::string reason, std::string detail) {
    EXPECT_EQ(r.app(), app);
    EXPECT_EQ(r.status(), status);
    EXPECT_EQ(r.reason(), reason);
    EXPECT_EQ(r.detail(), detail);
    // The version that summary() sets.
    EXPECT_EQ(r.summary_version(), 7u);
  }

  // Members are built in this order and destroyed in reverse: tokens_ must precede registry_,
  // which keeps its address, and key_ must precede signer_.
  test::LogRecorder logs_{"trace"};
  test::TokenService tokens_{{}};
  test::DockerRegistry registry_{{.auth = test::RegistryAuth::token, .token_service = &tokens_}};
  test::AgentTestServer server_;
  SigningKey key_ = test::signing_key(41);
  ProofSigner signer_{key_, [] { return kNow; }};
  ResolverStore store_;
  test::TempDir root_;
  test::TempDir cache_;
  // Guards artifacts_, which the test writes and the ResolveArtifact handler reads. It does not
  // cover before_login_.
  std::mutex mutex_;
  // Reference to repository and digest, as the ResolveArtifact handler returns them.
  std::map<std::string, std::pair<std::string, std::string>> artifacts_;
  // Called as a pull logs in to the registry, after the pass decided to pull; set before the
  // pass runs.
  std::function<void()> before_login_;
  // Last, so it is destroyed first, while the server, store and directories that passes use still
  // exist.
  rt::Runtime runtime_{2};
};

}  // namespace qel::agent::pass_testing
