// Pushing blobs and manifests through `RegistryClient::send`, as the packaging side and the
// tests that need an artifact in a registry do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace qel::app {

class RegistryClient;

// Uploads the bytes as a blob of the repository, unless a HEAD finds it there already, and
// returns its digest. Without `chunk_size`: POST, then PUT with the whole body. With it: POST,
// one PATCH per chunk (each to the Location the previous answer gave), then PUT. `bytes` is
// borrowed until the call returns.
boost::asio::awaitable<AppResult<std::string>> push_blob(
    const RegistryClient& client, std::string repository, std::string_view bytes,
    std::optional<std::uint64_t> chunk_size = std::nullopt);

// PUTs the manifest under the reference (a tag or its digest) with its media type as
// Content-Type; returns its digest.
boost::asio::awaitable<AppResult<std::string>> push_manifest(const RegistryClient& client,
                                                             std::string repository,
                                                             std::string reference,
                                                             std::string media_type,
                                                             std::string_view bytes);

}  // namespace qel::app
