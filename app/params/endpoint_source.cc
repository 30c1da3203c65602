/*
 * Turns an app's endpoint facts into the text of one parameter. resolve_endpoint_source first lets
 * choose_source_endpoint pick a fact, refuses it when it has no declared protocol, then builds a
 * host name, port or URL from it; the URL contains the same host name that the name kind returns.
 * Nothing is kept between calls, and failures travel back as InvalidInput errors, a failed choice
 * being wrapped with the parameter and its kind.
 */
#include "app/params/endpoint_source.h"

#include <fmt/format.h>

namespace qel::app {
namespace {

std::string joined_names(std::span<const EndpointFact> facts) {
  std::string out;
  for (const auto& fact : facts) {
    if (!out.empty()) out += ", ";
    out += fact.name;
  }
  return out;
}

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

}  // namespace

std::string_view endpoint_source_kind_name(EndpointSourceKind kind) {
  switch (kind) {
    case EndpointSourceKind::Name:
      return "endpoint.name";
    case EndpointSourceKind::Port:
      return "endpoint.port";
    case EndpointSourceKind::Url:
      return "endpoint.url";
  }
  // Reached only by a value outside the enumerators; it reads as the name kind, which is also what
  // the end of resolve_endpoint_source falls back to.
  return "endpoint.name";
}

AppResult<EndpointFact> choose_source_endpoint(std::span<const EndpointFact> facts,
                                               std::string_view app_name,
                                               std::optional<std::string_view> endpoint_param) {
  // A given name must match even when the app has a single endpoint; the sole-endpoint default
  // applies only when no name is given.
  if (endpoint_param) {
    // Tested before the search, since the message after the loop would otherwise offer an empty
    // list of names.
    if (facts.empty()) {
      return invalid(fmt::format(
          "app {} declares no endpoints, so {} cannot be sourced; declare the endpoint in the "
          "app package or drop this param",
          app_name, *endpoint_param));
    }
    for (const auto& fact : facts) {
      if (fact.name == *endpoint_param) return fact;
    }
    return invalid(fmt::format("app {} declares no endpoint {}; set params.endpoint to one of: {}",
                               app_name, *endpoint_param, joined_names(facts)));
  }
  if (facts.size() == 1) return facts.front();
  if (facts.empty()) {
    return invalid(fmt::format(
        "app {} declares no endpoints, so there is none to source; declare an endpoint in the "
        "app package or drop this param",
        app_name));
  }
  return invalid(fmt::format(
      "app {} declares {} endpoints ({}), so the sole-endpoint default does not apply; set "
      "params.endpoint to the one this param means",
      app_name, facts.size(), joined_names(facts)));
}

AppResult<std::string> resolve_endpoint_source(std::string_view param, EndpointSourceKind kind,
                                               std::span<const EndpointFact> facts,
                                               std::string_view app_name,
                                               std::optional<std::string_view> endpoint_param,
                                               const EndpointZones& zones) {
  auto chosen = choose_source_endpoint(facts, app_name, endpoint_param);
  if (!chosen) {
    return invalid(fmt::format("x-source param {} ({}): {}", param,
                               endpoint_source_kind_name(kind), chosen.error().message()));
  }
  // This stands before the switch, so a port is refused as well, though its number needs no
  // protocol.
  if (chosen->declared_protocol.empty()) {
    return invalid(x_source_error(param, kind, "endpoint " + chosen->name));
  }
  switch (kind) {
    case EndpointSourceKind::Name:
      return endpoint_host_name(*chosen, zones);
    case EndpointSourceKind::Port:
      return std::to_string(chosen->port);
    case EndpointSourceKind::Url:
      return endpoint_url(*chosen, endpoint_host_name(*chosen, zones));
  }
  return endpoint_host_name(*chosen, zones);
}

std::string endpoint_host_name(const EndpointFact& fact, const EndpointZones& zones) {
  const std::string& label = fact.app ? *fact.app : zones.pool;
  // A public endpoint falls back to the internal name while either zone text is empty, which keeps
  // an empty part out of the public name.
  if (fact.expose == "public" && !zones.org_code.empty() && !zones.public_base_domain.empty()) {
    return fmt::format("{}.{}.{}", label, zones.org_code, zones.public_base_domain);
  }
  return fmt::format("{}.{}.{}", label, zones.project_code, zones.suffix);
}

std::string endpoint_url(const EndpointFact& fact, std::string_view host) {
  const std::string& scheme = fact.declared_protocol;
  if ((scheme == "http" && fact.port == 80) || (scheme == "https" && fact.port == 443)) {
    return fmt::format("{}://{}", scheme, host);
  }
  return fmt::format("{}://{}:{}", scheme, host, fact.port);
}

std::string x_source_error(std::string_view param, EndpointSourceKind kind,
                           std::string_view inner) {
  return fmt::format(
      "x-source param {} ({}): {} arrived without endpoint exposure facts, so this node cannot "
      "name it; the server is older than this agent \u2014 upgrade the server",
      param, endpoint_source_kind_name(kind), inner);
}

}  // namespace qel::app
