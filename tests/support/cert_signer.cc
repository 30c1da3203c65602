/*
 * Builds an AgentTestServer handler that turns each certificate request into a leaf signed by the
 * given CA, then fills the reply from the script.
 */
#include "tests/support/cert_signer.h"

#include "proto/agent.pb.h"

namespace qel::test {

Handler sign_certificate_handler(const TestCa& ca, SignCertificateScript script) {
  // The script is moved into the closure, while the CA is held by reference.
  return [&ca, script = std::move(script)](const ReceivedCall& call) {
    const auto request = call.request_as<agent::v1::SignCertificateRequest>();
    const RequestSignSpec spec{.not_before = script.not_before,
                               .not_after = script.not_after,
                               .dns_names = {request.sans().begin(), request.sans().end()}};
    auto leaf = ca.sign_request(request.csr_pem(), spec);
    // Status 3 is INVALID_ARGUMENT.
    if (!leaf) return Reply::status(3, "invalid csr");
    agent::v1::SignCertificateResponse reply;
    reply.set_leaf_pem(*leaf);
    for (const auto& pem : script.chain) reply.add_chain_pem(pem);
    reply.set_not_after_unix(script.not_after);
    reply.set_key_pem(script.key_pem);
    return Reply::ok(reply);
  };
}

}  // namespace qel::test
