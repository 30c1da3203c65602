// One enrollment request: the node presents its registration token, public key and host
// facts, and the server's reply is classified.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/signing_key.h"

namespace qel::agent {

class HttpClient;

struct EnrollOutcome {
  struct Enrolled {
    std::string node_id;
    std::optional<std::uint64_t> heartbeat_interval_secs;
  };
  struct NotFound {};  // the server answered 404: it does not know the node
  struct Rejected {    // another 4xx: not worth retrying
    std::string message;
  };
  struct Failed {  // anything else: worth retrying
    std::string message;
  };
  std::variant<Enrolled, NotFound, Rejected, Failed> result;
};

// A silent server must not hold the node forever.
inline constexpr std::chrono::seconds kEnrollRequestLimit{60};

struct EnrollAttemptContext {
  std::string server_url;  // HTTP form of the server URL, the base of the request URL
  std::string token;       // the registration token; never logged or put in error texts
  SigningKey::PublicKey public_key{};
  HttpClient* http = nullptr;
  // Collects the host facts for one attempt (blocking). Tests substitute a fixed object.
  std::function<nlohmann::json(std::string_view server)> collect_facts;
  std::chrono::milliseconds time_limit = kEnrollRequestLimit;
};

// The full facts of this machine (collect_host_facts).
std::function<nlohmann::json(std::string_view)> host_facts_collector();

// Makes one enrollment request and classifies the reply; never fails otherwise. Logs nothing.
// Cancelling the awaiting coroutine ends the request at once (operation_aborted is thrown).
boost::asio::awaitable<EnrollOutcome> enroll_attempt(const EnrollAttemptContext& context,
                                                     std::optional<std::string> previous_id);

}  // namespace qel::agent
