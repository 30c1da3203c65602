// The app directories below the data directory, "apps/<name>/<version>", and the two files of
// one that the converge pass reads itself: the install marker ".qel-install.json" (which
// artifact digest the directory holds and whether its install phase finished) and the app's
// configuration "app.config.v1.json".
//
// No file of an app directory is read or written through a symbolic link below "apps": the
// data directory and its "apps" are taken as they are (an operator may have moved either to
// another disk with a link), the app's name, its version and the files in it are opened
// without following one. A link at the name or the version reads as a directory without files
// and fails the pull step ("... is a symbolic link; payloads are never written through one");
// a link at a file reads as a missing file, so the pass pulls again and the pull puts a file
// in the link's place.
//
// The file functions block: call them on the blocking pool (rt::spawn_blocking).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/app_config.h"
#include "rt/fs.h"
#include "rt/result.h"

namespace qel::agent {

inline constexpr std::string_view kAppsDirName = "apps";
inline constexpr std::string_view kInstallMarkerName = ".qel-install.json";
inline constexpr std::string_view kAppConfigName = "app.config.v1.json";

// The directory of one app version: `root` / "apps" / name / version, each part made one safe
// file-name component by app::sanitize_name. A part that is empty or only dots after that
// ("", ".", "..", "...") is written "_" followed by itself ("_", "_.", "_.."), so every app
// version gets a directory of its own exactly two levels below "apps". `root` / "apps" is the
// anchor, the name and version the names below it. Creates nothing. `version` is the
// assignment's version, or "default".
rt::AnchoredDir app_dir_for(const std::filesystem::path& root, std::string_view name,
                            std::string_view version);

// Creates the app directory with what is missing above it: "apps" as it is, the name and the
// version without following a symbolic link. The error's text when it fails; a link among them
// is "{link} is a symbolic link; payloads are never written through one", as the pull says it.
std::optional<std::string> create_app_dir(const rt::AnchoredDir& app_dir);

// What ".qel-install.json" records.
struct InstallMarker {
  std::string digest;      // the artifact digest whose files the directory holds
  bool installed = false;  // its install phase finished without asking for a reboot

  friend bool operator==(const InstallMarker&, const InstallMarker&) = default;
};

// The marker ".qel-install.json" of `app_dir`, or none when the file is missing or unreadable
// (a symbolic link there or on the way to it, anything but a regular file), or is no marker:
// an object with "digest" (a string) and "installed" (a boolean), in any order, further
// members ignored, or the array [digest, installed]; only white space may follow. Never fails,
// logs nothing.
std::optional<InstallMarker> read_install_marker(const rt::AnchoredDir& app_dir);

// The marker's bytes: {"digest":"...","installed":true} with JSON escapes, no white space and
// no line end.
std::string encode_install_marker(const InstallMarker& marker);

// Writes the marker into `app_dir`, which exists, so that a crash leaves the old file or the
// new one, never a torn one (a temporary file beside it, renamed over it: a link at the
// marker's name is replaced). Errors are dropped, a link on the way to the directory among
// them: a marker that is not written only makes the next pass pull or install again.
void write_install_marker(const InstallMarker& marker, const rt::AnchoredDir& app_dir);

// Whether "app.config.v1.json" is in `app_dir`, reached without a link, and is no link itself.
bool has_app_config(const rt::AnchoredDir& app_dir);

// Why read_app_config failed; the message says it too.
struct [[nodiscard]] AppConfigError {
  enum class Kind {
    Read,   // "read config: {system error}"
    Parse,  // "parse config: {decoder's message}"
  };
  Kind kind;
  std::string message;
};

// Reads and decodes "app.config.v1.json" of `app_dir`; a symbolic link there or on the way to
// it fails the read ("read config: Too many levels of symbolic links").
Expected<app::AppConfig, AppConfigError> read_app_config(const rt::AnchoredDir& app_dir);

}  // namespace qel::agent
