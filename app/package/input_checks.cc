/*
 * Splits paths into parts and turns digest and path texts into owned strings, stopping at the
 * first bad one; the parts themselves are views into the caller's text, which has to outlive them.
 */
#include "app/package/input_checks.h"

#include <algorithm>

#include "app/pull/blob_cache.h"
#include "rt/utf8.h"

namespace qel::app {

std::vector<PathPart> path_parts(std::string_view path) {
  std::vector<PathPart> parts;
  std::size_t pos = 0;
  if (path.starts_with('/')) {
    parts.push_back({PathPartKind::Root, path.substr(0, 1)});
    pos = 1;
  }
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      // The position is already past the separator, so this computes the part's start: 0 for "./a"
      // (2 - 1 - 1), 2 for "a/./b", where the dot is dropped.
      if (pos - part.size() - 1 == 0) parts.push_back({PathPartKind::CurrentDir, part});
      continue;
    }
    parts.push_back({part == ".." ? PathPartKind::ParentDir : PathPartKind::Normal, part});
  }
  return parts;
}

// Both "a/b/" and "a/b/." give "b".
std::string_view final_name(std::string_view path) {
  std::vector<PathPart> parts = path_parts(path);
  if (parts.empty() || parts.back().kind != PathPartKind::Normal) return {};
  return parts.back().text;
}

// Order and duplicates are kept, so result and input match by index.
AppResult<std::vector<std::string>> collect_blob_digests(std::span<const std::string> digests) {
  std::vector<std::string> out;
  out.reserve(digests.size());
  for (const std::string& digest : digests) {
    auto hex = blob_digest_hex(digest);
    if (!hex) return std::unexpected(hex.error());
    out.push_back(std::move(*hex));
  }
  return out;
}

AppResult<std::vector<std::string>> collect_input_files(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const PathPart& part : path_parts(path.native())) {
    if (!rt::is_valid_utf8(part.text)) {
      return app_fail(AppErrorKind::InvalidInput, "input path is not UTF-8");
    }
    out.emplace_back(part.kind == PathPartKind::Root ? std::string_view("\\") : part.text);
  }
  return out;
}

}  // namespace qel::app
