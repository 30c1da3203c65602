/*
 * Turns the text of a summary document into the node's desired state in two steps.
 * SummaryDocument::read parses the text into a generic value and notes the bytes of each "apps"
 * element; build_node_summary then takes plain members from the value and decodes each assignment
 * from its own bytes. The two are matched by index, so the texts must stay in step with the
 * value's array. They are views, so the caller's buffer must live until the summary is built. A
 * bad element costs only itself, not the summary.
 */
#include "agent/apps/node_summary.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "rt/json/reader.h"
#include "rt/json/record.h"
#include "rt/json/value.h"

namespace qel::agent {

// The field order is also the order of the array form: ["web","1.2"] gives name, then version.
// Reordering fields changes what such an array means.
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

// A member's value; for "apps" the texts of its elements as well, in place of those of an
// earlier "apps" (the later member counts, as for every key).
bool read_member(json::Reader& r, const std::string& key, nlohmann::json& out,
                 std::vector<std::string_view>& app_texts) {
  if (key != "apps") return json::read_value(r, out);
  // Cleared before the type is looked at: after {"apps":[{"name":"a"}],"apps":null} the value is
  // null and no text of the first array is left.
  app_texts.clear();
  if (r.peek() != json::Token::array) return json::read_value(r, out);
  if (!r.begin_array()) return false;
  out = nlohmann::json::array();
  bool more = false;
  while (r.next_element(more) && more) {
    r.peek();
    const std::size_t start = r.offset();
    nlohmann::json element;
    if (!json::read_value(r, element)) return false;
    app_texts.push_back(r.bytes().substr(start, r.offset() - start));
    out.push_back(std::move(element));
  }
  // The loop ends on the last element and on a failed next_element alike; this result tells them
  // apart.
  return r.end_array();
}

std::string label_of(const nlohmann::json& element, std::size_t index) {
  std::string name = string_member(element, "name");
  // An element in array form has no members, so ["web",5] at index 2 is labelled "app[2]", not
  // "web".
  return name.empty() ? "app[" + std::to_string(index) + "]" : name;
}

void read_assignments(const SummaryDocument& document, NodeSummary& summary) {
  const nlohmann::json& value = document.value();
  auto apps = value.find("apps");
  if (apps == value.end() || apps->is_null()) return;
  if (!apps->is_array()) {
    QEL_WARN(kTarget, "summary apps field is not a JSON array; ignoring");
    return;
  }
  for (std::size_t i = 0; i < apps->size(); ++i) {
    const nlohmann::json& element = (*apps)[i];
    auto assignment = parse_app_assignment(document.app_texts()[i]);
    if (!assignment) {
      std::string label = label_of(element, i);
      QEL_WARN(kTarget, "malformed app assignment", {"error", assignment.error().message()},
               {"label", label});
      summary.malformed.push_back({std::move(label), assignment.error().message()});
    } else if (assignment->name.empty()) {
      // A name given as "" satisfies the required field, so it is caught here; it is logged but
      // not listed in malformed.
      QEL_WARN(kTarget, "skipping app assignment without a name");
    } else {
      summary.assignments.push_back(std::move(*assignment));
    }
  }
}

}  // namespace

SummaryDocument::SummaryDocument()
    : value_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
// Defaulted here because the header only forward-declares the JSON type, which unique_ptr must see
// whole to delete. A moved-from document holds no value, so value() must not be called on it.
SummaryDocument::SummaryDocument(SummaryDocument&&) noexcept = default;
SummaryDocument& SummaryDocument::operator=(SummaryDocument&&) noexcept = default;
SummaryDocument::~SummaryDocument() = default;

Result<SummaryDocument> SummaryDocument::read(std::string_view summary_json) {
  json::Reader r(summary_json);
  if (r.peek() != json::Token::object) return fail("not a JSON object");
  SummaryDocument out;
  bool more = false;
  std::string key;
  if (r.begin_object()) {
    while (r.next_key(more, key) && more) {
      nlohmann::json member;
      if (!read_member(r, key, member, out.app_texts_)) break;
      (*out.value_)[key] = std::move(member);
    }
  }
  // A break out of the loop arrives here too, so a failure inside a member is reported in this one
  // place and the partly filled document is dropped.
  if (!r.end_object() || !r.finish()) return fail(r.error_text());
  return out;
}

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
  // Tests the stored type, not the sign: a value built in code from a signed int, such as 5, is
  // refused.
  if (it == document.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

NodeSummary build_node_summary(const SummaryDocument& document, std::string node_id,
                               std::string server_url) {
  const nlohmann::json& value = document.value();
  NodeSummary summary;
  summary.version = unsigned_member(value, "version").value_or(0);
  read_assignments(document, summary);
  summary.server_url = std::move(server_url);
  auto baking = value.find("baking");
  // get throws on another type, so is_boolean has to come first.
  summary.baking = baking != value.end() && baking->is_boolean() && baking->get<bool>();
  summary.node_id = std::move(node_id);
  summary.pool_id = string_member(value, "pool_id");
  summary.pool = string_member(value, "pool");
  summary.pool_slot = unsigned_member(value, "pool_slot").value_or(0);
  summary.org_id = string_member(value, "org_id");
  summary.project_id = string_member(value, "project_id");
  summary.project_code = string_member(value, "project_code");
  // Not string_member, which would make "" and an absent address look the same.
  if (auto address = value.find("address"); address != value.end() && address->is_string()) {
    summary.address = address->get<std::string>();
  }
  return summary;
}

}  // namespace qel::agent
