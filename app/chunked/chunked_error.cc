/*
 * Builds the one sentence a user reads for each kind of chunked-layer failure. A visitor with an
 * overload per alternative joins the values the error carries with the limit constants of the
 * layout, so a changed cap or version reaches the message without an edit here. The text is made
 * on request from the stored detail, and the wrapper for the app library passes it on unchanged.
 */
#include "app/chunked/chunked_error.h"

#include <type_traits>

#include "app/chunked/layout.h"

namespace qel::app {
namespace {

using E = ChunkedError;
using std::to_string;

// std::visit must find an overload for each alternative of Detail, so a new error type without a
// text here fails to compile.
struct Describe {
  std::string operator()(const E::MissingAnnotation& e) const {
    return "chunked layer is missing annotation " + e.key;
  }
  std::string operator()(const E::MalformedAnnotation& e) const {
    return "chunked layer annotation " + e.key + " is malformed";
  }
  std::string operator()(const E::TocOutOfBounds& e) const {
    return "chunked TOC offset/length is out of bounds of the " + to_string(e.blob_length) +
           "-byte blob";
  }
  std::string operator()(const E::ArithmeticOverflow&) const {
    return "chunked TOC arithmetic overflowed";
  }
  std::string operator()(const E::BadSkippableMagic&) const {
    return "chunked TOC skippable frame magic is wrong (blob is not chunked-zstd)";
  }
  std::string operator()(const E::TocNotFinal&) const {
    return "chunked TOC skippable frame must be the final frame in the blob";
  }
  // The error holds only the rejected length; the cap is read from the constant when the text is
  // made.
  std::string operator()(const E::TocTooLarge& e) const {
    return "chunked TOC byte length " + to_string(e.payload_length) + " exceeds the " +
           to_string(kMaxTocPayloadSize) + "-byte cap";
  }
  std::string operator()(const E::TooManyEntries& e) const {
    return "chunked TOC entry count " + to_string(e.count) + " exceeds the " +
           to_string(kMaxTocEntries) + "-entry cap";
  }
  std::string operator()(const E::TocTruncated&) const {
    return "chunked TOC bytes are truncated or malformed";
  }
  std::string operator()(const E::BadTocMagic&) const {
    return "chunked TOC bad magic (not an QEL chunked TOC)";
  }
  std::string operator()(const E::UnsupportedVersion& e) const {
    return "chunked TOC format version " + to_string(e.version) + " is unsupported (expected " +
           to_string(kTocVersion) + ")";
  }
  std::string operator()(const E::TocDigestMismatch& e) const {
    return "chunked TOC digest mismatch: expected " + e.expected + ", computed " + e.computed;
  }
  std::string operator()(const E::ChunkTooLarge& e) const {
    return "chunked chunk raw length " + to_string(e.raw_length) + " exceeds the " +
           to_string(kMaxChunkRawLength) + "-byte max chunk size";
  }
  std::string operator()(const E::TilingMismatch&) const {
    return "chunked TOC frames do not tile the frame region exactly";
  }
  std::string operator()(const E::LayerDigestMismatch& e) const {
    return "chunked layer digest mismatch: expected " + e.expected + ", computed " + e.computed;
  }
  std::string operator()(const E::StreamTooLong&) const {
    return "chunked stream decompressed to more bytes than the TOC declares";
  }
  // An error of {10, 12} reads as 10 bytes decompressed and 12 declared.
  std::string operator()(const E::StreamLengthMismatch& e) const {
    return "chunked stream decompressed to " + to_string(e.actual) + " bytes, TOC declares " +
           to_string(e.declared);
  }
  std::string operator()(const E::ZstdStream& e) const {
    return "decode chunked zstd stream: " + e.message;
  }
};

}  // namespace

std::string ChunkedError::text() const { return std::visit(Describe{}, detail_); }

// The detail is lost here and the kind is Other for every failure, so a caller that treats some
// failures differently must test the ChunkedError first.
AppError chunked_error_text(const ChunkedError& error) {
  return AppError(AppErrorKind::Other, error.text());
}

}  // namespace qel::app
