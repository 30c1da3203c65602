#include "app/pull/payload.h"

#include <fmt/format.h>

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
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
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
  if (media_type.size() < 27 || !media_type.starts_with(kReservedMediaTypePrefix) ||
      !media_type.ends_with(kSuffix)) {
    return unsupported();
  }
  const std::string_view middle = media_type.substr(
      kReservedMediaTypePrefix.size(),
      media_type.size() - kReservedMediaTypePrefix.size() - kSuffix.size());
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
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : annotations) object[key] = value;
  try {
    return object.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return other(fmt::format("encode annotations.json: {}", e.what()));
  }
}

AppResult<> validate_payload_title(std::string_view title) {
  if (title.empty() || title.starts_with('/')) return invalid_title(title);
  for (const std::string_view segment : segments(title)) {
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
  return it != layer.annotations.end() && it->second == "true";
}

bool is_chunked_media_type(std::string_view media_type) {
  return media_type.ends_with(kChunkedMediaTypeSuffix);
}

bool is_reserved_media_type(std::string_view media_type) {
  return media_type.starts_with(kReservedMediaTypePrefix);
}

AppResult<> write_payload_file(const fs::path& destination, const PulledFile& file, bool force) {
  if (auto valid = validate_payload_title(file.name); !valid) return valid;
  // Titles are relative and free of "..": a leading "." is all that is left to refuse; inner
  // "." segments are dropped.
  const auto parts = segments(file.name);
  if (parts.front() == ".") return invalid_title(file.name);
  fs::path target = destination;
  for (const std::string_view part : parts) {
    if (part != ".") target /= part;
  }
  std::error_code ec;
  (void)fs::status(target, ec);
  if (!ec && !force) {
    return app_fail(AppErrorKind::AlreadyExists,
                    fmt::format("{} already exists; use --force to overwrite", target.string()));
  }
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return file_error("create", parent, ec);
  constexpr auto kMode = fs::perms::owner_read | fs::perms::owner_write |
                         fs::perms::group_read | fs::perms::others_read;
  auto written = file.source
                     ? rt::copy_file_atomic(target, file.source->fd.get(), file.source->size, kMode)
                     : rt::write_file_atomic(target, file.bytes, kMode);
  if (!written) return file_error("write", target, written.error());
  return {};
}

}  // namespace qel::app
