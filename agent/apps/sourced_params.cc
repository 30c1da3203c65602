// The three walks over an app's sourced parameters and the issuance of TLS leaves.
#include "agent/apps/sourced_params.h"

#include <fmt/format.h>

#include "agent/server/report_id.h"
#include "proto/agent.pb.h"
#include "rt/utf8.h"

namespace qel::agent {
namespace {

using Params = std::map<std::string, std::string>;

// An entry with an empty text counts as missing and may be filled. The last walk of
// resolve_sourced_params asks for mere presence instead, so the two tests are not interchangeable.
bool has_value(const Params& params, const std::string& name) {
  auto it = params.find(name);
  return it != params.end() && !it->second.empty();
}

// Null means absent; an empty text is returned as a real value. The pointer leads into
// `source.params`.
const std::string* source_param(const app::XSource& source, std::string_view key) {
  auto it = source.params.find(std::string(key));
  return it == source.params.end() ? nullptr : &it->second;
}

// A property without an x-source matches no kind, so callers may dereference `x_source` once this
// is true.
bool is_kind(const app::ParamProperty& property, std::string_view kind) {
  return property.x_source && property.x_source->kind == kind;
}

// Only the end is cut, though the helper trims both sides: the offset of the trimmed view within
// `text` plus its size gives the length to keep. For two spaces, "ab" and an LF that is 2 + 2 = 4,
// which keeps the leading spaces. A blank text returns early, before any pointer arithmetic.
std::string_view trim_end(std::string_view text) {
  const auto trimmed = rt::trim_unicode_whitespace(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Decides how a failed signing is reported: only FailedPrecondition makes the pass wait, and a
// code not listed here counts as unavailable, not as a faulty configuration.
SourceError::Kind kind_of_refusal(StatusCode code) {
  switch (code) {
    case StatusCode::InvalidArgument:
    case StatusCode::PermissionDenied:
      return SourceError::Kind::Invalid;
    case StatusCode::FailedPrecondition:
      return SourceError::Kind::Waiting;
    default:
      return SourceError::Kind::Unavailable;
  }
}

// The "tls.key" parameter that takes the key of certificate `cert`: the first in name order
// whose "pair" is exactly `cert` and that has no value.
const std::string* key_taker(const app::ParamSchema& schema, const Params& params,
                             const std::string& cert) {
  for (const auto& [name, property] : schema.properties) {
    if (!is_kind(property, "tls.key")) continue;
    const std::string* pair = source_param(*property.x_source, "pair");
    // The map is read as filled so far. If "a.key" and "b.key" both name certificate "web" and
    // have no value, "a.key" takes the key; "b.key" gets nothing and, when it has no entry at all,
    // fails the last walk.
    if (pair && *pair == cert && !has_value(params, name)) return &name;
  }
  return nullptr;
}

// Issues a leaf for "tls.cert" parameter `name` and stores it, and its key when a "tls.key"
// parameter takes it. The key lives only in the map (and this frame) from here on.
boost::asio::awaitable<SourceResult<void>> issue_leaf(const SourceContext& ctx, Params& params,
                                                      const app::ParamSchema& schema,
                                                      const std::string& name,
                                                      const app::XSource& source) {
  const std::string* purpose = source_param(source, "purpose");
  auto generated = generate_tls_key_and_csr();
  if (!generated) {
    co_return std::unexpected(
        SourceError{SourceError::Kind::Unavailable, std::move(generated.error()).message()});
  }
  v1::SignCertificateRequest request;
  request.set_csr_pem(generated->csr_pem);
  // Only an absent purpose gets the default; one that is present but empty is sent as it stands.
  request.set_purpose(purpose ? *purpose : std::string("client_mtls"));
  for (auto& san : sans_param(source.params)) request.add_sans(std::move(san));
  request.set_request_id(random_report_id());
  // The client serialises the request once: its repeat after a clock-skew refusal carries the
  // same request and id.
  const auto sender = ctx.client.with_node_id(ctx.node_id);
  auto reply = co_await sender.sign_certificate(std::move(request));
  if (!reply) {
    co_return std::unexpected(
        SourceError{kind_of_refusal(reply.error().code),
                    fmt::format("SignCertificate for {}: {}", name, describe(reply.error()))});
  }
  const std::vector<std::string> chain(reply->chain_pem().begin(), reply->chain_pem().end());
  params[name] = join_leaf_and_chain(reply->leaf_pem(), chain);

  // A key in the reply replaces the generated one; otherwise the key behind the request just sent
  // is kept. When no parameter takes it, it is dropped at the end of this frame and only the
  // certificate remains.
  std::string key = reply->key_pem().empty() ? std::move(generated->key_pem)
                                             : std::move(*reply->mutable_key_pem());
  if (const std::string* taker = key_taker(schema, params, name)) params[*taker] = std::move(key);
  co_return SourceResult<void>{};
}

}  // namespace

// The order of the walks matters: issuing certificates also fills "tls.key" parameters, so the
// keys can be judged only at the end.
boost::asio::awaitable<SourceResult<std::optional<app::RenewalDelay>>> resolve_sourced_params(
    const SourceContext& ctx, Params& params, const std::optional<app::ParamSchema>& schema) {
  std::optional<app::RenewalDelay> soonest;
  if (!schema) co_return soonest;

  for (const auto& [name, property] : schema->properties) {
    // A certificate supplied by the assignment is left alone: no leaf is issued, no renewal is
    // armed, and it adds nothing to the returned delay.
    if (!is_kind(property, "tls.cert") || has_value(params, name)) continue;
    auto issued = co_await issue_leaf(ctx, params, *schema, name, *property.x_source);
    if (!issued) co_return std::unexpected(std::move(issued.error()));
    // A leaf whose renewal cannot be armed is kept and does not fail the call; it just does not
    // count towards the minimum. Delays of 3600 and 600 seconds give 600.
    const auto delay = arm_tls_renewal(name, params[name], ctx.wall_clock);
    if (delay && (!soonest || *delay < *soonest)) soonest = delay;
  }

  for (const auto& [name, property] : schema->properties) {
    if (!property.x_source || has_value(params, name)) continue;
    // A "tls.key" still without a value is left to the last walk, whose error names the real
    // cause; resolve_sourced_param would call the kind unsupported.
    if (is_kind(property, "tls.cert") || is_kind(property, "tls.key")) continue;
    auto value = co_await resolve_sourced_param(ctx, name, *property.x_source);
    if (!value) co_return std::unexpected(std::move(value.error()));
    params[name] = std::move(*value);
  }

  for (const auto& [name, property] : schema->properties) {
    // This also catches an assignment that brings its own certificate but omits the key: the first
    // walk skipped that certificate, so nothing filled the key.
    if (is_kind(property, "tls.key") && !params.contains(name)) {
      co_return std::unexpected(SourceError{
          SourceError::Kind::Invalid,
          fmt::format("x-source param {} (tls.key) has no paired certificate value", name)});
    }
  }
  co_return soonest;
}

std::vector<std::string> sans_param(const Params& params) {
  std::vector<std::string> out;
  auto it = params.find("sans");
  if (it == params.end()) return out;
  std::string_view rest = it->second;
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma, `comma` is npos and substr takes the whole rest, so the last piece
    // is handled before the loop ends. "a.test, ,b.test" gives "a.test" and "b.test".
    const auto piece = rt::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string join_pem_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const auto& entry : chain) {
    // An entry of white space alone is dropped as well, so that a chain of nothing but
    // blanks gives the empty text whatever its length.
    const auto trimmed = rt::trim_unicode_whitespace(entry);
    if (trimmed.empty()) continue;
    // The separator depends on what has been written, not on the index, so dropped entries leave
    // no blank line: " A", "" and "B" give "A", LF, "B", LF.
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

std::string join_leaf_and_chain(std::string_view leaf, const std::vector<std::string>& chain) {
  std::string out(trim_end(leaf));
  for (const auto& entry : chain) {
    if (entry.empty()) continue;
    out += '\n';
    out += rt::trim_unicode_whitespace(entry);
  }
  // An entry of white space alone passes the empty check above and trims to nothing, leaving a
  // bare LF. Testing the end avoids a second one: leaf "L" with the chain " " gives "L" and one
  // LF.
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace qel::agent
