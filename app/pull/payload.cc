/*
 * Turns manifest data into output files: it derives the config file's name from a media type,
 * filters and encodes annotations, checks layer titles, and places content in the destination.
 * Every name passes through target_components before it becomes a path, so the directory code can
 * rely on non-empty, relative parts without "..". check_payload_target and write_payload_file
 * share one directory walk; the first only looks, while the second creates what is missing and
 * then works relative to the opened directory. Failures come back as AppError values with the path
 * or title in the text.
 */
#include "app/pull/payload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "app/pull/blob_cache.h"
#include "rt/fs.h"
#include "rt/os_error.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> other(std::string message) {
  return app_fail(AppErrorKind::Other, std::move(message));
}

std::unexpected<AppError> invalid_title(std::string_view title) {
  return other(fmt::format("invalid payload title {}", title));
}

std::unexpected<AppError> file_error(std::string_view verb, const fs::path& path,
                                     const std::error_code& ec) {
  return other(fmt::format("{} {}: {}", verb, path.string(), rt::os_error_text(ec)));
}

// The '/'-separated segments of a text, empty ones included.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  // An empty text still yields one empty segment, so the result is never empty and front() is
  // valid. "a//b" gives "a", "" and "b", and a trailing '/' gives a last empty segment, which is
  // how validate_payload_title notices both.
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    // When no slash is left, slash is npos and the oversized count is cut by substr to the rest of
    // the text.
    out.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

AppResult<std::string> config_file_name(std::string_view media_type) {
  constexpr std::string_view kSuffix = "+json";
  constexpr std::string_view kSeparator = ".config.v";
  auto unsupported = [&] {
    return other(fmt::format("unsupported config media type {}", media_type));
  };
  // 27 is the 22 characters of the prefix plus the 5 of "+json". The length test keeps the two
  // from overlapping, so the subtraction that gives the length of `middle` cannot wrap around.
  if (media_type.size() < 27 || !media_type.starts_with(kReservedMediaTypePrefix) ||
      !media_type.ends_with(kSuffix)) {
    return unsupported();
  }
  const std::string_view middle = media_type.substr(
      kReservedMediaTypePrefix.size(),
      media_type.size() - kReservedMediaTypePrefix.size() - kSuffix.size());
  // For "application/vnd.qelvo.app.config.v1+json" the middle is "app.config.v1" of 13 characters.
  // The separator is found at 3 and ends at 12, leaving "app" and "1", so the name is
  // "app.config.v1.json". An empty name (at 0) or an empty version (separator ending at the size)
  // is refused.
  const auto at = middle.find(kSeparator);
  if (at == std::string_view::npos || at == 0 || at + kSeparator.size() == middle.size()) {
    return unsupported();
  }
  return fmt::format("{}.config.v{}.json", middle.substr(0, at),
                     middle.substr(at + kSeparator.size()));
}

std::map<std::string, std::string> keep_unreserved_annotations(
    const std::map<std::string, std::string>& annotations) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : annotations) {
    // The source map is walked in key order, so each kept key belongs at the end of `out` and the
    // hint spares a search.
    if (!key.starts_with(kReservedAnnotationPrefix)) out.emplace_hint(out.end(), key, value);
  }
  return out;
}

std::map<std::string, std::string> user_annotations(
    const std::map<std::string, std::string>& annotations) {
  return keep_unreserved_annotations(annotations);
}

AppResult<std::string> encode_annotations_json(
    const std::map<std::string, std::string>& annotations) {
  // ordered_json keeps insertion order, and the map is read in key order, so the output is sorted
  // by key and the same annotations give the same bytes.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : annotations) object[key] = value;
  try {
    // dump, not the assignment above, is what throws on text that is not valid UTF-8, so only it
    // needs the try.
    return object.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return other(fmt::format("encode annotations.json: {}", e.what()));
  }
}

AppResult<> validate_payload_title(std::string_view title) {
  if (title.empty() || title.starts_with('/')) return invalid_title(title);
  for (const std::string_view segment : segments(title)) {
    // A "." segment passes here; target_components refuses it in front and drops it elsewhere.
    if (segment.empty() || segment == "..") return invalid_title(title);
  }
  return {};
}

AppResult<std::string> payload_title(const Descriptor& layer) {
  auto it = layer.annotations.find(std::string(kTitleAnnotation));
  if (it == layer.annotations.end()) return other("payload layer is missing title");
  if (auto valid = validate_payload_title(it->second); !valid) {
    return std::unexpected(valid.error());
  }
  return it->second;
}

bool layer_is_executable(const Descriptor& layer) {
  auto it = layer.annotations.find(std::string(kExecutableAnnotation));
  // Only the exact text "true" counts; "True" or "1" leaves the file at the ordinary mode.
  return it != layer.annotations.end() && it->second == "true";
}

bool is_chunked_media_type(std::string_view media_type) {
  return media_type.ends_with(kChunkedMediaTypeSuffix);
}

