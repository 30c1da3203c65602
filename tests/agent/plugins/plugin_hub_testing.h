// A provider app registered with the hub without a process: the test holds the receiving end
// of its input queue, so it sees every line the hub routes to the app and can fill or close
// the queue; no reader task serves an output.
#pragma once

#include <string>
#include <utility>

#include "agent/plugins/plugin_hub.h"
#include "rt/queue.h"

namespace qel::agent {

struct PluginHubTesting {
  // As PluginHub::attach registers an app: it replaces one of the same name, and its first
  // message is announced at once when a channel is open.
  static PluginHub::Registered register_app(PluginHub& hub, std::string app,
                                            std::string first_message,
                                            rt::QueueSender<std::string> stdin_queue) {
    auto inserted = hub.insert_entry(app, first_message, std::move(stdin_queue), {});
    if (inserted.sender) {
      hub.announce(std::move(app), std::move(first_message), std::move(*inserted.sender));
    }
    return std::move(inserted.registered);
  }
};

}  // namespace qel::agent
