/*
 * Turns the reboot marker into compact JSON and back, and keeps it in one file per directory.
 * Reading goes from path to raw bytes to decoding, and a failure at either step gives no marker,
 * so callers cannot tell an absent file from a malformed one. Writing replaces the file through
 * the atomic writer. The raw bytes can also be held and put back later, which undoes a write
 * without decoding anything.
 */
#include "app/lifecycle/phase_marker.h"

#include "app/model/document.h"
#include "app/model/oci_write.h"
#include "rt/fs.h"
#include "rt/json/record.h"
#include "rt/os_error.h"

namespace qel::app {
namespace {

// Mode 0644, given on both writes, so a restored file gets it too, whatever mode the earlier file
// had.
constexpr auto kMarkerMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// The order here also fixes the positions in the array form, so the four required members come
// first and the optional one last.
constexpr auto record_spec() {
  return json::record<PhaseMarker>(
      "PhaseMarker", json::field("app", &PhaseMarker::app, {.required = true}),
      json::field("version", &PhaseMarker::version, {.required = true}),
      json::field("phase", &PhaseMarker::phase, {.required = true}),
      json::field("reboot_count", &PhaseMarker::reboot_count, {.required = true}),
      json::field("requested", &PhaseMarker::requested));
}

}  // namespace

bool json_decode(json::Reader& r, PhaseMarker& out) {
  return json::decode_record(r, out, record_spec());
}

std::string encode_phase_marker(const PhaseMarker& marker) {
  std::string out;
  CompactObject object(out);
  serialize_field_str(object, "app", marker.app);
  serialize_field_str(object, "version", marker.version);
  serialize_field_str(object, "phase", marker.phase);
  // Appended as bare text, since a JSON number or boolean takes no quotes.
  object.key("reboot_count") += std::to_string(marker.reboot_count);
  object.key("requested") += marker.requested ? "true" : "false";
  object.end();
  return out;
}

std::filesystem::path phase_marker_path(const std::filesystem::path& dir) {
  return dir / kPhaseMarkerFileName;
}

std::optional<std::string> read_phase_marker_file(const std::filesystem::path& dir) {
  auto bytes = rt::read_file(phase_marker_path(dir));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<PhaseMarker> decode_phase_marker(std::string_view bytes) {
  auto marker = decode_document<PhaseMarker>(bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::optional<PhaseMarker> read_phase_marker(const std::filesystem::path& dir) {
  auto bytes = read_phase_marker_file(dir);
  if (!bytes) return std::nullopt;
  return decode_phase_marker(*bytes);
}

AppResult<> write_phase_marker(const std::filesystem::path& dir, const PhaseMarker& marker) {
  const auto path = phase_marker_path(dir);
  if (auto written = rt::write_file_atomic(path, encode_phase_marker(marker), kMarkerMode);
      !written) {
    return app_fail(AppErrorKind::Other,
                    "write " + path.string() + ": " + rt::os_error_text(written.error()));
  }
  return {};
}

void restore_phase_marker_file(const std::filesystem::path& dir,
                               const std::optional<std::string>& bytes) {
  const auto path = phase_marker_path(dir);
  // None means no file could be read earlier, so the marker is removed. An empty string is
  // different: it stands for an empty file and is written back as one.
  if (!bytes) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  auto written = rt::write_file_atomic(path, *bytes, kMarkerMode);
  static_cast<void>(written);  // best effort: the caller reports its own failure
}

}  // namespace qel::app
