// The install-state store: one JSON record per installed app version under the per-user state
// directory, "installs/<app>/<version>.json", with the install's files under
// "apps/<app>/<version>". A plain file store: no index, no locks; nothing is cached, the state
// directory is looked up again by every operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/model/install_record.h"

namespace qel::app {

// `QEL_STATE_DIR` when set and valid UTF-8 (even empty: then paths are relative to the working
// directory); else `HOME` (valid UTF-8, possibly empty) followed by ".local/state/qel"; else
// the I/O failure "HOME is not set; cannot locate StateDir".
AppResult<std::filesystem::path> state_dir();

// Letters, digits, "-", "." and "_" unchanged, every other byte "%XX" (upper-case hex); "."
// and ".." become "%2E" and "%2E%2E", so each part names an entry inside its parent.
std::string percent_encode_part(std::string_view part);

// `base`/<app>/<version>.json, both parts encoded. An empty app or version fails with "app and
// version must be non-empty for install state" (invalid input), before anything else.
AppResult<std::filesystem::path> install_record_path(const std::filesystem::path& base,
                                                     std::string_view app,
                                                     std::string_view version);
AppResult<std::filesystem::path> install_record_file(std::string_view app, std::string_view version);
// StateDir/apps/<app>/<version>: where an install's files are laid out; the store neither
// creates nor removes it.
AppResult<std::filesystem::path> install_app_dir(std::string_view app, std::string_view version);

// Writes the record under its app and version, creating the directories, replacing an earlier
// record whole: the new file (mode 0600) is moved into place, so a reader sees the old record
// or the new one, and a hidden temporary file an interrupted save leaves is not a record.
AppResult<> save_install_record(const InstallRecord& record);

// The record, or nothing when no file can be examined at its path.
AppResult<std::optional<InstallRecord>> load_install_record(std::string_view app,
                                                            std::string_view version);

// Removes the record, then the app's directory when it is left empty. Nothing there succeeds.
AppResult<> remove_install_record(std::string_view app, std::string_view version);

// Every record of the store ("*.json" files in the app directories; symbolic links, other
// files and other entries skipped), or those whose "app" equals the filter, sorted by app then
// version as bytes. One record that cannot be read or decoded fails the whole listing.
AppResult<std::vector<InstallRecord>> list_install_records(
    std::optional<std::string_view> app_filter = std::nullopt);

}  // namespace qel::app
