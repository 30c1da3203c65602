#include "agent/apps/sourced_params.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/model/app_config.h"
#include "app/params/param_map.h"
#include "app/process/param_files.h"
#include "app/process/phase_env.h"
#include "app/tls/leaf_certificate.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/cert_signer.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using Kind = SourceError::Kind;
using Params = std::map<std::string, std::string>;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
const auto kNowPoint = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

std::optional<app::ParamSchema> schema_of(std::string_view params_json) {
  auto config = app::parse_app_config("{\"params\": " + std::string(params_json) + "}");
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return config ? config->params : std::nullopt;
}

ResolverEndpoint endpoint(std::string name, std::string protocol, std::uint32_t port,
                          std::string service, std::string app = "", std::string expose = "") {
  return {.name = std::move(name),
          .protocol = "tcp",
          .port = port,
          .declared_protocol = std::move(protocol),
          .expose = std::move(expose),
          .service_name = std::move(service),
          .app = std::move(app)};
}

ResolverMember member(std::uint64_t slot) {
  ResolverMember m;
  m.slot = slot;
  m.address = "10.0.0.1";
  return m;
}

ResolverPool pool(std::string name, std::vector<std::string> service_names,
                  std::vector<ResolverEndpoint> endpoints, std::vector<ResolverMember> members) {
  ResolverPool p;
  p.pool = std::move(name);
  p.service_names = std::move(service_names);
  p.endpoints = std::move(endpoints);
  p.members = std::move(members);
  return p;
}

// Project p1 in zone z: pool db (slots 2 then 1) with the endpoints of apps "shop" and
// "cache", an empty pool, and a pool of a server that sends no exposure facts.
ResolverState resolver_state() {
  ResolverState s;
  s.project = "p1";
  s.revision = 1;
  s.suffix = "z";
  s.public_base_domain = "apps.example";  // no org code: public endpoints keep internal names
  s.pools.push_back(pool("db", {"db", "database"},
                         {endpoint("web", "https", 443, "shop", "storefront", "public"),
                          endpoint("admin", "http", 8080, "shop"),
                          endpoint("pg", "tcp", 5432, "cache")},
                         {member(2), member(1)}));
  s.pools.push_back(pool("idle", {"idle"}, {}, {}));
  s.pools.push_back(pool("legacy", {"legacy"}, {endpoint("web", "", 80, "old")}, {member(1)}));
  return s;
}

class SourcedParamTest : public ::testing::Test {
 protected:
  SourcedParamTest() {
    server_.require_proofs(key_.public_key());
    server_.on("GetCaBundle", [](const test::ReceivedCall& call) {
      v1::GetCaBundleResponse reply;
      const auto scope = call.request_as<v1::GetCaBundleRequest>().scope();
      reply.add_chain_pem("\n\n-----BEGIN CERTIFICATE-----\nA-" + scope + "\n-----END CERTIFICATE-----\n\n");
      reply.add_chain_pem("");
      reply.add_chain_pem("\n-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n\n\n");
      return Reply::ok(reply);
    });
    sign_for(kDay);
  }

  SourceContext context() {
    return {.client = AgentServiceClient(server_.channel(), signer_, ""),
            .node_id = "node-1",
            .org_id = "o-9",
            .project_id = "proj-7",
            .project_code = "p1",
            .pool = "db",
            .app_name = "shop",
            .resolver = store_,
            .pool_slot = 3,
            .resolver_wait = 100ms,
            .wall_clock = [] { return kNowPoint; }};
  }

  // Leaves valid from now for `lifetime` seconds, chain "CHAIN", no key in the reply.
  void sign_for(std::int64_t lifetime, std::string key_pem = "") {
    server_.on("SignCertificate", test::sign_certificate_handler(
                                      ca_, {.not_before = kNow,
                                            .not_after = kNow + lifetime,
                                            .chain = {"  CHAIN  \n", ""},
                                            .key_pem = std::move(key_pem)}));
  }

  SourceResult<std::optional<app::RenewalDelay>> resolve(const SourceContext& ctx,
                                                          Params& params,
                                                          const std::optional<app::ParamSchema>& s) {
    return runtime_.block_on(resolve_sourced_params(ctx, params, s));
  }

