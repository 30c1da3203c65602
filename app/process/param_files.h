// Parameter files: a parameter delivered as a file rather than as a variable's value. Every
// file may hold a secret or a key, so each is a new file readable by the agent's user only
// (mode 0600 whatever the umask), inside a directory only that user can enter (0700): the
// app's parameter directory for a start, or a private temporary directory for a run without
// one (the install phase).
#pragma once

#include <filesystem>
#include <string_view>

#include "app/error.h"
#include "rt/fs.h"

namespace qel::app {

// The parameter directory of an app, inside its app directory.
inline constexpr std::string_view kParamsDirName = ".qel-params";

// True for a name that stays one file inside a directory: not empty, not "." or "..", and
// without "/", "\", ":" or NUL.
bool is_plain_file_name(std::string_view name);

enum class ParamFileName {
  Plain,      // the parameter's name (in the parameter directory)
  Temporary,  // "qel-param-{pid}-{name}-{nanoseconds since the epoch}" (in a private directory)
};

// Writes `contents` as a new file for parameter `name` in `dir` and returns its path. The
// file is created exclusively and never through a symbolic link (O_CREAT|O_EXCL|O_NOFOLLOW),
// so an existing file or link of that name fails the write and is left untouched; a file
// left half-written is removed. Fails for a name that is not a plain file name, with
// "write {path}: {system error}", or with "system clock before epoch: {}" (Temporary only).
AppResult<std::filesystem::path> write_param_file(const std::filesystem::path& dir,
                                                  std::string_view name, std::string_view contents,
                                                  ParamFileName naming = ParamFileName::Plain);

// Creates a new private directory, mode 0700, "qel-params-XXXXXX" in the temporary directory
// (TMPDIR when set and not empty, else /tmp), for the parameter files of one run without a
// parameter directory. Fails with "create {dir}: {error}".
AppResult<std::filesystem::path> create_private_temp_dir();

// Removes the app's parameter directory with everything in it (ignoring any failure) and
// creates it anew and empty, mode 0700, with missing parents; returns its path. The app
// directory is reached as rt::open_anchored_dir does, and nothing is followed beneath it: a
// symbolic link on the way to it fails ("create {dir}: {error}", nothing removed or made
// through it), a link at ".qel-params" or within it is removed itself, never what it points
// at. Fails with "create {dir}: {error}", also when something else recreated the name in
// between.
AppResult<std::filesystem::path> prepare_params_dir(const rt::AnchoredDir& app_dir);

// Removes the app's parameter directory with everything in it, following no link on the way
// as prepare_params_dir does (a link on the way to the app directory leaves all as it is);
// never fails.
void remove_params_dir(const rt::AnchoredDir& app_dir);

}  // namespace qel::app
