#include "agent/apps/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/process/param_files.h"
#include "app/process/phase_env.h"
#include "proto/agent.pb.h"
#include "rt/runtime.h"
#include "tests/support/agent_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Reply;

constexpr std::int64_t kNow = 1'700'000'000;
// Distinct enough to search every log event for; NUL, 0xFF and a line end among its bytes.
constexpr std::string_view kMarker = "S3CR3T";
const std::string kSecret =
    "S3CR3T\0\xff"
    "tail\n"s;

class SecretResolverTest : public ::testing::Test {
 protected:
  SecretResolverTest() {
    server_.require_proofs(key_.public_key());
    server_.set_secrets({{"vault://db", kSecret}, {"vault://empty", ""}});
  }

  Result<std::string> resolve(const std::string& reference) {
    return runtime_.block_on(resolver_.resolve(reference));
  }

  // No event, whatever its level, holds the secret in its message or a field.
  void expect_secret_never_logged() {
    for (const auto& e : logs_.events()) {
      EXPECT_EQ(e.message.find(kMarker), std::string::npos) << e.message;
      for (const auto& [name, value] : e.fields) {
        EXPECT_EQ(value.find(kMarker), std::string::npos) << name << "=" << value;
      }
    }
  }

  test::LogRecorder logs_{"trace"};
  test::AgentTestServer server_;
  SigningKey key_ = test::signing_key(33);
  ProofSigner signer_{key_, [] { return kNow; }};
  rt::Runtime runtime_{2};
  ServerSecretResolver resolver_{AgentServiceClient(server_.channel(), signer_, ""), "node-1"};
};

TEST_F(SecretResolverTest, BytesComeBackUnchanged) {
  auto value = resolve("vault://db");
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, kSecret);  // NUL, 0xFF and the line end included

  auto empty = resolve("vault://empty");  // a reply without the field
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  const auto calls = server_.calls("GetSecret");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("x-qel-node-id"), "node-1");
  EXPECT_TRUE(calls[0].header("x-qel-proof").has_value());
  EXPECT_EQ(server_.requests<v1::GetSecretRequest>("GetSecret")[1].reference(), "vault://empty");
  expect_secret_never_logged();
}

TEST_F(SecretResolverTest, FailuresNameTheReferenceAndTheStatus) {
  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::string reference;
    std::size_t calls;
    std::string error;  // empty: the secret comes back
  } cases[] = {
      {"unknown reference",
       {},
       "vault://missing",
       1,
       "GetSecret for vault://missing: NotFound: secret not found"},
      {"clock skew, then the value",
       {Reply::status(9, "clock skew").server_time(kNow + 30)},
       "vault://db",
       2,
       ""},
      {"clock skew twice",
       {Reply::status(9, "clock skew").server_time(kNow + 30),
        Reply::status(9, "still skewed").server_time(kNow + 40)},
       "vault://db",
       2,
       "GetSecret for vault://db: FailedPrecondition: still skewed"},
      {"refused",
       {Reply::status(7, "not yours")},
       "vault://db",
       1,
       "GetSecret for vault://db: PermissionDenied: not yours"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : c.replies) server_.reply_once("GetSecret", r);
    auto value = resolve(c.reference);
    if (c.error.empty()) {
      ASSERT_TRUE(value.has_value()) << value.error().message();
      EXPECT_EQ(*value, kSecret);
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().message(), c.error);
    }
    const auto calls = server_.calls("GetSecret").size();
    EXPECT_EQ(calls - before, c.calls);
    before = calls;
  }
  EXPECT_EQ(signer_.offset(), 40);
  expect_secret_never_logged();
}

