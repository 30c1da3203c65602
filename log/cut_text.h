// The bound on the text one log event carries into a captured record or a console line: an app
// may print lines of a megabyte, and the capture retains thousands of records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::log {

// The most bytes a message or a field value keeps, the marker included.
inline constexpr std::size_t kMaxEventText = 16 * 1024;

// `text` itself when it holds at most `limit` bytes. Otherwise, built in `storage`: the longest
// start of `text` that ends on a character boundary and leaves room for the marker, then the
// marker " … [cut from N bytes]" with N the length of `text`; at most `limit` bytes in all,
// and valid UTF-8 when `text` is. `limit` must leave room for the marker (64 bytes do).
std::string_view cut_text(std::string_view text, std::string& storage,
                          std::size_t limit = kMaxEventText);

// The same for a text made from `source_bytes` bytes of another form (a process's output line
// whose invalid UTF-8 became U+FFFD, three bytes for each bad one): the marker counts those
// bytes, the length the writer knows, while the bound still applies to `text`.
std::string_view cut_text(std::string_view text, std::size_t source_bytes, std::string& storage,
                          std::size_t limit = kMaxEventText);

}  // namespace qel::log
