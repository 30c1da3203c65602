#include "agent/enroll/enroll_attempt.h"

#include <nlohmann/json.hpp>

#include <cassert>

#include "agent/hostinfo/host_facts.h"
#include "http/http_client.h"
#include "rt/base64url.h"
#include "rt/blocking.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

std::string status_text(int status) {
  return std::to_string(status) + " " +
         std::string(http::standard_reason_phrase(status).value_or("<unknown status code>"));
}

// An id the state files would not give back unchanged (empty, white space at either end)
// would leave the node without its identity at the next start; control characters have no
// place in an id that travels in request metadata and log lines.
bool is_storable_node_id(const std::string& id) {
  if (id.empty() || rt::trim_unicode_whitespace(id).size() != id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F, the second block of control characters, in UTF-8.
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

EnrollOutcome classify_success(const std::string& body) {
  const auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return {EnrollOutcome::Failed{"malformed enrollment response body"}};
  const auto missing = EnrollOutcome{EnrollOutcome::Failed{"enrollment response missing node_id"}};
  if (!reply.is_object()) return missing;
  const auto id = reply.find("node_id");
  if (id == reply.end() || !id->is_string()) return missing;
  const std::string node_id = id->get<std::string>();
  if (node_id.empty()) return missing;
  if (!is_storable_node_id(node_id)) {
    return {EnrollOutcome::Failed{"enrollment response has an unusable node_id"}};
  }
  std::optional<std::uint64_t> interval;
  if (const auto it = reply.find("heartbeat_interval_secs");
      it != reply.end() && it->is_number_unsigned()) {
    interval = it->get<std::uint64_t>();
  }
  return {EnrollOutcome::Enrolled{node_id, interval}};
}

// A rejecting server may echo the request back; the token must not travel on from there into
// the agent's error and logs.
std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

std::function<nlohmann::json(std::string_view)> host_facts_collector() {
  return [](std::string_view server) { return collect_host_facts(server); };
}

boost::asio::awaitable<EnrollOutcome> enroll_attempt(const EnrollContext& context,
                                                     std::optional<std::string> previous_id) {
  assert(context.token);
  const std::string token = context.token.value_or("");

  // Copies: the facts may still be collected after a cancelled caller has gone. A named job
  // (g++ 12 coroutine rule 2, ARCHITECTURE.md).
  auto collect = [collect = context.collect_facts, server = context.server_url] {
    return collect(server);
  };
  nlohmann::json facts = co_await rt::spawn_blocking(std::move(collect));
  nlohmann::json body = nlohmann::json::object();
  body["agent"] = std::move(facts);
  body["public_key"] = rt::base64url_encode(context.public_key);
  if (previous_id) body["node_id"] = *previous_id;

  http::HttpRequest request;
  request.method = "POST";
  request.url = context.server_url + "/api/agent/connect";
  request.headers = {{"authorization", "Bearer " + token},
                     {"content-type", "application/json"}};
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.time_limit = context.time_limit;

  auto response = co_await context.http->send(std::move(request));
  if (!response) {
    co_return EnrollOutcome{
        EnrollOutcome::Failed{"send enrollment request: " + response.error().message()}};
  }
  const int status = response->status;
  const std::string text = response->body_error ? std::string() : rt::lossy_utf8(response->body);
  if (status >= 200 && status <= 299) co_return classify_success(text);
  if (status == 404) co_return EnrollOutcome{EnrollOutcome::NotFound{}};
  if (status >= 400 && status <= 499) {
    co_return EnrollOutcome{EnrollOutcome::Rejected{without_secret(
        "enrollment rejected (" + status_text(status) + "): " + text, token)}};
  }
  co_return EnrollOutcome{
      EnrollOutcome::Failed{"enrollment failed (" + status_text(status) + ")"}};
}

}  // namespace qel::agent
