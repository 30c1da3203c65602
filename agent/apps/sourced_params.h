// Sourced parameters: values an app's configuration marks with an "x-source", which the node
// produces itself when the assignment gives none. A CA bundle (GetCaBundle), TLS leaf
// certificates and their keys (SignCertificate), facts of the node summary, and DNS names
// built from the summary and the pushed resolver state.
//
//   SourceContext ctx{.client = client, .node_id = summary.node_id, ..., .resolver = store};
//   auto delay = co_await resolve_sourced_params(ctx, prepared.params, config.params);
//   if (!delay) report by delay.error().kind;
//   else deadline = min(deadline, *delay);
//
// Nothing here logs but arm_tls_renewal (target qel_agent::apps::sourced_params); a leaf key
// never enters an error text or an event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/resolver/resolver_store.h"
#include "agent/server/client.h"
#include "app/model/param_schema.h"
#include "app/tls/renewal.h"
#include "rt/result.h"

namespace qel::agent {

// What the converge pass hands to the resolution of one app's parameters. Borrowed for the
// call; the client is copied for every server call.
struct SourceContext {
  // The session's client: its ProofSigner carries the node's signing key and the shared proof
  // clock offset, which each call reads first and corrects on a clock-skew refusal.
  AgentServiceClient client;
  std::string node_id;       // sent as "x-qel-node-id"
  std::string org_id;        // the summary's; empty: unknown
  std::string project_id;    // the summary's; empty: unknown
  std::string project_code;  // the summary's
  std::string pool;          // the node's own pool name; empty: unknown
  std::string app_name;      // the assignment's name
  ResolverStore resolver;
  std::uint64_t pool_slot = 0;  // 0: the node holds no slot
  // How long a resolver-backed kind waits for a first pushed state.
  std::chrono::steady_clock::duration resolver_wait = std::chrono::seconds(30);
  // The wall clock arm_tls_renewal reads once per leaf.
  std::function<std::chrono::system_clock::time_point()> wall_clock =
      [] { return std::chrono::system_clock::now(); };
};

struct [[nodiscard]] SourceError {
  enum class Kind {
    Invalid,      // cannot be resolved as declared: the app is "config-invalid"
    Unavailable,  // cannot be had now: the app's preparation failed ("prepare-failed")
    Waiting,      // the server will sign once a precondition is met: the pass blocks
  };
  Kind kind = Kind::Invalid;
  std::string message;

  friend bool operator==(const SourceError&, const SourceError&) = default;
};

template <class T>
using SourceResult = Expected<T, SourceError>;

// Fills every sourced parameter of `params` that has no value (no entry or an empty text):
// 1. the "tls.cert" parameters in name order, each with a leaf issued now, its key going to
//    the first value-less "tls.key" parameter whose "pair" names it (or nowhere);
// 2. every other kind but "tls.key" in name order (resolve_sourced_param);
// 3. then every "tls.key" parameter must have an entry, even an empty one.
// The first error ends the call; entries written before it stay. The result is the smallest
// renewal delay of the leaves issued and armed, or none. No schema: nothing changes.
// `ctx`, `params` and `schema` must outlive the awaited call.
boost::asio::awaitable<SourceResult<std::optional<app::RenewalDelay>>> resolve_sourced_params(
    const SourceContext& ctx, std::map<std::string, std::string>& params,
    const std::optional<app::ParamSchema>& schema);

// The value of one parameter of any kind but "tls.cert" and "tls.key"; those and every kind
// this node does not know are refused as invalid.
boost::asio::awaitable<SourceResult<std::string>> resolve_sourced_param(const SourceContext& ctx,
                                                                        std::string name,
                                                                        app::XSource source);

// (pool, project): the x-source params "pool" and "project" when non-empty, else the node's
// pool and project code.
std::pair<std::string, std::string> x_source_scope(const SourceContext& ctx,
                                                   const app::XSource& source);

SourceResult<std::string> pool_slot_param(const SourceContext& ctx);
SourceResult<std::string> pool_name_param(const SourceContext& ctx);

// The "sans" param split at ',', pieces trimmed of white space, empty ones dropped.
std::vector<std::string> sans_param(const std::map<std::string, std::string>& params);

// Non-empty entries trimmed and joined with LF, ending with one LF unless empty.
std::string join_pem_chain(const std::vector<std::string>& chain);
// The leaf without trailing white space, then LF and each non-empty entry trimmed; one final
// LF.
std::string join_leaf_and_chain(std::string_view leaf, const std::vector<std::string>& chain);

// A fresh P-256 leaf key and a certification request for it, both PEM with CR LF line ends.
struct TlsKeyAndCsr {
  std::string key_pem;  // PKCS#8, "PRIVATE KEY"
  std::string csr_pem;  // PKCS#10, "CERTIFICATE REQUEST"
};

// The request has version 0, a fixed placeholder subject, one attribute (extensionRequest
// holding only subjectAltName DNS:ignored), and is signed ecdsa-with-SHA256 by the key. Fails
// with "certificate generation failed: {reason}"; nothing partial is returned.
Result<TlsKeyAndCsr> generate_tls_key_and_csr();

// The renewal delay of the leaf in `cert_pem` at one reading of `wall_clock`. Logs "tls leaf
// renewal armed" (param, renew_in_secs) or, when no delay can be had, the warning "tls leaf
// renewal NOT armed; this certificate will expire unattended" (param, reason) and gives none.
std::optional<app::RenewalDelay> arm_tls_renewal(
    std::string_view param, std::string_view cert_pem,
    const std::function<std::chrono::system_clock::time_point()>& wall_clock);

}  // namespace qel::agent
