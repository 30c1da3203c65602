/*
 * Stores install records as JSON files whose paths are computed from the app and version, with
 * both parts encoded so that they stay single path components. Saving, loading and removing go
 * through the same path function, so they agree on where a record lies; listing walks the
 * directories instead and takes app and version from the decoded records. Failures come back as
 * error values that name the step and, in most cases, the path.
 */
#include "app/state/install_state.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "rt/env.h"
#include "rt/fs.h"
#include "rt/os_error.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kRecordMode = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kDirectoryMode = fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec;

// Returns the bare unexpected value, so functions with different result types can all return it
// directly.
std::unexpected<AppError> io_failure(std::string what, const std::error_code& ec) {
  return app_fail(AppErrorKind::Io, std::move(what) + ": " + rt::os_error_text(ec));
}

AppResult<> check_parts(std::string_view app, std::string_view version) {
  if (app.empty() || version.empty()) {
    return app_fail(AppErrorKind::InvalidInput,
                    "app and version must be non-empty for install state");
  }
  return {};
}

// Whether anything at all can be examined at the path (a dangling link counts).
bool examinable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  // An error while looking, such as a directory that may not be searched, counts as nothing there,
  // so callers treat it like an absent record.
  return !ec && status.type() != fs::file_type::not_found;
}

AppResult<InstallRecord> read_record(const fs::path& path) {
  auto bytes = rt::read_file(path);
  if (!bytes) return io_failure("read " + path.string(), bytes.error());
  auto record = parse_install_record(*bytes);
  if (!record) {
    return app_fail(AppErrorKind::Io, "parse " + path.string() + ": " + record.error().message());
  }
  return record;
}

// The names in a directory, in byte order, so that the failure a listing reports does not
// depend on the file system's order.
AppResult<std::vector<fs::path>> list_names(const fs::path& dir, std::string_view entry_failure) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io_failure("read " + dir.string(), ec);
  std::vector<fs::path> names;
  // When increment fails it sets the error and turns the iterator into the end iterator, so the
  // loop stops and the check after it tells a failure from a finished listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return io_failure(std::string(entry_failure), ec);
  std::ranges::sort(names, {}, [](const fs::path& name) -> const std::string& {
    return name.native();
  });
  return names;
}

// The extension is the text after the last dot of a name that does not begin with it alone.
bool has_json_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  // "1.0.json" passes; ".json" fails because its only dot comes first, and "1.json.tmp" fails on
  // its last extension.
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

}  // namespace

AppResult<fs::path> state_dir() {
  if (auto dir = rt::get_env("QEL_STATE_DIR"); dir && rt::is_valid_utf8(*dir)) {
    return fs::path(*dir);
  }
  if (auto home = rt::get_env("HOME"); home && rt::is_valid_utf8(*home)) {
    return fs::path(*home) / ".local/state/qel";
  }
  return app_fail(AppErrorKind::Io, "HOME is not set; cannot locate StateDir");
}

