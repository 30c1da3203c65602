#include "app/pull/get_blob.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/digest.h"
#include "app/pull/blob_cache.h"
#include "app/registry/document.h"
#include "app/registry/paths.h"
#include "app/registry/registry_client.h"
#include "rt/blocking.h"
#include "rt/os_error.h"

namespace qel::app {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The most reserved up front from a declared length: a registry's word costs no more memory
// than this before the bytes arrive.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;
// A blob written out as it arrives is bounded by the disk alone.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

PullEvent blob_event(PullEventKind kind, const std::string& digest) {
  return PullEvent{.kind = std::move(kind), .subject = digest, .stage = PullStage::Blob};
}

std::unexpected<AppError> over_limit(std::string_view path, std::uint64_t limit) {
  return app_fail(AppErrorKind::Other,
                  fmt::format("read registry blob {}: blob exceeds the {}-byte limit", path, limit));
}

// GET of the blob at `path`, its status checked and its declared length within `limit`.
asio::awaitable<AppResult<http::StreamedResponse>> open_blob(const RegistryClient& client,
                                                            std::string path,
                                                            std::uint64_t limit) {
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
  const std::optional<std::uint64_t> total = declared_length(*response);
  if (total && *total > limit) co_return over_limit(path, limit);
  co_return std::move(*response);
}

AppError digest_mismatch(std::string_view expected, std::string_view computed) {
  return AppError(AppErrorKind::Other,
                  fmt::format("blob digest mismatch: expected {}, got {}", expected, computed));
}

// The SHA-256 digest of the file's bytes, read from offset 0.
AppResult<std::string> file_digest(const BlobFile& file) {
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::string buffer(kBuffer, '\0');
  Sha256 hash;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd.get(), buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return app_fail(AppErrorKind::Other,
                      fmt::format("read cache entry: {}",
                                  rt::os_error_text({errno, std::system_category()})));
    }
    if (n == 0) return hash.finish_digest();
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

// Where a download's bytes go, piece by piece, on the blocking pool.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  // Once, before the first piece: the length the registry declared, if any.
  virtual void expect(std::optional<std::uint64_t> total) = 0;
  virtual AppResult<> append(std::string_view bytes) = 0;
};

class MemorySink final : public BlobSink {
 public:
  void expect(std::optional<std::uint64_t> total) override {
    if (total) body.reserve(static_cast<std::size_t>(std::min(*total, kMaxReserve)));
  }
  AppResult<> append(std::string_view bytes) override {
    body.append(bytes);
    return {};
  }
  std::string body;
};

class PendingSink final : public BlobSink {
 public:
  explicit PendingSink(std::unique_ptr<PendingBlob> pending) : pending(std::move(pending)) {}
  void expect(std::optional<std::uint64_t>) override {}
  AppResult<> append(std::string_view bytes) override { return pending->append(bytes); }
  std::unique_ptr<PendingBlob> pending;
};

// GET "/v2/{repository}/blobs/{digest}" into `sink`, hashed on the way; success once the
// digest checks (Progress after the head and each piece, then Verifying; Failed on a
// mismatch); a declared length or a body over `limit` fails. Each piece is hashed and handed to
// the sink side by side off the I/O thread, while the transfer goes on filling its buffer:
// together they keep up with the download.
asio::awaitable<AppResult<>> download_blob(const RegistryClient& client, std::string repository,
                                           std::string digest, std::shared_ptr<BlobSink> sink,
                                           std::uint64_t limit) {
  const std::string path = fmt::format("/v2/{}/blobs/{}", repository, digest);
  auto response = co_await open_blob(client, path, limit);
  if (!response) co_return std::unexpected(response.error());
  const std::optional<std::uint64_t> total = declared_length(*response);
  sink->expect(total);
  auto hash = std::make_shared<Sha256>();
  emit_pull_progress(client, blob_event(PullProgress{.done = 0, .total = total}, digest));
  std::uint64_t done = 0;
  for (;;) {
    auto piece = co_await response->read_some();
    if (!piece) {
      co_return app_fail(AppErrorKind::Other, fmt::format("read registry blob {}: {}", path,
                                                          piece.error().message()));
    }
    if (piece->empty()) break;
    if (piece->size() > limit - done) co_return over_limit(path, limit);
    done += piece->size();
    auto bytes = std::make_shared<std::string>(std::move(*piece));
    // Each job lets go of the piece before it reports, so that once both have, the piece's
    // memory goes back to the response for the pieces to come.
    auto hash_piece = [hash, bytes]() mutable {
      hash->update(*bytes);
      bytes.reset();
    };
    auto keep_piece = [sink, bytes]() mutable {
      auto kept = sink->append(*bytes);
      bytes.reset();
      return kept;
    };
    auto kept = co_await (rt::spawn_blocking(std::move(hash_piece)) &&
                          rt::spawn_blocking(std::move(keep_piece)));
    if (!kept) co_return std::unexpected(kept.error());
    if (bytes.use_count() == 1) response->recycle(std::move(*bytes));
    emit_pull_progress(client, blob_event(PullProgress{.done = done, .total = total}, digest));
  }

  emit_pull_progress(client, blob_event(PullVerifying{}, digest));
  if (std::string computed = hash->finish_digest(); computed != digest) {
    AppError error = digest_mismatch(digest, computed);
    emit_pull_progress(client, blob_event(PullFailed{error.message()}, digest));
    co_return std::unexpected(std::move(error));
  }
  co_return AppResult<>{};
}