  // Nothing logged holds a private key.
  void expect_no_key_logged() {
    for (const auto& e : logs_.events()) {
      EXPECT_EQ(e.message.find("PRIVATE KEY"), std::string::npos) << e.message;
      for (const auto& [name, value] : e.fields) {
        EXPECT_EQ(value.find("PRIVATE KEY"), std::string::npos) << name << "=" << value;
      }
    }
  }

  std::vector<v1::SignCertificateRequest> sign_requests() {
    return server_.requests<v1::SignCertificateRequest>("SignCertificate");
  }

  test::LogRecorder logs_{"trace"};
  test::AgentTestServer server_;
  test::TestCa ca_;
  SigningKey key_ = test::signing_key(27);
  ProofSigner signer_{key_, [] { return kNow; }};
  ResolverStore store_;
  rt::Runtime runtime_{2};
};

TEST_F(SourcedParamTest, EveryKindGivesItsValueOrItsText) {
  ASSERT_EQ(store_.apply(resolver_state()), ResolverStore::Applied::yes);
  const std::string legacy_text =
      "x-source param v (endpoint.name): pool legacy arrived without endpoint exposure facts, so "
      "this node cannot name it; the server is older than this agent \xE2\x80\x94 upgrade the "
      "server";
  const struct {
    const char* name;
    std::string source;  // the "x-source" object
    std::function<void(SourceContext&)> change;
    std::string value;  // or the error text
    std::optional<Kind> kind{};
  } cases[] = {
      {"peers.any", R"({"kind": "peers.any"})", {}, "db.p1.z"},
      {"peers.gossip, other pool and project", R"({"kind": "peers.gossip", "params":
        {"pool": "cache", "project": "p2"}})", {}, "cache.p2.z"},
      {"empty pool param", R"({"kind": "peers.any", "params": {"pool": "", "project": ""}})", {},
       "db.p1.z"},
      {"peers.first", R"({"kind": "peers.first"})", {}, "db-1.p1.z"},
      {"peers.all, member order", R"({"kind": "peers.all"})", {}, "db-2.p1.z\ndb-1.p1.z"},
      {"peers.all by a service name", R"({"kind": "peers.all", "params": {"pool": "database"}})",
       {}, "database-2.p1.z\ndatabase-1.p1.z"},
      {"peers.all in another project", R"({"kind": "peers.all", "params": {"project": "p2"}})",
       {},
       "peers.all for pool db in project p2: this node's resolver state covers project p1 only",
       Kind::Invalid},
      {"peers.all, unknown pool", R"({"kind": "peers.all", "params": {"pool": "nosuch"}})", {},
       "peers.all for pool nosuch: no such pool in the pushed resolver state", Kind::Unavailable},
      {"peers.all, no members", R"({"kind": "peers.all", "params": {"pool": "idle"}})", {},
       "peers.all for pool idle: pool has no members yet", Kind::Unavailable},
      {"pool.slot", R"({"kind": "pool.slot"})", {}, "3"},
      {"pool.slot 0", R"({"kind": "pool.slot"})", [](SourceContext& c) { c.pool_slot = 0; },
       "pool.slot is unavailable: node holds no runtime slot", Kind::Invalid},
      {"pool.name", R"({"kind": "pool.name"})", {}, "db"},
      {"no pool name", R"({"kind": "pool.name"})", [](SourceContext& c) { c.pool.clear(); },
       "pool.name is unavailable: node summary carried no pool name", Kind::Invalid},
      {"ca.bundle, empty scope", R"({"kind": "ca.bundle", "params": {"scope": ""}})", {},
       "-----BEGIN CERTIFICATE-----\nA-proj:proj-7\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n"},
      {"ca.bundle, org", R"({"kind": "ca.bundle", "params": {"scope": "org"}})", {},
       "-----BEGIN CERTIFICATE-----\nA-org:o-9\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n"},
      {"ca.bundle, scope Org", R"({"kind": "ca.bundle", "params": {"scope": "Org"}})", {},
       "x-source ca.bundle scope Org is not supported", Kind::Invalid},
      {"ca.bundle, org without id", R"({"kind": "ca.bundle", "params": {"scope": "org"}})",
       [](SourceContext& c) { c.org_id.clear(); }, "no org scope available for ca.bundle",
       Kind::Invalid},
      {"ca.bundle, project without id", R"({"kind": "ca.bundle"})",
       [](SourceContext& c) { c.project_id.clear(); },
       "no project scope available for ca.bundle", Kind::Invalid},
      {"tls.keypair", R"({"kind": "tls.keypair"})", {},
       "x-source kind tls.keypair for param v is not supported on agent-hosted nodes",
       Kind::Invalid},
      {"kind compared exactly", R"({"kind": "Pool.Name"})", {},
       "x-source kind Pool.Name for param v is not supported on agent-hosted nodes",
       Kind::Invalid},
      {"two endpoints, none chosen", R"({"kind": "endpoint.name"})", {},
       "x-source param v (endpoint.name): app shop declares 2 endpoints (web, admin), so the "
       "sole-endpoint default does not apply; set params.endpoint to the one this param means",
       Kind::Invalid},
      {"unknown endpoint", R"({"kind": "endpoint.port", "params": {"endpoint": "api"}})", {},
       "x-source param v (endpoint.port): app shop declares no endpoint api; set "
       "params.endpoint to one of: web, admin",
       Kind::Invalid},
      {"https on 443, public without org code",
       R"({"kind": "endpoint.url", "params": {"endpoint": "web"}})", {},
       "https://storefront.p1.z"},
      {"http on 8080, no app: the pool",
       R"({"kind": "endpoint.url", "params": {"endpoint": "admin"}})", {},
       "http://db.p1.z:8080"},
      {"tcp on 5432, the sole endpoint", R"({"kind": "endpoint.url"})",
       [](SourceContext& c) { c.app_name = "cache"; }, "tcp://db.p1.z:5432"},
      {"endpoint.port", R"({"kind": "endpoint.port", "params": {"endpoint": "admin"}})", {},
       "8080"},
      {"endpoint.name", R"({"kind": "endpoint.name", "params": {"endpoint": "web"}})", {},
       "storefront.p1.z"},
      {"the node's pool by a service name", R"({"kind": "endpoint.name"})",
       [](SourceContext& c) {
         c.pool = "database";
         c.app_name = "cache";
       },
       "database.p1.z"},
      {"node's pool not pushed", R"({"kind": "endpoint.name"})",
       [](SourceContext& c) { c.pool = "web"; },
       "x-source param v (endpoint.name): pool web is not in the pushed resolver state yet",
       Kind::Unavailable},
      {"an empty declared protocol", R"({"kind": "endpoint.name"})",
       [](SourceContext& c) {
         c.pool = "legacy";
         c.app_name = "other";  // any endpoint of the pool counts
       },
       legacy_text, Kind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context();
    if (c.change) c.change(ctx);
    Params params;
    const auto schema = schema_of(R"({"properties": {"v": {"x-source": )" + c.source + "}}}");
    auto delay = resolve(ctx, params, schema);
    if (!c.kind) {
      ASSERT_TRUE(delay.has_value()) << delay.error().message;
      EXPECT_FALSE(delay->has_value());
      EXPECT_EQ(params, (Params{{"v", c.value}}));
    } else {
      ASSERT_FALSE(delay.has_value());
      EXPECT_EQ(delay.error(), (SourceError{*c.kind, c.value}));
      EXPECT_TRUE(params.empty());
    }
  }
  EXPECT_TRUE(server_.calls("SignCertificate").empty());
}

