// The desired state of one session, read from the Connect reply's summary document, and the
// apps assigned to the node.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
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

// A summary text read once: its generic value, an object (of two equal keys the later value
// is kept), and the text of each element of its "apps" array, decoded again from its own bytes
// since the generic value has already folded a member given twice inside an element.
class SummaryDocument {
 public:
  // Fails unless the text is one well-formed JSON document whose value is an object.
  static Result<SummaryDocument> read(std::string_view summary_json);
  SummaryDocument(SummaryDocument&&) noexcept;
  SummaryDocument& operator=(SummaryDocument&&) noexcept;
  ~SummaryDocument();

  const nlohmann::json& value() const { return *value_; }
  // One per element of the value's "apps" when that is an array; views into the text read,
  // which must outlive them.
  const std::vector<std::string_view>& app_texts() const { return app_texts_; }

 private:
  SummaryDocument();

  std::unique_ptr<nlohmann::json> value_;
  std::vector<std::string_view> app_texts_;
};

// Builds the summary from the document. Logs a warning per malformed or nameless "apps"
// element and one when "apps" is neither an array nor null. Never fails.
NodeSummary build_node_summary(const SummaryDocument& document, std::string node_id,
                               std::string server_url);

// A member that is a JSON string; empty text otherwise.
std::string string_member(const nlohmann::json& document, std::string_view key);

// A member that is a JSON integer written without fraction or exponent in 0 ... 2^64-1;
// nothing otherwise (absent, negative, "5.0", "1e3", quoted).
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& document,
                                             std::string_view key);

}  // namespace qel::agent
