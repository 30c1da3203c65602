// The blob cache: downloaded OCI blobs on disk, one file per blob named by the hex of its
// SHA-256 digest, so a blob several pulls need is downloaded once. No state in memory: every
// operation finds the directory from the environment ($QEL_CACHE_DIR, else
// $HOME/.cache/qel) and works with blocking file-system calls (callers on an I/O thread go
// through rt::spawn_blocking). Every error has the kind Other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"
#include "rt/env.h"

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

class BlobCache {
 public:
  explicit BlobCache(rt::EnvLookup env = {}) : env_(std::move(env)) {}

  // The entry's bytes; none when there is no entry (or its metadata cannot be read).
  AppResult<std::optional<std::string>> load(std::string_view digest) const;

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
