/*
 * Reads and writes the install record as JSON. Reading goes through a field table, while writing
 * builds the text by hand in write_install_record, so a new member has to be added in both places
 * under the same key. Optional and empty members that the writer leaves out come back as their
 * initial values when the text is parsed.
 */
#include "app/model/install_record.h"

#include "app/model/document.h"
#include "log/escape.h"
#include "rt/json/record.h"

namespace qel::app {
namespace {

// The seven required members are the ones the writer puts out even when their text is empty, so a
// record with empty texts can be read back.
constexpr auto record_spec() {
  return json::record<InstallRecord>(
      "InstallRecord", json::field("app", &InstallRecord::app, {.required = true}),
      json::field("version", &InstallRecord::version, {.required = true}),
      json::field("reference", &InstallRecord::reference, {.required = true}),
      json::field("digest", &InstallRecord::digest, {.required = true}),
      json::field("platform", &InstallRecord::platform, {.required = true}),
      json::field("mode", &InstallRecord::mode, {.required = true}),
      json::field("state", &InstallRecord::state, {.required = true}),
      json::field("pid_service", &InstallRecord::pid_service),
      json::field("params", &InstallRecord::params),
      json::field("blob_digests", &InstallRecord::blob_digests),
      json::field("materialized_dir", &InstallRecord::materialized_dir));
}

// Starts a member line: the comma that ends the previous one, a line feed, two spaces, the key
// and ": ".
void member(std::string& out, std::string_view key) {
  // The text starts as "{", so a size of 1 means no member has been written yet and no comma is
  // due.
  if (out.size() > 1) out += ',';
  out += "\n  ";
  log::append_json_string(out, key);
  out += ": ";
}

}  // namespace

bool json_decode(json::Reader& r, InstallRecord& out) {
  return json::decode_record(r, out, record_spec());
}

AppResult<InstallRecord> parse_install_record(std::string_view text) {
  return decode_document<InstallRecord>(text);
}

std::string write_install_record(const InstallRecord& record) {
  std::string out = "{";
  auto text = [&](std::string_view key, std::string_view value) {
    member(out, key);
    log::append_json_string(out, value);
  };
  text("app", record.app);
  text("version", record.version);
  text("reference", record.reference);
  text("digest", record.digest);
  text("platform", record.platform);
  text("mode", record.mode);
  text("state", record.state);
  // Tests for presence, not for content: an empty text is written as "" and stays distinct from
  // none.
  if (record.pid_service) text("pid_service", *record.pid_service);
  if (!record.params.empty()) {
    member(out, "params");
    out += '{';
    // The first entry gets only a line break and indent, later ones a comma as well, so no comma
    // trails the last entry.
    const char* separator = "\n    ";
    for (const auto& [key, value] : record.params) {
      out += separator;
      separator = ",\n    ";
      log::append_json_string(out, key);
      out += ": ";
      log::append_json_string(out, value);
    }
    out += "\n  }";
  }
  // Digests keep the vector's order and any duplicates, unlike `params`, which the map sorts by
  // key.
  if (!record.blob_digests.empty()) {
    member(out, "blob_digests");
    out += '[';
    const char* separator = "\n    ";
    for (const auto& digest : record.blob_digests) {
      out += separator;
      separator = ",\n    ";
      log::append_json_string(out, digest);
    }
    out += "\n  ]";
  }
  if (!record.materialized_dir.empty()) text("materialized_dir", record.materialized_dir);
  // Closes the object on its own line; the last member has no comma, since a comma is added only
  // when another member starts.
  out += "\n}";
  return out;
}

}  // namespace qel::app
