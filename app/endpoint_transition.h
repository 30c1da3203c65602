// What an endpoint probe hands to its app's supervisor each time the endpoint's readiness
// changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::app {

enum class Readiness : std::uint8_t {
  Unknown = 0,  // no probe result yet
  Ready = 1,
  Unready = 2,
};

struct EndpointTransition {
  std::string app;
  std::string endpoint;
  std::string reason;  // empty for ready; the failed check's text for unready
  // How many transitions the same probe task announced before this one; the first is 0.
  std::uint64_t sequence = 0;
  Readiness readiness = Readiness::Ready;  // ready or unready, never unknown
};

// Called by every probe task of one app, possibly from several tasks at once; the probe
// awaits the returned task before it probes again, so one endpoint's transitions are handled
// one after the other.
using EndpointTransitionCallback =
    std::function<boost::asio::awaitable<void>(EndpointTransition)>;

}  // namespace qel::app
