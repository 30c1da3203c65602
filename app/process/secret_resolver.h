// Turns a secret reference into the secret, for parameters delivered as secret references.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "rt/result.h"

namespace qel::app {

class SecretResolver {
 public:
  virtual ~SecretResolver() = default;
  // The secret's bytes exactly as held (not necessarily text), or an error whose message the
  // caller puts after "resolve secret {reference}: ". `reference` is borrowed until the
  // returned awaitable completes. One resolution at a time per caller; the secret must not
  // be logged, kept or put in an error text.
  virtual boost::asio::awaitable<Result<std::string>> resolve(const std::string& reference) = 0;
};

}  // namespace qel::app
