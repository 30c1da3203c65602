// Checks the packaging side applies to its inputs: blob digest texts turned into the names of
// their blobs, and the parts of an input path turned into texts.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace qel::app {

// The parts of a path as the packaging side reads them: a root, then the parts between
// separators. Repeated separators and a trailing one add nothing, and "." counts only as the
// first part of a relative path ("a/./b" is a, b; "./a" is ., a).
enum class PathPartKind { Root, CurrentDir, ParentDir, Normal };
struct PathPart {
  PathPartKind kind;
  std::string_view text;  // "/" for the root
};
std::vector<PathPart> path_parts(std::string_view path);

// The path's final part when it is a name (not the root, "." or ".."), else empty.
std::string_view final_name(std::string_view path);

// The hexadecimal part of every digest, in order, by the blob cache's naming rule: a text not
// starting with "sha256:" fails with "unsupported blob digest {}", one that is not "sha256:"
// and 64 hexadecimal digits (case kept) with "invalid blob digest {}" (kind Other). The first
// failure ends the list.
AppResult<std::vector<std::string>> collect_blob_digests(std::span<const std::string> digests);

// The texts of the path's parts in order: the root as "\", then ".", ".." and names as they
// are. A part that is not valid UTF-8 fails with "input path is not UTF-8" (invalid input).
AppResult<std::vector<std::string>> collect_input_files(const std::filesystem::path& path);

}  // namespace qel::app
