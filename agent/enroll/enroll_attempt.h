// One enrollment request: the node presents its registration token, public key and host
// facts, and the server's reply is classified.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/node/signing_key.h"
#include "rt/cancel.h"

namespace qel::http {
class HttpClient;
}

namespace qel::agent {

class LogBuffer;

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

// The full facts of this machine (collect_host_facts).
std::function<nlohmann::json(std::string_view)> host_facts_collector();

// What enrollment takes from the session runtime. The pointed-to objects must outlive the
// call that borrows the context.
struct EnrollContext {
  std::string server_url;  // HTTP form of the server URL, the base of the request URL
  // The registration token; never logged or put in error texts.
  std::optional<std::string> token;
  SigningKey::PublicKey public_key{};
  http::HttpClient* http = nullptr;
  std::filesystem::path data_dir;  // where node_id and heartbeat_interval_secs live
  // Emptied (with a new id) when the node gives up its identity.
  std::shared_ptr<LogBuffer> log_buffer;
  rt::CancellationToken cancel;
  // Collects the host facts for one attempt; runs on the blocking pool. Tests substitute a
  // fixed object.
  std::function<nlohmann::json(std::string_view server)> collect_facts = host_facts_collector();
  std::chrono::milliseconds time_limit = kEnrollRequestLimit;
};

// Makes one enrollment request and classifies the reply; never fails otherwise. Logs nothing.
// Needs `token` (the caller checks it). Cancelling the awaiting coroutine ends the request at
// once (operation_aborted is thrown). Outcome messages never hold the token: a reply body
// that echoes it shows "***" in its place.
boost::asio::awaitable<EnrollOutcome> enroll_attempt(const EnrollContext& context,
                                                     std::optional<std::string> previous_id);

}  // namespace qel::agent