// Writing, then the blocking `keep` step that makes a verified download the cache entry, then
// Done; Failed when the step fails.
template <class Keep>
asio::awaitable<std::invoke_result_t<Keep>> keep_verified(const RegistryClient& client,
                                                          std::string digest, Keep keep) {
  emit_pull_progress(client, blob_event(PullWriting{}, digest));
  auto kept = co_await rt::spawn_blocking(std::move(keep));
  if (!kept) {
    emit_pull_progress(client, blob_event(PullFailed{kept.error().message()}, digest));
  } else {
    emit_pull_progress(client, blob_event(PullDone{}, digest));
  }
  co_return kept;
}

// A cached entry that failed its check: Failed, and the entry goes, as it would otherwise fail
// every later pull of this blob.
asio::awaitable<std::unexpected<AppError>> drop_corrupt(const RegistryClient& client,
                                                        BlobCache cache, std::string digest,
                                                        AppError error) {
  emit_pull_progress(client, blob_event(PullFailed{error.message()}, digest));
  auto drop = [cache, digest] { return cache.remove(digest); };
  // A removal that fails leaves the entry to fail its next check and go then.
  static_cast<void>(co_await rt::spawn_blocking(std::move(drop)));
  co_return std::unexpected(std::move(error));
}

}  // namespace

void emit_pull_progress(const RegistryClient& client, PullEvent event) {
  if (const auto& callback = client.progress(); callback && *callback) (*callback)(std::move(event));
}

AppResult<> verify_blob_digest(std::string_view digest, std::string_view bytes) {
  std::string computed = sha256_digest(bytes);
  if (computed != digest) return std::unexpected(digest_mismatch(digest, computed));
  return {};
}

asio::awaitable<AppResult<std::string>> get_blob(const RegistryClient& client,
                                                 std::string repository, std::string digest,
                                                 std::uint64_t limit) {
  const BlobCache cache(client.env());
  auto load = [cache, digest, limit] { return cache.load(digest, limit); };
  auto cached = co_await rt::spawn_blocking(std::move(load));
  if (!cached) co_return std::unexpected(cached.error());

  if (*cached) {
    emit_pull_progress(client, blob_event(PullVerifying{}, digest));
    auto bytes = std::make_shared<std::string>(std::move(**cached));
    auto verify = [bytes, digest] { return verify_blob_digest(digest, *bytes); };
    auto verified = co_await rt::spawn_blocking(std::move(verify));
    if (!verified) co_return co_await drop_corrupt(client, cache, digest, verified.error());
    emit_pull_progress(client, blob_event(PullCacheHit{}, digest));
    co_return std::move(*bytes);
  }

  auto memory = std::make_shared<MemorySink>();
  auto downloaded = co_await download_blob(client, repository, digest, memory, limit);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  auto store = [cache, digest, memory] { return cache.store(digest, memory->body); };
  auto stored = co_await keep_verified(client, digest, std::move(store));
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(memory->body);
}

asio::awaitable<AppResult<std::shared_ptr<const BlobFile>>> get_blob_file(
    const RegistryClient& client, std::string repository, std::string digest) {
  const BlobCache cache(client.env());
  auto find = [cache, digest] { return cache.open(digest); };
  auto cached = co_await rt::spawn_blocking(std::move(find));
  if (!cached) co_return std::unexpected(cached.error());

  if (*cached) {
    emit_pull_progress(client, blob_event(PullVerifying{}, digest));
    std::shared_ptr<const BlobFile> file = std::move(**cached);
    auto hash = [file] { return file_digest(*file); };
    auto computed = co_await rt::spawn_blocking(std::move(hash));
    if (!computed) co_return std::unexpected(computed.error());
    if (*computed != digest) {
      co_return co_await drop_corrupt(client, cache, digest, digest_mismatch(digest, *computed));
    }
    emit_pull_progress(client, blob_event(PullCacheHit{}, digest));
    co_return file;
  }

  auto begin = [cache, digest] { return cache.begin(digest); };
  auto pending = co_await rt::spawn_blocking(std::move(begin));
  if (!pending) co_return std::unexpected(pending.error());
  auto sink = std::make_shared<PendingSink>(std::move(*pending));
  auto downloaded = co_await download_blob(client, repository, digest, sink, kNoLimit);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  auto commit = [sink] { return sink->pending->commit(); };
  co_return co_await keep_verified(client, digest, std::move(commit));
}

}  // namespace qel::app
