// Progress events of an artifact pull and the callback a registry client may carry for them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace qel::app {

enum class PullStage { Manifest, Blob, File };

// The kinds of event, each with its payload.
// Bytes received so far, and the declared total when there is one.
struct PullProgress {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total{};
  friend bool operator==(const PullProgress&, const PullProgress&) = default;
};
struct PullVerifying {
  friend bool operator==(const PullVerifying&, const PullVerifying&) = default;
};
struct PullWriting {
  friend bool operator==(const PullWriting&, const PullWriting&) = default;
};
struct PullCacheHit {
  friend bool operator==(const PullCacheHit&, const PullCacheHit&) = default;
};
struct PullDone {
  friend bool operator==(const PullDone&, const PullDone&) = default;
};
// The error's display text.
struct PullFailed {
  std::string message{};
  friend bool operator==(const PullFailed&, const PullFailed&) = default;
};

using PullEventKind =
    std::variant<PullProgress, PullVerifying, PullWriting, PullCacheHit, PullDone, PullFailed>;

struct PullEvent {
  PullEventKind kind{};
  // The reference (Manifest), the blob's digest (Blob) or the file's relative name (File).
  std::string subject{};
  PullStage stage = PullStage::Manifest;

  friend bool operator==(const PullEvent&, const PullEvent&) = default;
};

// Called synchronously on the pulling task; must be thread-safe, as pulls may run in parallel.
using PullProgressCallback = std::function<void(PullEvent)>;

}  // namespace qel::app
