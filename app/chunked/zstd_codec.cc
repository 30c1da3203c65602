#include "app/chunked/zstd_codec.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "app/chunked/layout.h"
#include "rt/fresh_memory.h"

namespace qel::app {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

std::unexpected<ChunkedError> zstd_failure(std::size_t code) {
  return std::unexpected(ChunkedError(ChunkedError::ZstdStream{ZSTD_getErrorName(code)}));
}

// The library checks a frame's window against the limit only when it decodes the frame through
// its own buffers; a frame that it decodes in one pass straight into the output skips the
// check. Checked here for every frame, the limit holds whatever room the output offers. A
// header that cannot be read is left to the decoder to report.
std::optional<std::unexpected<ChunkedError>> refuse_large_window(std::string_view frame) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0) return std::nullopt;
  if (header.frameType != ZSTD_frame || header.windowSize <= (std::uint64_t{1} << kDecodeWindowLogMax)) {
    return std::nullopt;
  }
  return std::unexpected(
      ChunkedError(ChunkedError::ZstdStream{ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)}));
}

}  // namespace

ChunkedResult<std::string> zstd_compress(std::string_view bytes, int level) {
  std::string frame;
  if (auto done = zstd_compress_into(frame, bytes, level); !done) return std::unexpected(done.error());
  return frame;
}

ChunkedResult<void> zstd_compress_into(std::string& frame, std::string_view bytes, int level) {
  // One context per thread, kept for the thread's life: the result is the same as a fresh
  // context's, without its allocation per chunk.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) return std::unexpected(ChunkedError::ZstdStream{"cannot create compression context"});
  std::size_t result = 0;
  // No zero fill of the bound: the compressor writes what is kept.
  frame.resize_and_overwrite(ZSTD_compressBound(bytes.size()), [&](char* buffer, std::size_t size) {
    result = ZSTD_compressCCtx(ctx.get(), buffer, size, bytes.data(), bytes.size(), level);
    return ZSTD_isError(result) ? 0 : result;
  });
  if (ZSTD_isError(result)) return zstd_failure(result);
  return {};
}

ChunkedResult<std::string> decode_frame_region(std::string_view region,
                                               std::uint64_t declared_length) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(ChunkedError::ZstdStream{"cannot create decompression context"});
  // The one-shot decoder ignores this limit; the streaming one honours it.
  const std::size_t set = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kDecodeWindowLogMax);
  if (ZSTD_isError(set)) return zstd_failure(set);

  std::string out;
  // A lying TOC cannot force a large allocation before the bytes arrive: each step offers the
  // decoder at most 12 MiB of room, or as much as was decoded already, and never more than the
  // declared length leaves.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared_length, kMaxChunkRawLength)));
  std::string spill;  // where output beyond the declared length would go
  ZSTD_inBuffer in{region.data(), region.size(), 0};
  bool frame_start = true;      // the input position is where a frame begins
  bool frame_complete = false;  // the last call ended a frame and flushed it all
  bool flush_pending = false;   // the last call filled its room: more output may be held
  while (in.pos < in.size || flush_pending) {
    if (frame_start) {
      if (auto refused = refuse_large_window(region.substr(in.pos))) return std::move(*refused);
    }
    const std::uint64_t room = declared_length - out.size();
    std::size_t hint = 0;
    std::size_t produced = 0;
    std::size_t offered = 0;
    if (room == 0) {
      // Any byte now is one more than the TOC declares.
      spill.resize(kStreamPieceSize);
      ZSTD_outBuffer piece{spill.data(), spill.size(), 0};
      hint = ZSTD_decompressStream(ctx.get(), &piece, &in);
      if (!ZSTD_isError(hint) && piece.pos > 0) return std::unexpected(ChunkedError::StreamTooLong{});
      offered = spill.size();
    } else {
      // Decoded straight into the output. With room for a whole frame the library decodes it
      // in one pass, without copying through its own buffers.
      const std::size_t old_size = out.size();
      offered = static_cast<std::size_t>(
          std::min<std::uint64_t>(room, std::max<std::size_t>(kMaxChunkRawLength, old_size)));
      // Grown here rather than by the string, so that a large new block is hinted for huge
      // pages before the output decoded so far is copied into it.
      rt::reserve_fresh(out, old_size + offered);
      out.resize_and_overwrite(old_size + offered, [&](char* data, std::size_t) {
        ZSTD_outBuffer tail{data + old_size, offered, 0};
        hint = ZSTD_decompressStream(ctx.get(), &tail, &in);
        produced = ZSTD_isError(hint) ? 0 : tail.pos;
        return old_size + produced;
      });
    }
    if (ZSTD_isError(hint)) return zstd_failure(hint);
    frame_complete = hint == 0;
    frame_start = frame_complete;
    flush_pending = !frame_complete && produced == offered;
  }
  // The library has no error for input that stops inside a frame: it keeps asking for more.
  if (!frame_complete) return std::unexpected(ChunkedError::ZstdStream{"incomplete frame"});
  if (out.size() != declared_length) {
    return std::unexpected(ChunkedError::StreamLengthMismatch{out.size(), declared_length});
  }
  return out;
}

}  // namespace qel::app
