// The blob cache: downloaded OCI blobs on disk, one file per blob named by the hex of its
// SHA-256 digest, so a blob several pulls need is downloaded once. No state in memory: every
// operation finds the directory from the environment ($QEL_CACHE_DIR, else
// $HOME/.cache/qel) and works with blocking file-system calls (callers on an I/O thread go
// through rt::spawn_blocking). Every error has the kind Other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"
#include "rt/env.h"
#include "rt/fd.h"

namespace qel::app {

struct BlobCacheStats {
  std::filesystem::path directory{};  // the blob directory
  std::uint64_t blob_count = 0;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const BlobCacheStats&, const BlobCacheStats&) = default;
};

// Each `env` below is the environment to read; empty: the process's.

// "{CacheDir}/blobs/sha256", CacheDir being $QEL_CACHE_DIR when set and valid UTF-8 (an empty
// value used as it is), else $HOME/.cache/qel; without either, "HOME is not set; cannot
// locate CacheDir".
AppResult<std::filesystem::path> blob_directory(const rt::EnvLookup& env = {});

// The 64 hex digits of "sha256:" and 64 hex digits of either letter case, unchanged; else
// "unsupported blob digest {}" (no "sha256:") or "invalid blob digest {}".
AppResult<std::string> blob_digest_hex(std::string_view digest);

// The blob directory joined with `blob_digest_hex` (directory errors first).
AppResult<std::filesystem::path> blob_cache_path(std::string_view digest,
                                                 const rt::EnvLookup& env = {});

// An open cache entry. The descriptor keeps the bytes it was opened on, whatever later happens
// to the entry's name.
struct BlobFile {
  explicit BlobFile(int descriptor) : fd(descriptor) {}

  rt::Fd fd;
  std::uint64_t size = 0;
};

// A blob being added to the cache while it arrives: its bytes go to a hidden temporary file
// beside the entry, which becomes the entry only at `commit`, so no reader ever meets a partial
// or unverified entry. Dropped before `commit`, the temporary file is removed. Blocking calls.
class PendingBlob {
 public:
  PendingBlob(std::filesystem::path entry, std::filesystem::path temp, int fd);
  PendingBlob(const PendingBlob&) = delete;
  PendingBlob& operator=(const PendingBlob&) = delete;
  ~PendingBlob();

  AppResult<> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // For bytes the caller has verified: flushed, then linked to the entry name unless an entry
  // exists (whose bytes, named by their digest, are the same). The result reads this file's
  // bytes either way.
  AppResult<std::shared_ptr<const BlobFile>> commit();

 private:
  std::filesystem::path entry_;
  std::filesystem::path temp_;
  std::unique_ptr<BlobFile> file_;
  std::uint64_t size_ = 0;
  std::uint64_t flushing_from_ = 0;  // what the disk has not been asked to write yet
};

class BlobCache {
 public:
  explicit BlobCache(rt::EnvLookup env = {}) : env_(std::move(env)) {}

  // The entry's bytes; none when there is no entry (or its metadata cannot be read). An entry
  // over `max_bytes` fails ("read {path}: blob exceeds the {}-byte limit") without being read.
  AppResult<std::optional<std::string>> load(
      std::string_view digest,
      std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max()) const;

  // The entry opened for reading, not checked; none when there is no entry (or its metadata
  // cannot be read).
  AppResult<std::optional<std::shared_ptr<const BlobFile>>> open(std::string_view digest) const;

  // Starts adding the entry of `digest` (directories created).
  AppResult<std::unique_ptr<PendingBlob>> begin(std::string_view digest) const;

  // Stores bytes the caller has verified, unless an entry exists. The entry appears whole or
  // not at all (a hidden temporary file beside it, flushed, then linked to the entry name, so
  // a concurrent store of the same digest never replaces a complete entry).
  AppResult<> store(std::string_view digest, std::string_view bytes) const;

  // Removes the entry; a missing entry is success. For an entry that failed its digest check.
  AppResult<> remove(std::string_view digest) const;

 private:
  rt::EnvLookup env_;
};

// Counts the entries (regular files named by 64 hex digits) of the blob directory; a missing
// directory counts as empty.
AppResult<BlobCacheStats> scan_blob_cache(const rt::EnvLookup& env = {});

// Removes the whole blob directory (nothing else of CacheDir) and returns its stats taken just
// before.
AppResult<BlobCacheStats> clear_blob_cache(const rt::EnvLookup& env = {});

// Removes every file of the blob directory not named by a digest in `keep` and returns the
// stats of the removed entries. A malformed digest in `keep` fails before anything is removed.
AppResult<BlobCacheStats> prune_blob_cache(std::span<const std::string> keep,
                                           const rt::EnvLookup& env = {});

// "1023 B", "1.5 KiB", "1024.0 KiB" ... "{}.{} TiB": tenths rounded half up, never moved to the
// next unit.
std::string format_size(std::uint64_t bytes);

}  // namespace qel::app
