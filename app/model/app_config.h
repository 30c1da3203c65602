// The app configuration document ("app.config.v1.json") that every app artifact carries: its
// parameter schema, endpoints, version settings, default version and six lifecycle phases.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/model/endpoint.h"
#include "app/model/param_schema.h"
#include "app/model/phases.h"
#include "app/model/version_settings.h"

namespace qel::json {
class Reader;
}

namespace qel::app {

// No member is required; null reads like an absent member. Every phase is decoded, also those
// the agent never runs, so a malformed one makes the whole document invalid.
struct AppConfig {
  std::optional<ParamSchema> params{};
  // By name in byte order; of a name given twice, the later value.
  std::map<std::string, AppEndpoint> endpoints{};
  std::optional<VersionDiscovery> versions{};
  std::optional<std::string> default_version{};
  std::optional<CommandPhase> install{};
  std::optional<StartPhase> start{};
  std::optional<CommandPhase> drain{};
  std::optional<StopPhase> stop{};
  std::optional<CommandPhase> finish{};
  std::optional<CommandPhase> uninstall{};

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// Decoding at the reader's position: an object, or an array of the members in the order
// above. A known key given twice fails ("duplicate field `install`"); unknown keys are
// skipped with their value, whose depth is not counted.
bool json_decode(json::Reader& r, AppConfig& out);

// Decodes one whole document held in memory; only white space may follow it. Decoded values
// nest at most 127 levels. The error's message is the reader's, with " at line L column C".
AppResult<AppConfig> parse_app_config(std::string_view bytes);

}  // namespace qel::app
