// The error vocabulary of chunked-zstd layers, shared by the reader and the writer. Its text
// is the only thing a user sees.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/error.h"
#include "rt/result.h"

namespace qel::app {

// Holds one failure as a variant whose alternatives carry the values their text needs. Callers
// branch on the alternative through is or detail, and text is derived from it, so the wording need
// not be parsed. The nodiscard attribute lets the compiler warn when a returned error is dropped.
class [[nodiscard]] ChunkedError {
 public:
  // Each alternative, empty ones included, declares its own equality because the variant compares
  // the held values with ==; without it the outer comparison would be deleted.
  struct MissingAnnotation {
    std::string key;
    bool operator==(const MissingAnnotation&) const = default;
  };
  struct MalformedAnnotation {
    std::string key;
    bool operator==(const MalformedAnnotation&) const = default;
  };
  struct TocOutOfBounds {
    std::uint64_t blob_length = 0;
    bool operator==(const TocOutOfBounds&) const = default;
  };
  struct ArithmeticOverflow {
    bool operator==(const ArithmeticOverflow&) const = default;
  };
  struct BadSkippableMagic {
    bool operator==(const BadSkippableMagic&) const = default;
  };
  struct TocNotFinal {
    bool operator==(const TocNotFinal&) const = default;
  };
  struct TocTooLarge {
    std::uint32_t payload_length = 0;
    bool operator==(const TocTooLarge&) const = default;
  };
  struct TooManyEntries {
    std::uint64_t count = 0;
    bool operator==(const TooManyEntries&) const = default;
  };
  struct TocTruncated {
    bool operator==(const TocTruncated&) const = default;
  };
  struct BadTocMagic {
    bool operator==(const BadTocMagic&) const = default;
  };
  struct UnsupportedVersion {
    std::uint32_t version = 0;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct TocDigestMismatch {
    std::string expected;
    std::string computed;
    bool operator==(const TocDigestMismatch&) const = default;
  };
  struct ChunkTooLarge {
    std::uint32_t raw_length = 0;
    bool operator==(const ChunkTooLarge&) const = default;
  };
  struct TilingMismatch {
    bool operator==(const TilingMismatch&) const = default;
  };
  struct LayerDigestMismatch {
    std::string expected;
    std::string computed;
    bool operator==(const LayerDigestMismatch&) const = default;
  };
  struct StreamTooLong {
    bool operator==(const StreamTooLong&) const = default;
  };
  // Positional initialisation puts actual before declared; a swapped pair would still compile and
  // print the wrong way round.
  struct StreamLengthMismatch {
    std::uint64_t actual = 0;
    std::uint64_t declared = 0;
    bool operator==(const StreamLengthMismatch&) const = default;
  };
  // A zstd failure, decoding or encoding, with the library's text.
  struct ZstdStream {
    std::string message;
    bool operator==(const ZstdStream&) const = default;
  };

  using Detail =
      std::variant<MissingAnnotation, MalformedAnnotation, TocOutOfBounds, ArithmeticOverflow,
                   BadSkippableMagic, TocNotFinal, TocTooLarge, TooManyEntries, TocTruncated,
                   BadTocMagic, UnsupportedVersion, TocDigestMismatch, ChunkTooLarge,
                   TilingMismatch, LayerDigestMismatch, StreamTooLong, StreamLengthMismatch,
                   ZstdStream>;

  // Implicit, so that an alternative can be returned where a ChunkedError is expected. The
  // constraint also rejects ChunkedError itself: without it, copying a non-const ChunkedError
  // would pick this template over the copy constructor and fail to compile.
  template <class Variant>
    requires std::is_constructible_v<Detail, Variant&&>
  ChunkedError(Variant&& detail) : detail_(std::forward<Variant>(detail)) {}  // NOLINT: implicit

  // The reference is valid only as long as this error, so it must not be kept from a temporary.
  const Detail& detail() const noexcept { return detail_; }
  template <class Variant>
  bool is() const noexcept {
    // Compiles only for a type that occurs exactly once in Detail.
    return std::holds_alternative<Variant>(detail_);
  }

  // The user-facing text, such as "chunked TOC bytes are truncated or malformed".
  std::string text() const;

  // Two errors are equal when they hold the same alternative with equal fields.
  bool operator==(const ChunkedError&) const = default;

 private:
  Detail detail_;
};

template <class T>
using ChunkedResult = Expected<T, ChunkedError>;

// The app library's error for a failed chunked layer: kind Other, exactly the error's text.
AppError chunked_error_text(const ChunkedError& error);

}  // namespace qel::app
