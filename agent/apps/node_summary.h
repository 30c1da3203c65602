// The desired state of one session, read from the Connect reply's summary document, and the
// apps assigned to the node.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.h"

namespace qel::agent {

// One app the node must run.
struct AppAssignment {
  std::string name{};
  std::optional<std::string> version{};
  std::string state = "running";  // only exactly "running" is started
  std::map<std::string, std::string> params{};
  bool provider = false;

  friend bool operator==(const AppAssignment&, const AppAssignment&) = default;
};

// An "apps" element that could not be read: its label ("name", or "app[i]") and the reader's
// message.
struct MalformedAssignment {
  std::string label;
  std::string error;

  friend bool operator==(const MalformedAssignment&, const MalformedAssignment&) = default;
};

// Absent members and members of another JSON type read as empty text, 0 or false.
struct NodeSummary {
  std::uint64_t version = 0;
  std::vector<AppAssignment> assignments;  // document order, named entries only
  std::vector<MalformedAssignment> malformed;
  std::string server_url;  // the agent's own, not from the document
  std::string node_id;     // the session's, not from the document
  std::string pool_id;
  std::string pool;
  std::string org_id;
  std::string project_id;
  std::string project_code;
  std::optional<std::string> address;  // an empty string is present
  std::uint64_t pool_slot = 0;
  bool baking = false;

  friend bool operator==(const NodeSummary&, const NodeSummary&) = default;
};

// Reads one "apps" element from its JSON text: an object with a required "name", or an array
// [name, version, state, params, provider]. A member given twice is an error. Messages are
// the strict reader's, without a position.
Result<AppAssignment> parse_app_assignment(std::string_view element_json);

// Builds the summary from the document's text and its parsed form (which must be an object).
// Logs a warning per malformed or nameless "apps" element and one when "apps" is neither an
// array nor null. Never fails.
NodeSummary build_node_summary(std::string_view summary_json, const nlohmann::json& document,
                               std::string node_id, std::string server_url);

// A member that is a JSON string; empty text otherwise.
std::string string_member(const nlohmann::json& document, std::string_view key);

// A member that is a JSON integer written without fraction or exponent in 0 ... 2^64-1;
// nothing otherwise (absent, negative, "5.0", "1e3", quoted).
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& document,
                                             std::string_view key);

// The "version" member of a summary text; 0 when the text is not a JSON object or the member
// is not an unsigned integer.
std::uint64_t summary_version(std::string_view summary_json);

}  // namespace qel::agent
