/*
 * Describes the JSON form of an app's endpoints as two enumerations and two records, each with a
 * json_decode overload that applies its table. An endpoint's protocol, probe and serve mode are
 * decoded as part of the endpoint itself.
 */
#include "app/model/endpoint.h"

#include "rt/json/record.h"

namespace qel::app {
namespace {

// These strings are the spellings a document uses; a new enumerator also needs an entry here
// before it can be read.
constexpr auto protocol_spec() {
  return json::enumeration<EndpointProtocol>({{"tcp", EndpointProtocol::tcp},
                                              {"udp", EndpointProtocol::udp},
                                              {"http", EndpointProtocol::http},
                                              {"https", EndpointProtocol::https}});
}

constexpr auto serve_spec() {
  return json::enumeration<ServeMode>(
      {{"primary", ServeMode::primary}, {"spread", ServeMode::spread}});
}

// Interval and timeout are taken as plain text, so a probe with the interval "soon" still decodes;
// its form matters only once the probe plan reads it.
constexpr auto probe_spec() {
  return json::record<EndpointProbe>("EndpointProbe", json::field("tcp", &EndpointProbe::tcp),
                                     json::field("http", &EndpointProbe::http),
                                     json::field("command", &EndpointProbe::command),
                                     json::field("interval", &EndpointProbe::interval),
                                     json::field("timeout", &EndpointProbe::timeout));
}

// Members left out keep the struct's initial values: {"port": 8080} gives a tcp endpoint with no
// probe and serve mode primary.
constexpr auto endpoint_spec() {
  return json::record<AppEndpoint>(
      "AppEndpoint", json::field("port", &AppEndpoint::port, {.required = true}),
      json::field("protocol", &AppEndpoint::protocol), json::field("probe", &AppEndpoint::probe),
      json::field("serve", &AppEndpoint::serve));
}

}  // namespace

bool json_decode(json::Reader& r, EndpointProtocol& out) {
  return json::decode_enum(r, out, protocol_spec());
}

bool json_decode(json::Reader& r, ServeMode& out) {
  return json::decode_enum(r, out, serve_spec());
}

bool json_decode(json::Reader& r, EndpointProbe& out) {
  return json::decode_record(r, out, probe_spec());
}

bool json_decode(json::Reader& r, AppEndpoint& out) {
  return json::decode_record(r, out, endpoint_spec());
}

}  // namespace qel::app
