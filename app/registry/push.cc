/*
 * Pushes content to a registry and accepts exactly one success status per step: 202 for opening an
 * upload and for a chunk, 201 for the closing PUT and for a manifest. A blob upload is a chain in
 * which the headers of one answer yield the URL of the next request, so the requests must run one
 * after another. The first error ends the chain and goes to the caller. The digests returned are
 * computed from the caller's bytes, not read from an answer.
 */
#include "app/registry/push.h"

#include <fmt/format.h>

#include "app/digest.h"
#include "app/registry/paths.h"
#include "app/registry/registry_client.h"
#include "app/registry/upload.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;

// Without it libcurl labels a body as a form, and the registry reads it as one.
const http::HttpHeader kOctetStream{"content-type", "application/octet-stream"};

// Sends one request of the push and checks its status; the response's headers on success.
asio::awaitable<AppResult<std::vector<http::HttpHeader>>> expect_status(
    const RegistryClient& client, std::string method, std::string url,
    std::vector<http::HttpHeader> headers, std::optional<std::string_view> body, int expected) {
  // The path is taken before `url` is moved into `send`, and `method` is passed without a move,
  // because the error text below still needs both.
  const std::string path = url_path(url);
  auto response = co_await client.send(method, std::move(url), std::move(headers), body);
  if (!response) co_return std::unexpected(response.error());
  // `send` has already turned 401 and 403 into errors, so this judges the remaining statuses. The
  // match is exact: a 200 where 202 is expected fails too.
  if (response->status != expected) {
    co_return std::unexpected(
        status_error(fmt::format("registry {} {}", method, path), path, response->status));
  }
  co_return std::move(response->headers);
}

}  // namespace

asio::awaitable<AppResult<std::string>> push_blob(const RegistryClient& client,
                                                  std::string repository, std::string_view bytes,
                                                  std::optional<std::uint64_t> chunk_size) {
  const std::string digest = sha256_digest(bytes);
  const std::string blob_path = fmt::format("/v2/{}/blobs/{}", repository, digest);
  auto existing = co_await client.send("HEAD", client.url_for(blob_path),
                                       std::vector<http::HttpHeader>(), std::nullopt);
  if (!existing) co_return std::unexpected(existing.error());
  if (existing->status == 200) co_return digest;
  // Only a 404 goes on to the upload. Another status, such as 500, does not show that the blob is
  // absent, so it ends the push.
  if (existing->status != 404) {
    co_return std::unexpected(
        status_error(fmt::format("registry HEAD {}", blob_path), blob_path, existing->status));
  }

  auto started = co_await expect_status(
      client, "POST", client.url_for(fmt::format("/v2/{}/blobs/uploads/", repository)),
      std::vector<http::HttpHeader>(), std::nullopt, 202);
  if (!started) co_return std::unexpected(started.error());
  auto location = upload_location(*started);
  if (!location) co_return std::unexpected(location.error());

  // The body of the closing PUT: the whole blob, unless chunks have already carried it. Then it is
  // reset and the PUT only completes the upload.
  std::optional<std::string_view> final_body = bytes;
  if (chunk_size) {
    for (const auto& [start, end] : chunk_ranges(bytes.size(), *chunk_size)) {
      // Named: g++ 12 coroutine rule 4 (ARCHITECTURE.md).
      std::vector<http::HttpHeader> headers{kOctetStream,
                                            {"content-range", content_range(start, end)}};
      // `end` is exclusive: a range from 4 to 8 sends the four bytes 4 to 7. The view points into
      // the caller's buffer, so chunks are not copied here.
      auto patched =
          co_await expect_status(client, "PATCH", resolve_upload_location(client, *location),
                                 std::move(headers), bytes.substr(start, end - start), 202);
      if (!patched) co_return std::unexpected(patched.error());
      // The registry moves the upload on with every chunk; the old location is spent.
      location = upload_location(*patched);
      if (!location) co_return std::unexpected(location.error());
    }
    final_body.reset();
  }
  std::vector<http::HttpHeader> put_headers;
  // A PUT that follows chunks has no body and so gets no content type.
  if (final_body) put_headers.push_back(kOctetStream);
  auto finished =
      co_await expect_status(client, "PUT", finalize_upload_url(client, *location, digest),
                             std::move(put_headers), final_body, 201);
  if (!finished) co_return std::unexpected(finished.error());
  co_return digest;
}

asio::awaitable<AppResult<std::string>> push_manifest(const RegistryClient& client,
                                                      std::string repository, std::string reference,
                                                      std::string media_type,
                                                      std::string_view bytes) {
  // The media type is sent as given and not checked against the bytes.
  std::vector<http::HttpHeader> headers{{"content-type", std::move(media_type)}};
  auto put = co_await expect_status(
      client, "PUT", client.url_for(fmt::format("/v2/{}/manifests/{}", repository, reference)),
      std::move(headers), bytes, 201);
  if (!put) co_return std::unexpected(put.error());
  co_return sha256_digest(bytes);
}

}  // namespace qel::app