TEST_F(SourcedParamTest, CaBundleCalls) {
  const auto schema = schema_of(R"({"properties": {"ca": {"x-source": {"kind": "ca.bundle"}}}})");
  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::size_t calls;
    std::string error;  // empty: the handler's bundle
  } cases[] = {
      {"refused", {Reply::status(7, "not yours")}, 1,
       "GetCaBundle for proj:proj-7: PermissionDenied: not yours"},
      {"no chain", {Reply::ok(v1::GetCaBundleResponse())}, 1,
       "GetCaBundle for proj:proj-7: empty chain"},
      {"clock skew, then the bundle", {Reply::status(9, "skew").server_time(kNow + 60)}, 2, ""},
      {"waiting is no kind of its own here", {Reply::status(9, "not yet")}, 1,
       "GetCaBundle for proj:proj-7: FailedPrecondition: not yet"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : c.replies) server_.reply_once("GetCaBundle", r);
    Params params;
    auto delay = resolve(context(), params, schema);
    if (c.error.empty()) {
      ASSERT_TRUE(delay.has_value()) << delay.error().message;
      EXPECT_TRUE(params.at("ca").starts_with("-----BEGIN CERTIFICATE-----\nA-proj:proj-7\n"));
    } else {
      ASSERT_FALSE(delay.has_value());
      EXPECT_EQ(delay.error(), (SourceError{Kind::Unavailable, c.error}));
    }
    const auto calls = server_.calls("GetCaBundle");
    EXPECT_EQ(calls.size() - before, c.calls);
    before = calls.size();
    EXPECT_EQ(calls.back().header("x-qel-node-id"), "node-1");
  }
  EXPECT_EQ(signer_.offset(), 60);
}

