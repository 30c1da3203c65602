#include "app/pull/get_blob.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "app/digest.h"
#include "app/pull/blob_cache.h"
#include "app/registry/paths.h"
#include "app/registry/registry_client.h"
#include "rt/blocking.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;

// The most reserved up front from a declared length: a registry's word costs no more memory
// than this before the bytes arrive.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;

std::optional<std::uint64_t> declared_length(const http::StreamedResponse& response) {
  auto text = response.header("content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

PullEvent blob_event(PullEventKind kind, const std::string& digest) {
  return PullEvent{.kind = std::move(kind), .subject = digest, .stage = PullStage::Blob};
}

std::unexpected<AppError> over_limit(std::string_view path, std::uint64_t limit) {
  return app_fail(AppErrorKind::Other,
                  fmt::format("read registry blob {}: blob exceeds the {}-byte limit", path, limit));
}

}  // namespace

void emit_pull_progress(const RegistryClient& client, PullEvent event) {
  if (const auto& callback = client.progress(); callback && *callback) (*callback)(std::move(event));
}

AppResult<> verify_blob_digest(std::string_view digest, std::string_view bytes) {
  std::string computed = sha256_digest(bytes);
  if (computed != digest) {
    return app_fail(AppErrorKind::Other,
                    fmt::format("blob digest mismatch: expected {}, got {}", digest, computed));
  }
  return {};
}

asio::awaitable<AppResult<std::string>> get_blob(const RegistryClient& client,
                                                 std::string repository, std::string digest) {
  const BlobCache cache(client.env());
  auto load = [cache, digest] { return cache.load(digest); };
  auto cached = co_await rt::spawn_blocking(std::move(load));
  if (!cached) co_return std::unexpected(cached.error());

  if (*cached) {
    emit_pull_progress(client, blob_event(PullVerifying{}, digest));
    auto bytes = std::make_shared<std::string>(std::move(**cached));
    auto verify = [bytes, digest] { return verify_blob_digest(digest, *bytes); };
    auto verified = co_await rt::spawn_blocking(std::move(verify));
    if (!verified) {
      emit_pull_progress(client, blob_event(PullFailed{verified.error().message()}, digest));
      // A corrupt entry would otherwise fail every later pull of this blob.
      auto drop = [cache, digest] { return cache.remove(digest); };
      co_await rt::spawn_blocking(std::move(drop));
      co_return std::unexpected(verified.error());
    }
    emit_pull_progress(client, blob_event(PullCacheHit{}, digest));
    co_return std::move(*bytes);
  }

  const std::string path = fmt::format("/v2/{}/blobs/{}", repository, digest);
  std::vector<http::HttpHeader> headers;
  auto response = co_await client.send("GET", client.url_for(path), std::move(headers), std::nullopt);
  if (!response) co_return std::unexpected(response.error());
  if (response->status == 404) {
    co_return app_fail(AppErrorKind::NotFound, fmt::format("registry resource not found: {}", path));
  }
  if (response->status < 200 || response->status > 299) {
    co_return app_fail(AppErrorKind::Other, fmt::format("registry GET {} returned {}", path,
                                                        http_status_text(response->status)));
  }
  const std::uint64_t limit = client.max_blob_bytes();
  const std::optional<std::uint64_t> total = declared_length(*response);
  if (total && *total > limit) co_return over_limit(path, limit);

  auto body = std::make_shared<std::string>();
  if (total) body->reserve(static_cast<std::size_t>(std::min(*total, kMaxReserve)));
  emit_pull_progress(client, blob_event(PullProgress{.done = 0, .total = total}, digest));
  Sha256 hash;
  for (;;) {
    auto piece = co_await response->read_some();
    if (!piece) {
      co_return app_fail(AppErrorKind::Other, fmt::format("read registry blob {}: {}", path,
                                                          piece.error().message()));
    }
    if (piece->empty()) break;
    if (piece->size() > limit - body->size()) co_return over_limit(path, limit);
    hash.update(*piece);
    body->append(*piece);
    emit_pull_progress(client,
                       blob_event(PullProgress{.done = body->size(), .total = total}, digest));
  }

  emit_pull_progress(client, blob_event(PullVerifying{}, digest));
  if (std::string computed = hash.finish_digest(); computed != digest) {
    AppError error(AppErrorKind::Other,
                   fmt::format("blob digest mismatch: expected {}, got {}", digest, computed));
    emit_pull_progress(client, blob_event(PullFailed{error.message()}, digest));
    co_return std::unexpected(std::move(error));
  }
  emit_pull_progress(client, blob_event(PullWriting{}, digest));
  auto store = [cache, digest, body] { return cache.store(digest, *body); };
  auto stored = co_await rt::spawn_blocking(std::move(store));
  if (!stored) {
    emit_pull_progress(client, blob_event(PullFailed{stored.error().message()}, digest));
    co_return std::unexpected(stored.error());
  }
  emit_pull_progress(client, blob_event(PullDone{}, digest));
  co_return std::move(*body);
}

}  // namespace qel::app
