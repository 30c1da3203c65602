/*
 * Supplies the steps of a registry push as separate functions that share no state. One group picks
 * a chunk size and cuts a length into ranges, another reads the upload location from a reply and
 * turns it into the completing URL, and a third describes a chunked blob's frames and puts them
 * into a session body. Bad configuration falls back to a default, whereas a bad reply becomes an
 * error value.
 */
#include "app/registry/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/registry/paths.h"
#include "app/registry/registry_client.h"
#include "rt/utf8.h"

namespace qel::app {

std::uint64_t upload_chunk_bytes(const rt::EnvLookup& env) {
  constexpr std::string_view kVariable = "QEL_UPLOAD_CHUNK_BYTES";
  const auto value = env ? env(kVariable) : rt::get_env(kVariable);
  if (!value || !rt::is_valid_utf8(*value)) return kDefaultUploadChunkBytes;
  std::string_view text = rt::trim_unicode_whitespace(*value);
  // Only one sign is dropped, so "++5" still fails to parse.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars takes no sign of its own, so "-5" and "+-5" fail here as well.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    // Text with a tail such as "64M" and numbers too large for 64 bits end here too, so a bad
    // setting does not stop an upload.
    return kDefaultUploadChunkBytes;
  }
  return std::max(parsed, kMinUploadChunkBytes);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_ranges(std::uint64_t total,
                                                                  std::uint64_t chunk_size) {
  // A step of 0 would leave the start where it is and the loop below would not end.
  const std::uint64_t step = chunk_size == 0 ? 1 : chunk_size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::uint64_t start = 0; start < total;) {
    // Bounds the addition: a wrapped end could fall below the start and send the loop backwards.
    // The last range is cut at the total, so 10 in steps of 4 gives (0, 4), (4, 8) and (8, 10).
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
    const std::uint64_t end =
        std::min(step > room ? std::numeric_limits<std::uint64_t>::max() : start + step, total);
    ranges.emplace_back(start, end);
    start = end;
  }
  return ranges;
}

std::string content_range(std::uint64_t start, std::uint64_t end) {
  // The end is exclusive, so one is taken off; an end of 0 is kept apart because the unsigned
  // subtraction would wrap to the largest value.
  return fmt::format("{}-{}", start, end == 0 ? 0 : end - 1);
}

std::string resolve_upload_location(const RegistryClient& client, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) {
    return std::string(location);
  }
  if (location.starts_with('/')) return client.url_for(location);
  return fmt::format("{}/{}", client.base_url(), location);
}

std::string finalize_upload_url(const RegistryClient& client, std::string_view location,
                                std::string_view digest) {
  // A location that already has a query is extended: "/u/1?state=x" becomes
  // "/u/1?state=x&digest=...", while "/u/1" gets a "?". The digest goes in as given, without
  // escaping.
  const char separator = location.find('?') == std::string_view::npos ? '?' : '&';
  return resolve_upload_location(client, fmt::format("{}{}digest={}", location, separator, digest));
}

AppResult<std::string> upload_location(const std::vector<http::HttpHeader>& headers) {
  const auto value = http::find_header(headers, "location");
  if (!value || !is_plain_header_text(*value)) {
    return app_fail(AppErrorKind::Other, "registry upload omitted Location");
  }
  return std::string(*value);
}

AppError status_error(std::string_view what, std::string_view subject, int status) {
  if (status == 404) {
    return AppError(AppErrorKind::NotFound,
                    fmt::format("registry resource not found: {}", subject));
  }
  return AppError(AppErrorKind::Other,
                  fmt::format("{} returned {}", what, http_status_text(status)));
}

std::vector<FrameInfo> chunked_frame_records(std::string_view blob,
                                             const std::vector<TocEntry>& entries) {
  std::vector<FrameInfo> frames;
  frames.reserve(entries.size() + 1);
  for (const auto& e : entries) {
    frames.push_back({e.id, e.frame_offset, e.frame_length, e.raw_length, e.compressed});
  }
  std::uint64_t end = 0;
  if (!entries.empty()) {
    // The entries must be in blob order, since the end of the last one in the list is taken as the
    // start of the TOC frame.
    const TocEntry& last = entries.back();
    // Saturating: an end past every representable offset lies past the blob anyway.
    end = last.frame_length > std::numeric_limits<std::uint64_t>::max() - last.frame_offset
              ? std::numeric_limits<std::uint64_t>::max()
              : last.frame_offset + last.frame_length;
  }
  // The clamp matters because substr throws when its start lies past the end. With a last entry at
  // offset 100, 50 bytes long, in a blob of 180 bytes, the TOC frame starts at 150 and is 30 bytes
  // long.
  const std::uint64_t toc_start = std::min<std::uint64_t>(end, blob.size());
  frames.push_back({blake3_hash(blob.substr(toc_start)), end, blob.size() - toc_start, 0, false});
  return frames;
}

nlohmann::json upload_session_body(std::string_view digest, std::uint64_t total_length,
                                   std::string_view media_type,
                                   const std::vector<FrameInfo>& frames) {
  // Made an array explicitly: a default value is null, and without frames "chunks" would be
  // written as null instead of [].
  nlohmann::json chunks = nlohmann::json::array();
  for (const auto& frame : frames) chunks.push_back(frame_record_entry(frame));
  // nlohmann::json keeps object members sorted by key: the order the body is written in.
  return nlohmann::json{{"chunks", std::move(chunks)},
                        {"digest", std::string(digest)},
                        {"media_type", std::string(media_type)},
                        {"total_length", total_length}};
}

}  // namespace qel::app
