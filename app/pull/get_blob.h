// One blob of a repository, verified against its digest and served from or added to the blob
// cache, with the pull's progress events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/registry/pull_event.h"

namespace qel::app {

class RegistryClient;
struct BlobFile;

// Hands the event to the client's progress callback, when it has one, on the calling task.
void emit_pull_progress(const RegistryClient& client, PullEvent event);

// "blob digest mismatch: expected {}, got {}" unless sha256_digest(bytes) is exactly `digest`.
AppResult<> verify_blob_digest(std::string_view digest, std::string_view bytes);

// The cached entry when it passes its digest check (Verifying, CacheHit); a cached entry that
// fails it is removed after the Failed event, so the next fetch downloads it again. Otherwise
// GET "/v2/{repository}/blobs/{digest}": the body is hashed piece by piece as it arrives
// (Progress after the head and after each piece), then checked (Verifying), stored (Writing)
// and returned (Done). A body declared or growing beyond `limit` (and a cached entry larger
// than it) fails before it is held. Cache reads and writes run on the blocking pool. The
// cache location comes from the client's environment.
boost::asio::awaitable<AppResult<std::string>> get_blob(const RegistryClient& client,
                                                        std::string repository,
                                                        std::string digest, std::uint64_t limit);

// get_blob for a blob that is written out as it is: its bytes are never held whole, so no
// memory limit applies (a full disk fails the write). A cached entry is hashed from its file;
// a download goes to the cache as it arrives, hashed on the way, and becomes the entry only
// once verified. The same events and errors as get_blob; the result is the verified entry,
// open.
boost::asio::awaitable<AppResult<std::shared_ptr<const BlobFile>>> get_blob_file(
    const RegistryClient& client, std::string repository, std::string digest);

}  // namespace qel::app
