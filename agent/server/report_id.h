// Ids of the reports the agent sends, so that the server can tell a repeated report from a
// new one.
#pragma once

#include <string>

namespace qel::agent {

// 16 random bytes from the cryptographic generator in unpadded base64url: 22 characters.
std::string random_report_id();

}  // namespace qel::agent