TEST_F(SourcedParamTest, ResolverKindsWaitForAFirstState) {
  const auto schema = [](std::string_view kind) {
    return schema_of(R"({"properties": {"v": {"x-source": {"kind": ")" + std::string(kind) +
                     R"("}}}})");
  };
  const struct {
    std::string kind;
    std::string error;
  } cases[] = {
      {"peers.any", "internal zone unknown: no resolver state pushed to this node yet"},
      {"peers.all", "internal zone unknown: no resolver state pushed to this node yet"},
      {"endpoint.url", "x-source param v (endpoint.url): no resolver state pushed to this node yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Params params;
    auto delay = resolve(context(), params, schema(c.kind));
    ASSERT_FALSE(delay.has_value());
    EXPECT_EQ(delay.error(), (SourceError{Kind::Unavailable, c.error}));
  }

  // A state pushed while the call waits releases it (the wait is far longer than the test).
  auto ctx = context();
  ctx.resolver_wait = 10min;
  std::thread pusher([this] {
    std::this_thread::sleep_for(50ms);
    store_.apply(resolver_state());
  });
  Params params;
  auto delay = resolve(ctx, params, schema("peers.first"));
  pusher.join();
  ASSERT_TRUE(delay.has_value()) << delay.error().message;
  EXPECT_EQ(params.at("v"), "db-1.p1.z");
}

TEST_F(SourcedParamTest, ValuesGivenAreKeptAndEmptyOnesReplaced) {
  ASSERT_EQ(store_.apply(resolver_state()), ResolverStore::Applied::yes);
  const auto schema = schema_of(R"({"properties": {
      "ca": {"x-source": {"kind": "ca.bundle"}},
      "cert": {"x-source": {"kind": "tls.cert"}},
      "key": {"x-source": {"kind": "tls.key", "params": {"pair": "cert"}}},
      "name": {"x-source": {"kind": "pool.name"}},
      "plain": {"type": "string"},
      "slot": {"x-source": {"kind": "tls.keypair"}}}})");
  const Params given = {{"ca", "my ca"},    {"cert", "my cert"}, {"key", "my key"},
                        {"name", "mine"},   {"plain", ""},       {"slot", "x"},
                        {"undeclared", ""}};
  Params params = given;
  auto delay = resolve(context(), params, schema);
  ASSERT_TRUE(delay.has_value()) << delay.error().message;
  EXPECT_FALSE(delay->has_value());  // no leaf issued, none armed
  EXPECT_EQ(params, given);
  EXPECT_TRUE(server_.calls().empty());

  params["name"] = "";
  delay = resolve(context(), params, schema);
  ASSERT_TRUE(delay.has_value()) << delay.error().message;
  EXPECT_EQ(params.at("name"), "db");

  // No schema: nothing is touched.
  Params untouched = {{"a", ""}};
  delay = resolve(context(), untouched, std::nullopt);
  ASSERT_TRUE(delay.has_value());
  EXPECT_FALSE(delay->has_value());
  EXPECT_EQ(untouched, (Params{{"a", ""}}));
}

TEST_F(SourcedParamTest, FirstErrorEndsTheCallAndEarlierEntriesStay) {
  const auto schema = schema_of(R"({"properties": {
      "a_name": {"x-source": {"kind": "pool.name"}},
      "b_slot": {"x-source": {"kind": "pool.slot"}},
      "c_cert": {"x-source": {"kind": "tls.cert"}},
      "d_name": {"x-source": {"kind": "pool.name"}}}})");
  auto ctx = context();
  ctx.pool_slot = 0;
  Params params;
  auto delay = resolve(ctx, params, schema);
  ASSERT_FALSE(delay.has_value());
  EXPECT_EQ(delay.error().message, "pool.slot is unavailable: node holds no runtime slot");
  // The certificate comes first, then the other kinds in name order up to the failing one.
  EXPECT_EQ(params.size(), 2u);
  EXPECT_TRUE(params.contains("c_cert"));
  EXPECT_EQ(params.at("a_name"), "db");
}

