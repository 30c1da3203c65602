// The operating system's trusted root certificates, the only trust anchors of the server
// connections.
#pragma once

#include <string>

#include "rt/result.h"

namespace qel::agent {

// The PEM bundle named by SSL_CERT_FILE when set, else the system's default bundle (the same
// file OpenSSL's default verify paths use). Read anew on every call. Fails when the file cannot
// be read or holds no certificate: "no native root CA certificates found (errors: ...)".
Result<std::string> os_root_certificates();

}  // namespace qel::agent
