/*
 * Maps an app's name and version to an anchored directory and handles the marker and configuration
 * files in it. app_dir_for only computes the path and create_app_dir makes it on disk; the
 * functions that touch files then open the directory anew on each call, without creating it, and
 * work relative to its descriptor. Nothing is remembered between calls, so the disk may have
 * changed from one to the next. Marker failures come back as none or not at all, while
 * read_app_config says which step failed.
 */
#include "agent/apps/app_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/names.h"
#include "app/pull/payload.h"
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
  // One test covers both cases, since an empty string has no character other than a dot either.
  // "1.2" is left alone because '1' is found at position 0.
  if (safe.find_first_not_of('.') == std::string::npos) safe.insert(0, "_");
  return safe;
}

}  // namespace

rt::AnchoredDir app_dir_for(const std::filesystem::path& root, std::string_view name,
                            std::string_view version) {
  rt::AnchoredDir dir(root / kAppsDirName, {component(name), component(version)});
  // Holds by construction; a change to the mapping must not let an app escape "apps".
  for (const std::string& part : dir.below) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
      std::abort();
    }
  }
  return dir;
}

std::optional<std::string> create_app_dir(const rt::AnchoredDir& app_dir) {
  std::filesystem::path failed;
  // `failed` receives the path at which opening stopped, which the link refusal below has to name.
  auto dir = rt::open_anchored_dir(app_dir, true, &failed);
  if (dir) return std::nullopt;
  if (dir.error() == std::errc::too_many_symbolic_link_levels) {
    return app::link_refusal_text(failed);
  }
  return dir.error().message();
}

namespace {

// The file `name` of the app directory, read without following a link.
rt::FsResult<std::string> read_app_file(const rt::AnchoredDir& app_dir, std::string_view name) {
  auto dir = rt::open_anchored_dir(app_dir, false);
  if (!dir) return std::unexpected(dir.error());
  // Opened relative to the descriptor, so renaming the directory after the open cannot redirect
  // the read; `dir` must stay open until it returns.
  return rt::read_regular_file_at(dir->get(), std::string(name));
}

}  // namespace

std::optional<InstallMarker> read_install_marker(const rt::AnchoredDir& app_dir) {
  auto bytes = read_app_file(app_dir, kInstallMarkerName);
  if (!bytes) return std::nullopt;
  auto marker = json::parse<InstallMarker>(*bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::string encode_install_marker(const InstallMarker& marker) {
  std::string out;
  // The fixed text takes at most 29 bytes (10 before the digest, 19 after it), so a digest of up
  // to 97 characters that need no escapes fits, quotes included, without growing the buffer.
  out.reserve(128);
  out += "{\"digest\":";
  log::append_json_string(out, marker.digest);
  out += marker.installed ? ",\"installed\":true}" : ",\"installed\":false}";
  return out;
}

void write_install_marker(const InstallMarker& marker, const rt::AnchoredDir& app_dir) {
  using std::filesystem::perms;
  auto dir = rt::open_anchored_dir(app_dir, false);
  if (!dir) return;
  auto written = rt::write_file_atomic_at(
      dir->get(), std::string(kInstallMarkerName), encode_install_marker(marker),
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  static_cast<void>(written);
}

bool has_app_config(const rt::AnchoredDir& app_dir) {
  auto dir = rt::open_anchored_dir(app_dir, false);
  struct stat info {};
  // `dir` is tested first because get() needs an open directory. Without AT_SYMLINK_NOFOLLOW the
  // call would describe a link's target, and the S_ISLNK test could never see the link.
  return dir &&
         ::fstatat(dir->get(), std::string(kAppConfigName).c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         !S_ISLNK(info.st_mode);
}

Expected<app::AppConfig, AppConfigError> read_app_config(const rt::AnchoredDir& app_dir) {
  auto bytes = read_app_file(app_dir, kAppConfigName);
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