// The issued leaf is for our key: the key we deliver is the leaf's key.
bool key_matches_leaf(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool matches = cert && key && X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return matches;
}

TEST_F(SourcedParamTest, IssuedLeafComesWithOurKeyAndItsRenewal) {
  const auto schema = schema_of(R"({"properties": {
      "cert": {"x-source": {"kind": "tls.cert", "params": {"sans": " a.example , ,b.example,"}}},
      "key": {"x-source": {"kind": "tls.key", "params": {"pair": "cert"}}}}})");
  Params params;
  auto delay = resolve(context(), params, schema);
  ASSERT_TRUE(delay.has_value()) << delay.error().message;

  const auto requests = sign_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].purpose(), "client_mtls");
  EXPECT_EQ(std::vector<std::string>(requests[0].sans().begin(), requests[0].sans().end()),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(requests[0].request_id().size(), 22u);
  EXPECT_EQ(server_.calls("SignCertificate")[0].header("x-qel-node-id"), "node-1");

  const std::string& cert = params.at("cert");
  EXPECT_TRUE(cert.ends_with("-----END CERTIFICATE-----\nCHAIN\n")) << cert;
  ASSERT_TRUE(params.at("key").starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(key_matches_leaf(cert, params.at("key")));
  auto names = app::leaf_subject_alt_names(cert);
  EXPECT_EQ(names, (std::vector<std::string>{"a.example", "b.example"}));

  // A 24-hour leaf from now renews between 13.6 and 18.4 hours from now.
  ASSERT_TRUE(delay->has_value());
  EXPECT_GE((*delay)->seconds, 13 * kHour + 36 * 60 - 1);
  EXPECT_LE((*delay)->seconds, 18 * kHour + 24 * 60);
  const auto armed = logs_.find("tls leaf renewal armed");
  ASSERT_TRUE(armed.has_value());
  EXPECT_EQ(armed->target, "qel_agent::apps::sourced_params");
  EXPECT_EQ(armed->fields.at("param"), "cert");
  EXPECT_EQ(armed->fields.at("renew_in_secs"), std::to_string((*delay)->seconds));
  expect_no_key_logged();
}

TEST_F(SourcedParamTest, RequestFieldsAndTheReplysKey) {
  const struct {
    const char* name;
    std::string cert_params;
    std::string purpose;
    std::vector<std::string> sans;
  } cases[] = {
      {"defaults", "{}", "client_mtls", {}},
      {"empty purpose stays empty", R"({"purpose": ""})", "", {}},
      {"purpose given", R"({"purpose": "server", "sans": "x.example"})", "server", {"x.example"}},
      {"sans of blanks", R"({"sans": " , "})", "client_mtls", {}},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params;
    auto delay = resolve(context(), params,
                         schema_of(R"({"properties": {"cert": {"x-source": {"kind": "tls.cert",
                             "params": )" + c.cert_params + "}}}}"));
    ASSERT_TRUE(delay.has_value()) << delay.error().message;
    const auto request = sign_requests().back();
    EXPECT_EQ(request.purpose(), c.purpose);
    EXPECT_EQ(std::vector<std::string>(request.sans().begin(), request.sans().end()), c.sans);
    ids.insert(request.request_id());
  }
  EXPECT_EQ(ids.size(), std::size(cases));  // a new id per issuance

  const std::string server_key = test::TestCa().issue({"k"}).key_pem;
  sign_for(kDay, server_key);
  const auto schema = schema_of(R"({"properties": {
      "cert": {"x-source": {"kind": "tls.cert"}},
      "key": {"x-source": {"kind": "tls.key", "params": {"pair": "cert"}}}}})");
  Params params;
  ASSERT_TRUE(resolve(context(), params, schema).has_value());
  EXPECT_EQ(params.at("key"), server_key);
  expect_no_key_logged();
}

