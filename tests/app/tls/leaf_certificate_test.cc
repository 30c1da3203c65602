/*
 * Issues leaf certificates from a test CA and checks what is read back from their PEM text:
 * serial, validity, DNS names, and whether a set of wanted names is covered. Each reader takes the
 * PEM text itself, so the tests also compare the errors that different readers give for the same
 * bad text. The last test reads a leaf made by the openssl tool, so that the readers are not
 * checked against the test CA alone.
 */
#include "app/tls/leaf_certificate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/process/run_blocking.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qel::app {
namespace {

using namespace std::string_literals;

// Seconds since the Unix epoch. Leaves issued from here ended long ago and still read, because
// reading does not compare them with the current time.
constexpr std::int64_t kT0 = 1'700'000'000;

std::string leaf(const test::TestCa& ca, std::optional<std::string> sans,
                 std::string serial = "1") {
  return ca
      .issue_leaf({.not_before = kT0,
                   .not_after = kT0 + 86400,
                   .serial_hex = std::move(serial),
                   .subject_alt_names = std::move(sans)})
      .cert_pem;
}

// The base64 lines of a PEM text, without its BEGIN and END lines.
std::string body_of(const std::string& pem) {
  // The text returned keeps its last line end, so a caller can put an END line straight after it.
  const auto start = pem.find('\n') + 1;
  return pem.substr(start, pem.find("-----END") - start);
}

// Gives success a text of its own, so a comparison fails readably instead of asking a good result
// for its error.
std::string error_of(const AppResult<LeafCertificateInfo>& r) {
  return r ? "no error" : r.error().message();
}

// Text before the first BEGIN line and everything after its END line is ignored, so a chain may
// follow the leaf. BEGIN must start its line and close with dashes, but the labels are not
// checked, not even against each other. Blanks may trail a line but not stand inside one, and
// base64 padding is required.
TEST(LeafCertificate, PemReaderTakesTheFirstBlockByItsLines) {
  test::TestCa ca;
  const auto a = leaf(ca, std::nullopt, "a1");
  const auto b = leaf(ca, std::nullopt, "b2");
  auto crlf = a;
  // Each step skips the inserted CR and the LF behind it. A step of 1 would find the same LF again
  // and never end.
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2)
    crlf.insert(at, "\r");
  std::string trailing_blanks;
  std::istringstream lines(a);
  // getline drops the line end, so the blanks land in front of the new one, on the BEGIN and END
  // lines too.
  for (std::string line; std::getline(lines, line);) trailing_blanks += line + " \t\n";

  const struct {
    const char* name;
    std::string text;
    std::string serial;  // or the error
  } cases[] = {
      {"the leaf followed by its chain", a + b + ca.cert_pem(), "a1"},
      {"text before the block", "issued for svc-a\n" + b, "b2"},
      {"CR LF line ends", crlf, "a1"},
      {"blanks after body lines", trailing_blanks, "a1"},
      {"any label", "-----BEGIN X509 CRL-----\n" + body_of(a) + "-----END WHATEVER-----\n", "a1"},
      {"no line end after END", a.substr(0, a.size() - 1), "a1"},
      {"empty text", "", "no certificate PEM block"},
      {"bare base64", body_of(a), "no certificate PEM block"},
      {"an indented BEGIN line is no BEGIN line", " " + a, "no certificate PEM block"},
      {"BEGIN without END", a.substr(0, a.find("-----END")),
       "certificate PEM does not decode: incomplete PEM"},
      {"BEGIN line without closing dashes", "-----BEGIN CERTIFICATE\n" + a.substr(a.find('\n') + 1),
       "certificate PEM does not decode: invalid header"},
      {"BEGIN line with only one dash after the label",
       "-----BEGIN CERTIFICATE-\n" + a.substr(a.find('\n') + 1),
       "certificate PEM does not decode: invalid header"},
      {"a blank inside a body line",
       "-----BEGIN CERTIFICATE-----\nMII B\n-----END CERTIFICATE-----\n",
       "certificate PEM does not decode: base64 decode error"},
      {"missing padding", "-----BEGIN CERTIFICATE-----\nZg\n-----END CERTIFICATE-----\n",
       "certificate PEM does not decode: base64 decode error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_leaf_certificate(c.text);
    // A serial is hex digits without a space, and the expected messages all contain one, so a
    // space tells which of the two the case holds.
    if (c.serial.find(' ') == std::string::npos) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->serial, c.serial);
    } else {
      EXPECT_EQ(error_of(r), c.serial);
    }
  }
}