TEST_F(SecretResolverTest, NothingIsSentBeforeTheAwaitAndTheReferenceIsCopied) {
  auto reference = std::make_unique<std::string>("vault://db");
  auto resolver = std::make_unique<ServerSecretResolver>(
      AgentServiceClient(server_.channel(), signer_, ""), "node-1");
  auto pending = resolver->resolve(*reference);
  // The caller's reference and the resolver may go before the await.
  *reference = "vault://overwritten";
  reference.reset();
  resolver.reset();
  EXPECT_TRUE(server_.calls().empty());

  auto value = runtime_.block_on(std::move(pending));
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, kSecret);
  EXPECT_EQ(server_.requests<v1::GetSecretRequest>("GetSecret").at(0).reference(), "vault://db");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Secrets reach the disk only as parameter files: new, private files in a private directory,
// never written through a link planted where one goes.
TEST_F(SecretResolverTest, SecretsReachDiskOnlyAsPrivateParameterFiles) {
  test::TempDir root;
  const auto tmp = root / "tmp";
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const auto app_dir = root / "apps" / "web" / "1.0";
  fs::create_directories(app_dir);
  // A umask that takes the owner's write and search bits must not change the modes.
  const mode_t old_mask = ::umask(0277);

  app::ParamEntries entries;
  entries["db_password"] = {"db_password", app::ParamValue::secret_ref("vault://db"), false,
                            app::ParamLifetime::startup};
  entries["tls_key"] = {"tls_key", app::ParamValue::text("-----BEGIN PRIVATE KEY-----\n"), true,
                        app::ParamLifetime::runtime};
  auto build = [&](std::optional<fs::path> dir) {
    return runtime_.block_on(
        app::build_phase_env(&resolver_, std::move(dir), "1.0", std::nullopt, entries));
  };

  // A start: the app's parameter directory.
  auto params = app::prepare_params_dir(app_dir);
  ASSERT_TRUE(params.has_value()) << params.error().message();
  auto start = build(*params);
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_EQ(mode_of(*params), 0700u);
  EXPECT_EQ(start->vars.at("DB_PASSWORD_FILE"), (*params / "db_password").string());
  EXPECT_EQ(read(*params / "db_password"), kSecret);
  EXPECT_EQ(mode_of(*params / "db_password"), 0600u);
  EXPECT_EQ(mode_of(*params / "tls_key"), 0600u);
  EXPECT_EQ(start->vars.count("DB_PASSWORD"), 0u);  // never a variable's value

  // An install: a private directory of its own in the temporary directory.
  auto install = build(std::nullopt);
  ASSERT_TRUE(install.has_value()) << install.error().message();
  ASSERT_TRUE(install->temp_dir.has_value());
  EXPECT_EQ(install->temp_dir->parent_path(), tmp);
  EXPECT_EQ(mode_of(*install->temp_dir), 0700u);
  ASSERT_EQ(install->startup_files.size(), 1u);
  EXPECT_EQ(install->startup_files[0].parent_path(), *install->temp_dir);
  EXPECT_EQ(read(install->startup_files[0]), kSecret);
  EXPECT_EQ(mode_of(install->startup_files[0]), 0600u);
  EXPECT_EQ(mode_of(install->runtime_files.at(0)), 0600u);
  app::remove_phase_files(*install);
  EXPECT_TRUE(fs::is_empty(tmp));

  // A link planted where the secret goes is not followed; nothing of the build stays.
  app::remove_params_dir(app_dir);
  params = app::prepare_params_dir(app_dir);
  ASSERT_TRUE(params.has_value());
  std::ofstream(root / "victim") << "untouched";
  fs::create_symlink(root / "victim", *params / "tls_key");
  auto planted = build(*params);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().message(),
            "write " + (*params / "tls_key").string() + ": File exists (os error 17)");
  EXPECT_EQ(read(root / "victim"), "untouched");
  // The secret, written first, was removed again: only the planted link is left.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*params / "db_password")));
  EXPECT_EQ(std::distance(fs::directory_iterator(*params), fs::directory_iterator()), 1);

  ::umask(old_mask);
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  expect_secret_never_logged();
}

}  // namespace
}  // namespace qel::agent