TEST_F(SourcedParamTest, StatusesGiveKindsAfterAtMostOneRepeat) {
  const auto schema = schema_of(R"({"properties": {
      "cert": {"x-source": {"kind": "tls.cert"}},
      "key": {"x-source": {"kind": "tls.key", "params": {"pair": "cert"}}}}})");
  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::size_t calls;
    std::optional<SourceError> error;
  } cases[] = {
      {"clock skew, then the leaf", {Reply::status(9, "skew").server_time(kNow + 120)}, 2, {}},
      {"clock skew twice",
       {Reply::status(9, "skew").server_time(kNow + 120),
        Reply::status(9, "still skewed").server_time(kNow + 130)},
       2,
       SourceError{Kind::Waiting, "SignCertificate for cert: FailedPrecondition: still skewed"}},
      {"skew, then refused",
       {Reply::status(9, "skew").server_time(kNow + 140), Reply::status(7, "no")},
       2,
       SourceError{Kind::Invalid, "SignCertificate for cert: PermissionDenied: no"}},
      {"precondition without a time",
       {Reply::status(9, "ca not issued yet")},
       1,
       SourceError{Kind::Waiting, "SignCertificate for cert: FailedPrecondition: ca not issued yet"}},
      {"invalid argument", {Reply::status(3, "bad sans")}, 1,
       SourceError{Kind::Invalid, "SignCertificate for cert: InvalidArgument: bad sans"}},
      {"unavailable", {Reply::status(14, "down")}, 1,
       SourceError{Kind::Unavailable, "SignCertificate for cert: Unavailable: down"}},
      {"not found", {Reply::status(5, "what")}, 1,
       SourceError{Kind::Unavailable, "SignCertificate for cert: NotFound: what"}},
      {"unauthenticated", {Reply::status(16, "who")}, 1,
       SourceError{Kind::Unavailable, "SignCertificate for cert: Unauthenticated: who"}},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : c.replies) server_.reply_once("SignCertificate", r);
    Params params;
    auto delay = resolve(context(), params, schema);
    const auto calls = server_.calls("SignCertificate");
    ASSERT_EQ(calls.size() - before, c.calls);
    if (c.calls == 2) {
      // The repeat carries the same request: the same certification request and id.
      EXPECT_EQ(calls[before].request, calls[before + 1].request);
    }
    before = calls.size();
    if (!c.error) {
      ASSERT_TRUE(delay.has_value()) << delay.error().message;
      EXPECT_TRUE(key_matches_leaf(params.at("cert"), params.at("key")));
    } else {
      ASSERT_FALSE(delay.has_value());
      EXPECT_EQ(delay.error(), *c.error);
      EXPECT_TRUE(params.empty());
    }
  }
  EXPECT_EQ(signer_.offset(), 140);
  expect_no_key_logged();
}

TEST_F(SourcedParamTest, TheSmallestDelayWinsAndAnUnarmableLeafStaysDelivered) {
  server_.on("SignCertificate", [this](const test::ReceivedCall& call) {
    const auto purpose = call.request_as<v1::SignCertificateRequest>().purpose();
    const std::int64_t lifetime = purpose == "long" ? 90 * kDay : purpose == "day" ? kDay : 0;
    return test::sign_certificate_handler(
        ca_, {.not_before = kNow, .not_after = kNow + lifetime})(call);
  });
  const auto schema = schema_of(R"({"properties": {
      "a": {"x-source": {"kind": "tls.cert", "params": {"purpose": "long"}}},
      "b": {"x-source": {"kind": "tls.cert", "params": {"purpose": "day"}}},
      "c": {"x-source": {"kind": "tls.cert", "params": {"purpose": "long"}}}}})");
  Params params;
  auto delay = resolve(context(), params, schema);
  ASSERT_TRUE(delay.has_value()) << delay.error().message;
  ASSERT_TRUE(delay->has_value());
  EXPECT_LE((*delay)->seconds, 18 * kHour + 24 * 60);
  EXPECT_EQ(logs_.count("tls leaf renewal armed"), 3u);

  // An empty window: the value stays, a warning, no delay.
  const auto empty = schema_of(
      R"({"properties": {"e": {"x-source": {"kind": "tls.cert", "params": {"purpose": ""}}}}})");
  Params kept;
  delay = resolve(context(), kept, empty);
  ASSERT_TRUE(delay.has_value()) << delay.error().message;
  EXPECT_FALSE(delay->has_value());
  EXPECT_TRUE(kept.at("e").starts_with("-----BEGIN CERTIFICATE-----"));
  const auto warned = logs_.find("tls leaf renewal NOT armed; this certificate will expire unattended");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, log::LogLevel::Warn);
  EXPECT_EQ(warned->fields.at("param"), "e");
  EXPECT_EQ(warned->fields.at("reason"),
            "leaf validity window is empty (notBefore " + std::to_string(kNow) + ", notAfter " +
                std::to_string(kNow) + ")");
}

