// Where app start meets the plugin hub: telling a provider's first message from ordinary
// output, and handing a provider app's standard streams to the hub.
#pragma once

#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <string>
#include <string_view>

#include "agent/plugins/plugin_hub.h"
#include "rt/result.h"

namespace qel::agent {

// True when the line (without its line end) is a JSON-RPC 2.0 message (prov::decode_rpc_line).
bool is_plugin_first_line(std::string_view line);

// A provider app's standard streams as app start read them.
struct PluginStreams {
  boost::asio::readable_pipe output;
  std::string buffered;  // output bytes already read past the first line; they come first
  boost::asio::writable_pipe input;
};

// Registers the app with the hub under `app`, the first message being `first_line`, and gives
// the hub its streams (PluginHub::attach): the hub writes the app's input from then on and
// relays its output; the output's end removes the registration (its announced signal then
// fails unless it fired). Fails when the line is no first message or cannot be encoded again.
Result<PluginHub::Registered> attach_plugin(PluginHub& hub, std::string app,
                                            std::string_view first_line, PluginStreams streams);

}  // namespace qel::agent