std::string percent_encode_part(std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Dots pass the byte test below unchanged, so these two names need their own case; otherwise
  // they would refer to the directory itself or its parent. A longer run such as "..." is an
  // ordinary name and stays as it is.
  if (part == "." || part == "..") {
    for (std::size_t i = 0; i < part.size(); ++i) out += "%2E";
    return out;
  }
  for (char c : part) {
    // Plain char may be signed; without the cast a byte of 0x80 or more could give a negative
    // index into the hex digits.
    auto byte = static_cast<unsigned char>(c);
    bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
    if (plain) {
      out += c;
    } else {
      // "/" (0x2F) becomes "%2F". "%" is itself escaped, to "%25", so two different parts cannot
      // encode to the same name.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

AppResult<fs::path> install_record_path(const fs::path& base, std::string_view app,
                                        std::string_view version) {
  if (auto checked = check_parts(app, version); !checked) return std::unexpected(checked.error());
  // App "team/tool" and version "1.0+b2" give "team%2Ftool/1.0%2Bb2.json". The suffix is appended
  // as text, since replacing the extension would cut a version at its last dot.
  return base / percent_encode_part(app) / (percent_encode_part(version) + ".json");
}

AppResult<fs::path> install_record_file(std::string_view app, std::string_view version) {
  // Checked here as well as in install_record_path, so that empty input is reported as such even
  // when no state directory can be found.
  if (auto checked = check_parts(app, version); !checked) return std::unexpected(checked.error());
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return install_record_path(*dir / "installs", app, version);
}

AppResult<fs::path> install_app_dir(std::string_view app, std::string_view version) {
  if (auto checked = check_parts(app, version); !checked) return std::unexpected(checked.error());
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "apps" / percent_encode_part(app) / percent_encode_part(version);
}

AppResult<> save_install_record(const InstallRecord& record) {
  auto path = install_record_file(record.app, record.version);
  if (!path) return std::unexpected(path.error());
  fs::path dir = path->parent_path();
  // The app's directory has to exist before the record can be moved into it.
  if (auto made = rt::create_directories(dir, kDirectoryMode); !made) {
    return io_failure("create " + dir.string(), made.error());
  }
  if (auto written = rt::write_file_atomic(*path, write_install_record(record), kRecordMode);
      !written) {
    return io_failure("write " + path->string(), written.error());
  }
  return {};
}

AppResult<std::optional<InstallRecord>> load_install_record(std::string_view app,
                                                            std::string_view version) {
  auto path = install_record_file(app, version);
  if (!path) return std::unexpected(path.error());
  // Separates absence from failure: past this point a record that cannot be read or parsed is an
  // error, and so is a dangling link, which counts as present.
  if (!examinable(*path)) return std::nullopt;
  auto record = read_record(*path);
  if (!record) return std::unexpected(record.error());
  return std::move(*record);
}

AppResult<> remove_install_record(std::string_view app, std::string_view version) {
  auto path = install_record_file(app, version);
  if (!path) return std::unexpected(path.error());
  if (!examinable(*path)) return {};
  std::error_code ec;
  // remove returns false without an error when the file is already gone, so a record deleted since
  // the check above still counts as success.
  if (!fs::remove(*path, ec) && ec) return io_failure("remove " + path->string(), ec);
  fs::path dir = path->parent_path();
  // Tidying up only: errors are dropped because the record is already gone. A record saved between
  // the two calls is not lost, since remove does not delete a directory that has contents.
  if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
  return {};
}

AppResult<std::vector<InstallRecord>> list_install_records(
    std::optional<std::string_view> app_filter) {
  auto root = state_dir();
  if (!root) return std::unexpected(root.error());
  fs::path installs = *root / "installs";
  if (!examinable(installs)) return std::vector<InstallRecord>{};
  auto apps = list_names(installs, "read install app");
  if (!apps) return std::unexpected(apps.error());
  std::vector<InstallRecord> records;
  for (const fs::path& app : *apps) {
    fs::path app_dir = installs / app;
    std::error_code ec;
    // The status is taken without following links, so a link to a directory is skipped, as is an
    // entry that vanished after the names were listed.
    if (!fs::is_directory(fs::symlink_status(app_dir, ec)) || ec) continue;
    auto files = list_names(app_dir, "read install record");
    if (!files) return std::unexpected(files.error());
    for (const fs::path& file : *files) {
      if (!has_json_extension(file.native())) continue;
      auto record = read_record(app_dir / file);
      if (!record) return std::unexpected(record.error());
      // The filter compares the app inside the record, not the directory name, so each record is
      // read first and a damaged one of another app fails a filtered listing too.
      if (!app_filter || record->app == *app_filter) records.push_back(std::move(*record));
    }
  }
  // The walk went by encoded names, whose order can differ: "a%2Fb" comes before "a-b", but
  // decoded "a-b" comes before "a/b". Versions compare as text, so "1.10" precedes "1.9".
  std::ranges::stable_sort(records, [](const InstallRecord& a, const InstallRecord& b) {
    return std::tie(a.app, a.version) < std::tie(b.app, b.version);
  });
  return records;
}

}  // namespace qel::app