TEST_F(SourcedParamTest, KeysGoToTheFirstFreeParameterPairedWithTheirCertificate) {
  const std::string cert = R"("cert": {"x-source": {"kind": "tls.cert"}})";
  const auto key = [](std::string name, std::string pair) {
    const std::string params = pair.empty() ? "{}" : R"({"pair": ")" + pair + "\"}";
    return "\"" + name + R"(": {"x-source": {"kind": "tls.key", "params": )" + params + "}}";
  };
  const struct {
    const char* name;
    std::string properties;
    Params given;
    std::vector<std::string> with_key;  // parameters holding the key afterwards
    std::optional<std::string> error;
  } cases[] = {
      {"two keys, one certificate", cert + "," + key("k1", "cert") + "," + key("k2", "cert"), {},
       {"k1"}, "x-source param k2 (tls.key) has no paired certificate value"},
      {"the second has an empty entry",
       cert + "," + key("k1", "cert") + "," + key("k2", "cert"), {{"k2", ""}}, {"k1"}, {}},
      {"the first has a value", cert + "," + key("k1", "cert") + "," + key("k2", "cert"),
       {{"k1", "mine"}}, {"k2"}, {}},
      {"an existing empty entry is filled", cert + "," + key("k1", "cert"), {{"k1", ""}}, {"k1"},
       {}},
      {"pair compared exactly", cert + "," + key("k1", "Cert"), {{"k1", ""}}, {}, {}},
      {"no pair param", cert + "," + key("k1", ""), {}, {},
       "x-source param k1 (tls.key) has no paired certificate value"},
      {"no taker", cert, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params = c.given;
    auto delay = resolve(context(), params, schema_of("{\"properties\": {" + c.properties + "}}"));
    if (c.error) {
      ASSERT_FALSE(delay.has_value());
      EXPECT_EQ(delay.error(), (SourceError{Kind::Invalid, *c.error}));
    } else {
      ASSERT_TRUE(delay.has_value()) << delay.error().message;
    }
    for (const auto& [name, value] : params) {
      const bool holds_key = value.find("PRIVATE KEY") != std::string::npos;
      const bool expected = std::find(c.with_key.begin(), c.with_key.end(), name) != c.with_key.end();
      EXPECT_EQ(holds_key, expected) << name;
      if (holds_key) {
        EXPECT_TRUE(key_matches_leaf(params.at("cert"), value));
      }
    }
    if (c.error) {
      EXPECT_EQ(c.error->find("PRIVATE"), std::string::npos);
    }
  }
  expect_no_key_logged();
}

// The leaf key reaches the disk only as the "tls.key" parameter's own private file: never a
// variable, never a secret reference.
TEST_F(SourcedParamTest, TheKeyReachesTheAppOnlyAsAPrivateFile) {
  const auto schema = schema_of(R"({"properties": {
      "cert": {"x-source": {"kind": "tls.cert"}},
      "key": {"sensitive": true, "x-source": {"kind": "tls.key", "params": {"pair": "cert"}}}}})");
  Params params;
  ASSERT_TRUE(resolve(context(), params, schema).has_value());
  const std::string key = params.at("key");

  test::TempDir root;
  const auto app_dir = root / "apps" / "shop" / "default";
  std::filesystem::create_directories(app_dir);
  const mode_t old_mask = ::umask(0);
  auto dir = app::prepare_params_dir(app_dir);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto env = runtime_.block_on(app::build_phase_env(nullptr, *dir, "default", std::nullopt,
                                                    app::build_param_map(params, schema)));
  ::umask(old_mask);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  for (const auto& [name, value] : env->vars) {
    EXPECT_EQ(value.find("PRIVATE KEY"), std::string::npos) << name;
  }
  ASSERT_EQ(env->runtime_files, (std::vector<std::filesystem::path>{*dir / "key"}));
  struct stat st {};
  ASSERT_EQ(::lstat((*dir / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(*dir / "key", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), key);
  expect_no_key_logged();
}

}  // namespace
}  // namespace qel::agent
