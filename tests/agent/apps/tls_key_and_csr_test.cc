/*
 * Puts the generated TLS key and certificate request, and the renewal delay worked out from an
 * issued leaf, before the openssl command line tool as an independent judge. The tests write the
 * PEM texts into a temporary directory, run the tool on those files and compare what it prints or
 * issues with what the agent code produced. The openssl program has to be installed where the
 * tests run.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/apps/sourced_params.h"
#include "tests/support/child_process.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the CR LF line ends as generated, and the stream closes on return, so the tool
// finds a complete file.
void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The openssl tool's run; fails the test when it does not exit 0.
std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  const auto run = test::run_process(args);
  // An EXPECT, because ASSERT cannot be used in a function that returns a value; after a failed
  // run the caller still gets whatever was printed.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // The search goes on one character after the last match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every line ends CR LF, no body line is longer than 64 characters.
void expect_crlf_pem(std::string_view pem, std::string_view label) {
  EXPECT_TRUE(pem.starts_with("-----BEGIN " + std::string(label) + "-----\r\n"));
  EXPECT_TRUE(pem.ends_with("-----END " + std::string(label) + "-----\r\n"));
  std::size_t start = 0;
  for (auto lf = pem.find('\n'); lf != std::string_view::npos; lf = pem.find('\n', start)) {
    // A bare LF at the start of a line would make lf equal start, and the length lf - 1 - start
    // below would wrap around.
    ASSERT_GT(lf, start);
    EXPECT_EQ(pem[lf - 1], '\r');
    const auto line = pem.substr(start, lf - 1 - start);
    if (!line.starts_with("-----")) {
      EXPECT_LE(line.size(), 64u);
    }
    start = lf + 1;
  }
  // Holds when the last character is an LF; text after it would leave start short of the end.
  EXPECT_EQ(start, pem.size());
}

TEST(TlsKeyAndCsr, TheOpensslToolReadsTheRequestAndKey) {
  test::TempDir dir;
  auto made = generate_tls_key_and_csr();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  expect_crlf_pem(made->key_pem, "PRIVATE KEY");
  expect_crlf_pem(made->csr_pem, "CERTIFICATE REQUEST");
  const auto csr = (dir / "req.pem").string();
  const auto key = (dir / "key.pem").string();
  write(csr, made->csr_pem);
  write(key, made->key_pem);

  openssl({"req", "-in", csr, "-noout", "-verify"});
  const auto text = openssl({"req", "-in", csr, "-noout", "-text"});
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = qel-agent leaf"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
  // One attribute, the extension request, holding subjectAltName DNS:ignored alone.
  EXPECT_NE(text.find("Requested Extensions:"), std::string::npos) << text;
  EXPECT_EQ(count(text, "X509v3"), 1u) << text;
  EXPECT_NE(text.find("X509v3 Subject Alternative Name:"), std::string::npos) << text;
  EXPECT_EQ(count(text, "DNS:"), 1u) << text;
  EXPECT_NE(text.find("DNS:ignored"), std::string::npos) << text;
  const auto attributes = text.substr(text.find("Attributes:"));
  // The cut before the signature keeps its colon-separated hex bytes out of the count; a further
  // attribute or extension would raise it above four.
  EXPECT_EQ(count(attributes.substr(0, attributes.find("Signature Algorithm")), ":"), 4u)
      << "Attributes:, Requested Extensions:, the extension's name and DNS:\n"
      << attributes;

  // The key is the request's key, in PKCS#8.
  EXPECT_EQ(openssl({"pkey", "-in", key, "-pubout"}),
            openssl({"req", "-in", csr, "-noout", "-pubkey"}));
  // The bare EC private key form names the curve alone, so this algorithm name shows the PKCS#8
  // wrapping.
  EXPECT_NE(openssl({"asn1parse", "-in", key}).find(":id-ecPublicKey"), std::string::npos);

  auto again = generate_tls_key_and_csr();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->key_pem, made->key_pem);
  EXPECT_NE(again->csr_pem, made->csr_pem);
}

// A 90-day leaf that the openssl tool's own CA issues for our request is renewed between 51
// and 69 days from now.
TEST(TlsKeyAndCsr, ANinetyDayLeafOfTheOpensslToolArmsItsRenewal) {
  test::LogRecorder logs("qel_agent::apps::sourced_params=info");
  test::TempDir dir;
  const auto ca_key = (dir / "ca.key").string();
  const auto ca_cert = (dir / "ca.pem").string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", ca_key, "-out", ca_cert, "-subj", "/CN=tool CA", "-days", "2"});
  auto made = generate_tls_key_and_csr();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const auto csr = (dir / "req.pem").string();
  write(csr, made->csr_pem);
  const auto leaf = (dir / "leaf.pem").string();
  openssl({"x509", "-req", "-in", csr, "-days", "90", "-CA", ca_cert, "-CAkey", ca_key,
           "-set_serial", "7", "-out", leaf});

  const auto delay =
      arm_tls_renewal("cert", read(leaf), [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(delay.has_value());
  constexpr std::int64_t kDay = 86400;
  // The leaf's notBefore is a moment before now, so the shortest delay is a little under
  // 51 days.
  EXPECT_GE(delay->seconds, 51 * kDay - 600);
  // Time passed since the issue can only shorten the delay, so the upper bound needs no slack: 69
  // * 86400 = 5961600 seconds.
  EXPECT_LT(delay->seconds, 69 * kDay);
  const auto armed = logs.find("tls leaf renewal armed");
  ASSERT_TRUE(armed.has_value());
  EXPECT_EQ(armed->fields.at("param"), "cert");
  EXPECT_EQ(armed->fields.at("renew_in_secs"), std::to_string(delay->seconds));
}

}  // namespace
}  // namespace qel::agent
