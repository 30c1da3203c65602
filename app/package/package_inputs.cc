/*
 * Finds the files of a package and names them. The walk goes down a directory tree and appends one
 * entry per file, its title built from a second path that grows in step with the real one. The two
 * functions after it look at titles only, not at content: one recognizes the configuration file
 * and derives its two types, the other picks a payload's media type.
 */
#include "app/package/package_inputs.h"

#include <algorithm>
#include <system_error>

#include "app/package/input_checks.h"
#include "rt/os_error.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> io_failure(std::string what, const std::error_code& ec) {
  return app_fail(AppErrorKind::Io, std::move(what) + ": " + rt::os_error_text(ec));
}

}  // namespace

AppResult<> walk_package_inputs(const fs::path& path, const fs::path& title_root,
                                std::vector<PackageInput>& out) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is seen as a link; status would report its
  // target, and a link to a directory would be walked.
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return io_failure("read input " + path.string(), ec);
  if (fs::is_symlink(status)) return {};
  if (fs::is_directory(status)) {
    fs::directory_iterator it(path, ec);
    if (ec) return io_failure("read " + path.string(), ec);
    std::vector<fs::path> names;
    // A failed increment sets ec and makes the iterator equal to the end, so the error is looked
    // at after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename());
    }
    if (ec) return io_failure("read input entry", ec);
    // Raw name bytes, as unsigned values: std::string compares through char_traits, which
    // orders like memcmp.
    std::ranges::sort(names, {}, [](const fs::path& name) -> const std::string& {
      return name.native();
    });
    for (const fs::path& name : names) {
      if (auto walked = walk_package_inputs(path / name, title_root / name, out); !walked) {
        return walked;
      }
    }
    return {};
  }
  const std::string& root = title_root.native();
  // Joins only plain names, so a title is relative and has no ".." in it: "./a" or "/a" as the
  // title root fails here.
  std::vector<PathPart> parts = path_parts(root);
  std::string title;
  for (const PathPart& part : parts) {
    if (!rt::is_valid_utf8(part.text)) {
      return app_fail(AppErrorKind::InvalidInput, "input path is not UTF-8");
    }
    if (part.kind != PathPartKind::Normal) {
      return app_fail(AppErrorKind::InvalidInput, "invalid layer title " + root);
    }
    if (!title.empty()) title += '/';
    title += part.text;
  }
  if (title.empty()) return app_fail(AppErrorKind::InvalidInput, "invalid layer title " + root);
  out.push_back({std::move(title), path});
  return {};
}

// "web.config.v1.json" gives artifact "web" and version "1", hence "application/vnd.qelvo.web.v1".
// The first marker splits, so the version may contain another one.
std::optional<ConfigFile> package_media_types(const PackageInput& input) {
  std::string_view name = input.title;
  constexpr std::string_view kSuffix = ".json";
  constexpr std::string_view kMarker = ".config.v";
  if (name.find('/') != std::string_view::npos || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  std::size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string artifact(rest.substr(0, at));
  std::string version(rest.substr(at + kMarker.size()));
  if (artifact.empty() || version.empty()) return std::nullopt;
  return ConfigFile{
      .input = input,
      .name = input.title,
      .artifact_type = "application/vnd.qelvo." + artifact + ".v" + version,
      .config_media_type = "application/vnd.qelvo." + artifact + ".config.v" + version + "+json",
  };
}

std::string_view payload_media_type(std::string_view title) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole title is the name.
  std::string_view name = title.substr(title.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A dot in front starts no extension (".json" is a plain name), and the last dot counts:
  // "a.tar.gz" is looked up as gz.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view extension = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"json", "application/json"},   {"sh", "text/x-shellscript"}, {"txt", "text/plain"},
      {"html", "text/html"},          {"wasm", "application/wasm"}, {"zip", "application/zip"},
      {"tar", "application/x-tar"},   {"gz", "application/gzip"},   {"qcow2", "application/x-qcow2"},
  };
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace qel::app
