// What a registry client authenticates with.
#pragma once

#include <string>
#include <variant>

namespace qel::app {

// Sent as HTTP Basic authorization once the registry asked for it, and to a token endpoint
// when a bearer token must be fetched.
struct BasicCredential {
  std::string username{};
  std::string password{};
};

// Sent as HTTP Bearer authorization on every request that has no cached token.
struct BearerCredential {
  std::string token{};
};

// No authorization; bearer tokens may still be fetched anonymously.
struct AnonymousCredential {};

using RegistryCredential = std::variant<AnonymousCredential, BasicCredential, BearerCredential>;

}  // namespace qel::app
