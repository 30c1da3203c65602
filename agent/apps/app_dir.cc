#include "agent/apps/app_dir.h"

#include <cstdlib>

#include "app/names.h"
#include "log/escape.h"
#include "rt/fs.h"
#include "rt/json/parse.h"
#include "rt/os_error.h"

namespace qel::agent {

constexpr auto json_record(json::Tag<InstallMarker>) {
  return json::record<InstallMarker>(
      "InstallMarker", json::field("digest", &InstallMarker::digest, {.required = true}),
      json::field("installed", &InstallMarker::installed, {.required = true}));
}

namespace {

// sanitize_name keeps "." and "..", and leaves "" empty: as path components they would name
// "apps" itself or a directory above it.
std::string component(std::string_view part) {
  std::string safe = app::sanitize_name(part);
  if (safe.find_first_not_of('.') == std::string::npos) safe.insert(0, "_");
  return safe;
}

}  // namespace

std::filesystem::path app_dir_for(const std::filesystem::path& root, std::string_view name,
                                  std::string_view version) {
  const auto apps = (root / kAppsDirName).lexically_normal();
  auto dir = root / kAppsDirName / component(name) / component(version);
  // Holds by construction; a change to the mapping must not let an app escape "apps".
  const auto rel = dir.lexically_normal().lexically_relative(apps);
  if (std::distance(rel.begin(), rel.end()) != 2 || *rel.begin() == "..") std::abort();
  return dir;
}

std::filesystem::path install_marker_path(const std::filesystem::path& app_dir) {
  return app_dir / kInstallMarkerName;
}

std::optional<InstallMarker> read_install_marker(const std::filesystem::path& path) {
  auto bytes = rt::read_file(path);
  if (!bytes) return std::nullopt;
  auto marker = json::parse<InstallMarker>(*bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::string encode_install_marker(const InstallMarker& marker) {
  std::string out;
  out.reserve(128);
  out += "{\"digest\":";
  log::append_json_string(out, marker.digest);
  out += marker.installed ? ",\"installed\":true}" : ",\"installed\":false}";
  return out;
}

void write_install_marker(const InstallMarker& marker, const std::filesystem::path& path) {
  using std::filesystem::perms;
  auto written = rt::write_file_atomic(
      path, encode_install_marker(marker),
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  static_cast<void>(written);
}

Expected<app::AppConfig, AppConfigError> read_app_config(
    const std::filesystem::path& app_dir) {
  auto bytes = rt::read_file(app_dir / kAppConfigName);
  if (!bytes) {
    return std::unexpected(AppConfigError{AppConfigError::Kind::Read,
                                          "read config: " + rt::os_error_text(bytes.error())});
  }
  auto config = app::parse_app_config(*bytes);
  if (!config) {
    return std::unexpected(
        AppConfigError{AppConfigError::Kind::Parse, "parse config: " + config.error().message()});
  }
  return std::move(*config);
}

}  // namespace qel::agent