bool is_reserved_media_type(std::string_view media_type) {
  // Looks at the prefix alone, so a chunked type under the same prefix matches too. fetch_payload
  // therefore has to ask is_chunked_media_type first.
  return media_type.starts_with(kReservedMediaTypePrefix);
}

namespace {

constexpr auto kFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
// Adds the three execute bits to 0644, which gives 0755.
constexpr auto kExecutableMode = kFileMode | fs::perms::owner_exec | fs::perms::group_exec |
                                 fs::perms::others_exec;

// The components of the file's path: titles are relative and free of "..", so a leading "."
// is all that is left to refuse; inner "." segments are dropped.
AppResult<std::vector<std::string>> target_components(std::string_view name) {
  if (auto valid = validate_payload_title(name); !valid) return std::unexpected(valid.error());
  const auto parts = segments(name);
  // Since the first segment is neither empty nor ".", it is always kept below, so the result has
  // at least one component. For example "bin/./tool" becomes "bin" and "tool", while "./tool" is
  // refused.
  if (parts.front() == ".") return invalid_title(name);
  std::vector<std::string> out;
  for (const std::string_view part : parts) {
    if (part != ".") out.emplace_back(part);
  }
  return out;
}

fs::path target_path(const rt::AnchoredDir& destination, const std::vector<std::string>& parts) {
  // This path is for messages only; the opening and writing go through directory descriptors.
  fs::path target = destination.path();
  for (const std::string& part : parts) target /= part;
  return target;
}

enum class Walk { create, inspect };

// The directory that holds the target (the last component): the destination's anchor opened
// as it is, each directory below it without following a symbolic link. `Walk::create` makes
// what is missing; `Walk::inspect` makes nothing and gives none at the first missing one.
AppResult<std::optional<rt::Fd>> open_target_directory(const rt::AnchoredDir& destination,
                                                       const std::vector<std::string>& parts,
                                                       Walk walk) {
  rt::AnchoredDir dir = destination;
  // Extends a copy, so the caller's destination is unchanged. Everything but the last part is a
  // directory; end() - 1 needs a non-empty list, which target_components guarantees. For
  // "bin/tool" only "bin" is added.
  dir.below.insert(dir.below.end(), parts.begin(), parts.end() - 1);
  fs::path reached;
  auto opened = rt::open_anchored_dir(dir, walk == Walk::create, &reached);
  if (opened) return std::optional<rt::Fd>(std::move(*opened));
  const std::error_code ec = opened.error();
  // The walk reports a refused link as this error, and `reached` then names the link in the
  // message.
  if (ec == std::errc::too_many_symbolic_link_levels) {
    return other(fmt::format("write {}: {}", target_path(destination, parts).string(),
                             link_refusal_text(reached)));
  }
  if (walk == Walk::inspect && ec == std::errc::no_such_file_or_directory) return std::nullopt;
  return file_error("create", reached, ec);
}

}  // namespace

std::string link_refusal_text(const fs::path& link) {
  return fmt::format("{} is a symbolic link; payloads are never written through one",
                     link.string());
}

AppResult<> check_payload_target(const rt::AnchoredDir& destination, std::string_view name) {
  auto parts = target_components(name);
  // A bad title fails when its turn to be written comes.
  if (!parts) return {};
  // An empty optional also passes: a directory that does not exist yet holds no link. The last
  // component is not examined, since a link there is replaced by the write.
  auto dir = open_target_directory(destination, *parts, Walk::inspect);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

AppResult<> write_payload_file(const rt::AnchoredDir& destination, const PulledFile& file,
                               bool force) {
  auto parts = target_components(file.name);
  if (!parts) return std::unexpected(parts.error());
  const fs::path target = target_path(destination, *parts);
  auto dir = open_target_directory(destination, *parts, Walk::create);
  if (!dir) return std::unexpected(dir.error());
  // Walk::create never returns an empty optional, so both dereferences hold. `dir` owns the
  // descriptor and must live until the write below has finished.
  const int dir_fd = (*dir)->get();
  const std::string& leaf = parts->back();
  struct stat info {};
  // Without following links, a symbolic link at the target counts as existing even when it points
  // nowhere. With `force` the lookup is skipped.
  if (!force && ::fstatat(dir_fd, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return app_fail(AppErrorKind::AlreadyExists,
                    fmt::format("{} already exists; use --force to overwrite", target.string()));
  }
  const fs::perms mode = file.executable ? kExecutableMode : kFileMode;
  // A verified cache entry is linked while no other output shares it (rt::place_file_atomic_at):
  // the output then costs neither a copy nor a second flush, and no two outputs ever share a
  // file, so each keeps its own mode and content.
  auto written =
      file.source ? rt::place_file_atomic_at(dir_fd, leaf, file.source->fd.get(),
                                             file.source->size, mode)
                  : rt::write_file_atomic_at(dir_fd, leaf, file.bytes, mode);
  if (!written) return file_error("write", target, written.error());
  return {};
}

}  // namespace qel::app