// The PEM layer accepts these texts, so they fail one step later than those above, under a prefix
// of their own.
TEST(LeafCertificate, BlocksThatAreNoCertificateDoNotParse) {
  test::TestCa ca;
  const auto id = ca.issue_leaf({.not_before = kT0, .not_after = kT0 + 1});
  const std::string texts[] = {
      id.key_pem + id.cert_pem,  // the key's bytes are read as a certificate
      "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",  // no bytes at all
      "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto r = parse_leaf_certificate(text);
    ASSERT_FALSE(r.has_value());
    const std::string prefix = "leaf certificate does not parse: ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    // The parser's own words follow the prefix. They are not pinned down, but there must be some.
    EXPECT_GT(r.error().message().size(), prefix.size());
    EXPECT_FALSE(leaf_validity(text).has_value());
    // Asking for the names fails on the same certificate, so the message must be the same and not
    // one about names.
    EXPECT_EQ(leaf_subject_alt_names(text).error().message(), r.error().message());
  }
}

// Serials read as lower-case hex without leading zeros, so "0A" gives "a", but zero itself stays
// "0". Times are signed 64-bit seconds: -86400 lies one day before the epoch, and 253402300799
// does not fit in 32 bits.
TEST(LeafCertificate, SerialAndValidityAsTheCertificateStatesThem) {
  test::TestCa ca;
  const struct {
    std::string serial_hex;
    std::int64_t not_before, not_after;
    std::string serial;
  } cases[] = {
      {"0", kT0, kT0 + 1, "0"},
      {"00FF", kT0, kT0 + 1, "ff"},  // DER 00 ff: the zero byte is no digit
      {"ff", kT0, kT0 + 1, "ff"},
      {"0A", kT0, kT0 + 1, "a"},
      {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0, 1,
       "7fffffffffffffffffffffffffffffffffffffff"},  // 20 bytes, the most a serial may hold
      {"1", -86400, 2524608000, "1"},                // 1969 (UTCTime) to 2050 (GeneralizedTime)
      {"1", kT0, 253402300799, "1"},                 // 9999-12-31T23:59:59Z
      {"1", kT0, kT0, "1"},                          // an empty window reads as it is
  };
  for (const auto& c : cases) {
    // Several cases share the serial "1", so the end time is added to tell them apart.
    SCOPED_TRACE(c.serial_hex + " " + std::to_string(c.not_after));
    const auto pem =
        ca.issue_leaf(
              {.not_before = c.not_before, .not_after = c.not_after, .serial_hex = c.serial_hex})
            .cert_pem;
    auto info = parse_leaf_certificate(pem);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(*info, (LeafCertificateInfo{c.serial, c.not_after}));
    // The info holds only the end of the validity, so the start is checked through leaf_validity.
    EXPECT_EQ(leaf_validity(pem), (LeafValidity{c.not_before, c.not_after}));
  }
}

