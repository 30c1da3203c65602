// Response bodies read whole into memory (manifests, image indexes, config blobs, token
// replies), each bounded so that a registry cannot make the agent hold more than a document's
// worth.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "rt/result.h"

namespace qel::app {

// The largest document read into memory: the limit registries themselves put on manifests.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{4} << 20;

// The response's Content-Length, when it has a well-formed one.
std::optional<std::uint64_t> declared_length(const http::StreamedResponse& response);

// The whole body, or "{what} exceeds the {limit}-byte limit" as soon as the declared length or
// the bytes received pass `limit` (the transfer then ends when the response goes), so no more
// than the limit and one piece is ever held. A read error comes back unchanged.
boost::asio::awaitable<Result<std::string>> read_document(http::StreamedResponse& response,
                                                          std::string what, std::uint64_t limit);

}  // namespace qel::app
