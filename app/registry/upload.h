// The pieces of pushing to a registry: chunk size and ranges, upload locations, the URL that
// completes an upload, and the error for an unexpected status.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chunked/frame_record.h"
#include "app/chunked/toc.h"
#include "app/error.h"
#include "http/http_client.h"
#include "rt/env.h"

namespace qel::app {

class RegistryClient;

inline constexpr std::uint64_t kDefaultUploadChunkBytes = 64ull << 20;
inline constexpr std::uint64_t kMinUploadChunkBytes = 1ull << 20;

// QEL_UPLOAD_CHUNK_BYTES: a decimal count (white space around and a leading "+" allowed),
// raised to kMinUploadChunkBytes; kDefaultUploadChunkBytes when unset or unreadable. `env`
// empty: the process environment.
std::uint64_t upload_chunk_bytes(const rt::EnvLookup& env = {});

// Half-open ranges covering [0, total) in steps of chunk_size (1 when 0); none for total 0.
std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_ranges(std::uint64_t total,
                                                                  std::uint64_t chunk_size);

// The inclusive text of a half-open range: (0, 4) gives "0-3"; (0, 0) gives "0-0".
std::string content_range(std::uint64_t start, std::uint64_t end);

// An absolute location unchanged; "/x" after the base URL; any other text after the base URL
// and a "/".
std::string resolve_upload_location(const RegistryClient& client, std::string_view location);

// The location with "digest={digest}" added to its query, resolved.
std::string finalize_upload_url(const RegistryClient& client, std::string_view location,
                                std::string_view digest);

// The first Location header when it is plain text (tab, 0x20 to 0x7E); else an error.
AppResult<std::string> upload_location(const std::vector<http::HttpHeader>& headers);

// NotFound "registry resource not found: {subject}" for 404, else Other
// "{what} returned {status text}".
AppError status_error(std::string_view what, std::string_view subject, int status);

// The frames of a chunked blob as a chunk-aware registry is told them: one per TOC entry, in
// order, then the TOC frame itself, from where the last entry ends (0 without entries; the
// blob's length when that is smaller) to the blob's end, with its BLAKE3, raw length 0 and not
// compressed.
std::vector<FrameInfo> chunked_frame_records(std::string_view blob,
                                             const std::vector<TocEntry>& entries);

// The JSON body that opens a chunk-aware upload session: "chunks" (the frame records in order),
// "digest", "media_type", "total_length", members in that (ascending) order.
nlohmann::json upload_session_body(std::string_view digest, std::uint64_t total_length,
                                   std::string_view media_type,
                                   const std::vector<FrameInfo>& frames);

}  // namespace qel::app
