#include "agent/apps/node_summary.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "rt/json/parse.h"
#include "rt/json/reader.h"
#include "rt/json/record.h"

namespace qel::agent {

constexpr auto json_record(json::Tag<AppAssignment>) {
  return json::record<AppAssignment>(
      "AppAssignment", json::field("name", &AppAssignment::name, {.required = true}),
      json::field("version", &AppAssignment::version),
      json::field("state", &AppAssignment::state),
      json::field("params", &AppAssignment::params),
      json::field("provider", &AppAssignment::provider));
}

namespace {

constexpr std::string_view kTarget = "qel_agent::apps::converge";

// The raw text of each element of the document's (last) "apps" array. The generic value has
// already folded a member given twice inside an element, so each element is decoded again
// from its own bytes.
std::vector<std::string_view> app_element_texts(std::string_view text) {
  json::Reader r(text);
  std::vector<std::string_view> out;
  if (r.peek() != json::Token::object || !r.begin_object()) return out;
  bool more = false;
  std::string key;
  while (r.next_key(more, key) && more) {
    if (key == "apps") {
      out.clear();
      if (r.peek() == json::Token::array) {
        bool element = false;
        if (!r.begin_array()) return {};
        while (r.next_element(element) && element) {
          r.peek();
          const std::size_t start = r.offset();
          if (!r.skip_value()) return {};
          out.push_back(text.substr(start, r.offset() - start));
        }
        if (!r.end_array()) return {};
        continue;
      }
    }
    if (!r.skip_value()) return out;
  }
  return out;
}

std::string label_of(const nlohmann::json& element, std::size_t index) {
  std::string name = string_member(element, "name");
  return name.empty() ? "app[" + std::to_string(index) + "]" : name;
}

void read_assignments(std::string_view summary_json, const nlohmann::json& document,
                      NodeSummary& summary) {
  auto apps = document.find("apps");
  if (apps == document.end() || apps->is_null()) return;
  if (!apps->is_array()) {
    QEL_WARN(kTarget, "summary apps field is not a JSON array; ignoring");
    return;
  }
  const auto texts = app_element_texts(summary_json);
  for (std::size_t i = 0; i < apps->size(); ++i) {
    const nlohmann::json& element = (*apps)[i];
    const std::string fallback = texts.size() == apps->size() ? "" : json::dump_value(element);
    auto assignment =
        parse_app_assignment(texts.size() == apps->size() ? texts[i] : std::string_view(fallback));
    if (!assignment) {
      std::string label = label_of(element, i);
      QEL_WARN(kTarget, "malformed app assignment", {"error", assignment.error().message()},
               {"label", label});
      summary.malformed.push_back({std::move(label), assignment.error().message()});
    } else if (assignment->name.empty()) {
      QEL_WARN(kTarget, "skipping app assignment without a name");
    } else {
      summary.assignments.push_back(std::move(*assignment));
    }
  }
}

}  // namespace

Result<AppAssignment> parse_app_assignment(std::string_view element_json) {
  json::Reader r(element_json, json::Reader::Mode::value);
  AppAssignment out;
  if (json::decode(r, out) && r.finish()) return out;
  return fail(r.error_text());
}

std::string string_member(const nlohmann::json& document, std::string_view key) {
  if (!document.is_object()) return {};
  auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& document,
                                             std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(key);
  if (it == document.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

NodeSummary build_node_summary(std::string_view summary_json, const nlohmann::json& document,
                               std::string node_id, std::string server_url) {
  NodeSummary summary;
  summary.version = unsigned_member(document, "version").value_or(0);
  read_assignments(summary_json, document, summary);
  summary.server_url = std::move(server_url);
  auto baking = document.find("baking");
  summary.baking = baking != document.end() && baking->is_boolean() && baking->get<bool>();
  summary.node_id = std::move(node_id);
  summary.pool_id = string_member(document, "pool_id");
  summary.pool = string_member(document, "pool");
  summary.pool_slot = unsigned_member(document, "pool_slot").value_or(0);
  summary.org_id = string_member(document, "org_id");
  summary.project_id = string_member(document, "project_id");
  summary.project_code = string_member(document, "project_code");
  if (auto address = document.find("address");
      address != document.end() && address->is_string()) {
    summary.address = address->get<std::string>();
  }
  return summary;
}

std::uint64_t summary_version(std::string_view summary_json) {
  auto document = json::parse_value(summary_json);
  if (!document) return 0;
  return unsigned_member(*document, "version").value_or(0);
}

}  // namespace qel::agent
