#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// What a leaf issued by TestCa::issue_leaf holds.
struct LeafSpec {
  // The validity window in Unix seconds (UTC); any order, years 0 to 9999.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  // The serial number as big-endian hexadecimal digits ("ff" is encoded 00 ff, as DER needs).
  std::string serial_hex = "1";
  // The subjectAltName entries in OpenSSL's configuration form, in order
  // ("DNS:a.example,IP:10.0.0.1,URI:https://x,email:a@b,RID:1.2.3"); none: no extension.
  std::optional<std::string> subject_alt_names{};
  // Makes the subjectAltName extension hold bytes that are no GeneralNames (the certificate
  // itself still parses); subject_alt_names is then ignored.
  bool unreadable_subject_alt_names = false;
};

// What a certificate issued for a certification request (TestCa::sign_request) holds.
struct RequestSignSpec {
  std::int64_t not_before = 0;  // Unix seconds
  std::int64_t not_after = 0;
  // dNSName entries of the subjectAltName, in order; none: no extension. The request's own
  // extensions are not copied.
  std::vector<std::string> dns_names{};
  std::string serial_hex = "1";
};

// A certificate authority made fresh for one test (EC P-256, valid from an hour ago for a
// day). Clients trust cert_pem(); servers present identities it issues.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the given names: IP addresses become IP entries of the subject
  // alternative names, anything else DNS entries.
  TlsIdentity issue(const std::vector<std::string>& names = {"127.0.0.1", "::1",
                                                             "localhost"}) const;

  // A leaf with exactly the given window, serial and names, for a new P-256 key.
  TlsIdentity issue_leaf(const LeafSpec& spec) const;

  // A certificate (PEM) for the public key of the PEM certification request `csr_pem`, issued
  // as `spec` says; nullopt when the request does not parse or its signature does not verify
  // with its own key. Thread-safe.
  std::optional<std::string> sign_request(std::string_view csr_pem,
                                          const RequestSignSpec& spec) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string cert_pem_;
};

// A certificate signed by its own key (no authority), for the given names as TestCa::issue
// writes them.
TlsIdentity self_signed_identity(const std::vector<std::string>& names);

}  // namespace qel::test
