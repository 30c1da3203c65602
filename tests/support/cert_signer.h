// A SignCertificate handler for AgentTestServer that really signs: the leaf is issued by a
// TestCa for the key of the request it receives, with the request's "sans" as its names.
//
//   TestCa ca;
//   server.on("SignCertificate", sign_certificate_handler(ca, {.not_before = now,
//                                                              .not_after = now + 86400}));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/agent_server.h"
#include "tests/support/test_ca.h"

namespace qel::test {

struct SignCertificateScript {
  std::int64_t not_before = 0;  // the leaf's window, Unix seconds
  std::int64_t not_after = 0;
  std::vector<std::string> chain{};  // chain_pem as sent
  std::string key_pem{};             // sent when not empty
};

// The handler: SignCertificateResponse{leaf_pem, chain_pem, not_after_unix, key_pem}; a
// request whose csr_pem does not parse or verify gets INVALID_ARGUMENT "invalid csr". `ca`
// must outlive the server's use of the handler.
Handler sign_certificate_handler(const TestCa& ca, SignCertificateScript script);

}  // namespace qel::test
