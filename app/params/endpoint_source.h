// Parameter values sourced from one of an app's own endpoints: its DNS name, its port or its
// URL, named from the endpoint facts the server pushes with the resolver state. Pure
// functions; every failure is a text (AppErrorKind::InvalidInput) naming the parameter and
// what to change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"

namespace qel::app {

// What the pushed resolver state says about one endpoint of an app.
struct EndpointFact {
  std::string name{};
  std::string declared_protocol{};  // empty when the server sent no exposure facts
  std::string expose{};
  std::optional<std::string> app{};  // the label of the endpoint's host name; absent: the pool's
  std::uint16_t port = 0;
};

// The texts an endpoint's host name is made of: the resolver state's organisation code,
// internal zone suffix and public base domain, and the node's project code and pool.
struct EndpointZones {
  std::string org_code{};
  std::string suffix{};
  std::string public_base_domain{};
  std::string project_code{};
  std::string pool{};
};

enum class EndpointSourceKind { Name, Port, Url };

// "endpoint.name", "endpoint.port", "endpoint.url".
std::string_view endpoint_source_kind_name(EndpointSourceKind kind);

// The endpoint a parameter means: the fact named `endpoint_param` exactly, or without one the
// app's only endpoint. `endpoint_param` is absent when the x-source param is absent or empty.
AppResult<EndpointFact> choose_source_endpoint(std::span<const EndpointFact> facts,
                                               std::string_view app_name,
                                               std::optional<std::string_view> endpoint_param);

// The parameter's value: the chosen endpoint's host name, port in decimal, or URL. Errors read
// "x-source param {param} ({kind}): ..." (x_source_error for an endpoint without exposure
// facts).
AppResult<std::string> resolve_endpoint_source(std::string_view param, EndpointSourceKind kind,
                                               std::span<const EndpointFact> facts,
                                               std::string_view app_name,
                                               std::optional<std::string_view> endpoint_param,
                                               const EndpointZones& zones);

// "{label}.{org_code}.{public_base_domain}" for an endpoint exposed "public" when both zone
// texts are set, else "{label}.{project_code}.{suffix}"; the label is the fact's app, else
// the pool.
std::string endpoint_host_name(const EndpointFact& fact, const EndpointZones& zones);

// "{scheme}://{host}:{port}" with the declared protocol as scheme, without ":{port}" for
// http on 80 and https on 443 only.
std::string endpoint_url(const EndpointFact& fact, std::string_view host);

// The text for an endpoint the server sent without exposure facts; `inner` names it ("pool
// db", "endpoint web").
std::string x_source_error(std::string_view param, EndpointSourceKind kind, std::string_view inner);

}  // namespace qel::app
