/*
 * Recognises a provider by decoding its first line, and hands that message to the hub together
 * with the app's streams.
 */
#include "agent/apps/plugin_attach.h"

#include "prov/rpc_message.h"

namespace qel::agent {

bool is_plugin_first_line(std::string_view line) { return prov::decode_rpc_line(line).has_value(); }

Result<PluginHub::Registered> attach_plugin(PluginHub& hub, std::string app,
                                            std::string_view first_line, PluginStreams streams) {
  const auto message = prov::decode_rpc_line(first_line);
  if (!message) return fail("not a provider's first message");
  // Bytes already read travel with the pipe, since reading the pipe again would not return them.
  PluginStdout output{std::move(streams.output), std::move(streams.buffered)};
  auto attached = hub.attach(std::move(app), *message, std::move(output), std::move(streams.input));
  if (!attached) return fail(attached.error().display());
  return std::move(*attached);
}

}  // namespace qel::agent