TEST(LeafCertificate, SubjectAltNamesAreTheDnsEntriesInOrderLowerCased) {
  test::TestCa ca;
  const struct {
    const char* name;
    std::optional<std::string> sans;
    // A leaf without the extension and one whose extension has no DNS entry both give an empty
    // list, not an error.
    std::vector<std::string> dns;
  } cases[] = {
      {"no extension", std::nullopt, {}},
      {"every kind of name",
       "DNS:Svc-A.Example,IP:10.0.0.1,URI:https://b.example/,email:ops@c.example,"
       "RID:1.2.3.4,DNS:*.Web.example,IP:::1,"
       "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@d.example,DNS:z.example",
       {"svc-a.example", "*.web.example", "z.example"}},
      {"only other kinds", "IP:10.0.0.1,URI:https://b.example/", {}},
      {"order kept, duplicates too", "DNS:b,DNS:a,DNS:b", {"b", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = leaf_subject_alt_names(leaf(ca, c.sans));
    ASSERT_TRUE(names.has_value()) << names.error().message();
    EXPECT_EQ(*names, c.dns);
  }

  // An extension that does not decode is different from one that is absent: it must give an error
  // and not pass for a leaf without names.
  const auto broken = ca.issue_leaf({.not_before = kT0,
                                     .not_after = kT0 + 1,
                                     .subject_alt_names = "DNS:a.example",
                                     .unreadable_subject_alt_names = true})
                          .cert_pem;
  ASSERT_TRUE(parse_leaf_certificate(broken).has_value());  // the certificate itself reads
  auto names = leaf_subject_alt_names(broken);
  ASSERT_FALSE(names.has_value());
  const std::string prefix = "subject alternative names do not parse: ";
  EXPECT_TRUE(names.error().message().starts_with(prefix)) << names.error().message();
  EXPECT_GT(names.error().message().size(), prefix.size());
  // No names are asked for, which a readable leaf would satisfy, yet the unreadable extension
  // still has to be reported.
  EXPECT_EQ(leaf_covers_names(broken, std::vector<std::string>{}).error().message(),
            names.error().message());
}

// A wanted name must equal a DNS entry as text once ASCII letters are folded, so "*.web.example"
// does not cover "x.web.example". All wanted names have to be found, in any order, which makes an
// empty list covered even by a leaf without names.
TEST(LeafCertificate, CoversNamesUnderAsciiCaseFolding) {
  test::TestCa ca;
  const auto named = leaf(ca, "DNS:svc-a,DNS:*.web.example,DNS:b.example,IP:10.0.0.1");
  const auto ip_only = leaf(ca, "IP:10.0.0.1");
  const auto none = leaf(ca, std::nullopt);
  const struct {
    const char* name;
    // Refers to one of the leaves above, so the table must not outlive them or be given a
    // temporary.
    const std::string& pem;
    std::vector<std::string> wanted;
    bool covered;
  } cases[] = {
      {"nothing asked, leaf without names", none, {}, true},
      {"nothing asked", named, {}, true},
      {"folded case", named, {"Svc-A"}, true},
      {"all of them", named, {"B.EXAMPLE", "svc-a"}, true},
      {"one missing", named, {"svc-a", "c.example"}, false},
      {"a wildcard matches only itself", named, {"x.web.example"}, false},
      {"the wildcard text itself", named, {"*.WEB.example"}, true},
      {"not trimmed", named, {" svc-a"}, false},
      {"an IP entry is no name", named, {"10.0.0.1"}, false},
      {"leaf without DNS entries", ip_only, {"svc-a"}, false},
      {"leaf without extension", none, {"svc-a"}, false},
      {"no Unicode folding", named, {"svc-\xC3\x84"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto covered = leaf_covers_names(c.pem, c.wanted);
    ASSERT_TRUE(covered.has_value()) << covered.error().message();
    EXPECT_EQ(*covered, c.covered);
  }
  // The text has to hold a certificate even when no names are asked for.
  EXPECT_EQ(leaf_covers_names("", std::vector<std::string>{}).error().message(),
            "no certificate PEM block");
}

// A leaf made by the openssl tool, not by the test CA, reads back with the tool's own values.
TEST(LeafCertificate, ReadsALeafMadeByTheOpensslTool) {
  test::TempDir dir;
  const auto before = std::chrono::system_clock::now();
  ProcessCommand req;
  req.program = "openssl";
  // With -x509 the tool signs a certificate itself instead of writing a request, and -nodes leaves
  // the key unencrypted so that no passphrase is asked for.
  req.args = {"req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:P-256",
              "-nodes",
              "-keyout",
              (dir / "key.pem").string(),
              "-out",
              (dir / "cert.pem").string(),
              "-subj",
              "/CN=svc-a",
              "-days",
              "90",
              "-set_serial",
              "0x00C0FFEE",
              "-addext",
              "subjectAltName=DNS:Svc-A.example,IP:10.0.0.1,DNS:b.example"};
  auto made = run_captured(req, std::chrono::seconds(60));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // A run that completed may still have failed, so the exit status is checked apart from the
  // result, with the tool's error output as the message.
  ASSERT_TRUE(made->status.success()) << made->err;
  const auto after = std::chrono::system_clock::now();

  std::ifstream in(dir / "cert.pem");
  std::stringstream text;
  text << in.rdbuf();
  auto info = parse_leaf_certificate(text.str());
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // The leading zero byte of 0x00C0FFEE is not part of the number read back.
  EXPECT_EQ(info->serial, "c0ffee");
  using std::chrono::system_clock;
  const std::int64_t days90 = 90 * 86400;
  // The tool takes the start time from the clock while it runs, so the end can only be placed
  // between the two readings plus 90 days. The upper bound allows one more second because the
  // times are in whole seconds.
  EXPECT_GE(info->not_after, system_clock::to_time_t(before) + days90);
  EXPECT_LE(info->not_after, system_clock::to_time_t(after) + days90 + 1);
  // The IP entry between the two DNS names is passed over and their order is kept.
  EXPECT_EQ(leaf_subject_alt_names(text.str()),
            (std::vector<std::string>{"svc-a.example", "b.example"}));
  EXPECT_EQ(leaf_covers_names(text.str(), std::vector<std::string>{"SVC-A.example", "b.example"}),
            true);
}

}  // namespace
}  // namespace qel::app
