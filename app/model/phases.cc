/*
 * Decodes the lifecycle phases and the command value they hold. The phase records are read through
 * field tables, while CommandValue has a hand-written decoder, because its JSON type, string or
 * array, selects the variant.
 */
#include "app/model/phases.h"

#include <nlohmann/json.hpp>

#include "rt/json/record.h"
#include "rt/json/value.h"

namespace qel::app {
namespace {

// Neither member is required: an empty object gives a phase with no command and no timeout, so
// callers must test both.
constexpr auto command_phase_spec() {
  return json::record<CommandPhase>("CommandPhase", json::field("command", &CommandPhase::command),
                                    json::field("timeout", &CommandPhase::timeout));
}

constexpr auto start_phase_spec() {
  return json::record<StartPhase>("StartPhase", json::field("command", &StartPhase::command),
                                  json::field("service", &StartPhase::service),
                                  json::field("restart", &StartPhase::restart),
                                  json::field("gui", &StartPhase::gui));
}

constexpr auto stop_phase_spec() {
  return json::record<StopPhase>("StopPhase", json::field("signal", &StopPhase::signal),
                                 json::field("timeout", &StopPhase::timeout));
}

}  // namespace

bool json_decode(json::Reader& r, CommandValue& out) {
  // The type is known only once the value has been read, so it goes into a temporary first. `out`
  // is assigned only on success.
  nlohmann::json value;
  if (!json::read_value(r, value)) return false;
  if (value.is_string()) {
    out = CommandValue::shell(value.get<std::string>());
    return true;
  }
  if (value.is_array()) {
    std::vector<std::string> args;
    args.reserve(value.size());
    for (const auto& element : value) {
      // Stopping at the first element that is not a string leaves `args` shorter than the array,
      // which the size comparison below detects. ["sh", 1] gives 1 against 2 and falls through to
      // the error; [] gives 0 against 0 and becomes an empty argument list.
      if (!element.is_string()) break;
      args.push_back(element.get<std::string>());
    }
    if (args.size() == value.size()) {
      out = CommandValue::argv(std::move(args));
      return true;
    }
  }
  // The enclosing record positions the error where it stops reading.
  return r.fail("data did not match any variant of untagged enum CommandValue");
}

bool json_decode(json::Reader& r, CommandPhase& out) {
  return json::decode_record(r, out, command_phase_spec());
}

bool json_decode(json::Reader& r, StartPhase& out) {
  return json::decode_record(r, out, start_phase_spec());
}

bool json_decode(json::Reader& r, StopPhase& out) {
  return json::decode_record(r, out, stop_phase_spec());
}

}  // namespace qel::app
