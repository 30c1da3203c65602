// The zstd library as chunked layers use it: one-shot compression of a chunk and the
// streaming decode of a whole frame region.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/chunked/chunked_error.h"

namespace qel::app {

// One zstd frame of `bytes` from the library's one-shot compressor with its default frame
// parameters (content size written, no checksum). Failure: ZstdStream with the library's text.
ChunkedResult<std::string> zstd_compress(std::string_view bytes, int level);
// The same frame in place of `frame`'s content, reusing its memory.
ChunkedResult<void> zstd_compress_into(std::string& frame, std::string_view bytes, int level);

// Decodes concatenated zstd frames as one stream, refusing frames whose window exceeds
// 2^25 bytes, and checks the output against `declared_length`: StreamTooLong as soon as a
// byte beyond it appears, StreamLengthMismatch when the stream ends short of it. A region that
// ends inside a frame, or holds no frame at all, fails with ZstdStream "incomplete frame".
ChunkedResult<std::string> decode_frame_region(std::string_view region,
                                               std::uint64_t declared_length);

}  // namespace qel::app
