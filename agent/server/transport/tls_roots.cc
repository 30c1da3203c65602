/*
 * Reads the PEM bundle of trusted roots into a string and checks that it holds a certificate
 * header before handing it on.
 */
#include "agent/server/transport/tls_roots.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qel::agent {

Result<std::string> os_root_certificates() {
  const char* env = std::getenv("SSL_CERT_FILE");
  // An empty SSL_CERT_FILE counts as unset and selects OpenSSL's default path.
  std::string path = env && *env ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("no native root CA certificates found (errors: cannot read " + path + ")");
  std::ostringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail("no native root CA certificates found (errors: no certificate in " + path + ")");
  }
  return pem;
}

}  // namespace qel::agent
