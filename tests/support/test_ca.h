#pragma once

#include <string>
#include <vector>

namespace qel::test {

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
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

 private:
  struct Impl;
  Impl* impl_;
  std::string cert_pem_;
};

}  // namespace qel::test
