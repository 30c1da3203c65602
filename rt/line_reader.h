// Reading a byte stream line by line with a bound on the line length, so that a peer that
// never sends a line feed cannot make the reader hold more than one line's worth of memory.
//
// The stream is any readable descriptor (a pipe, a socket) as an Asio readable pipe.
//
//   rt::LineReader lines(std::move(pipe), {.max_line = 4194304});
//   std::string line;
//   for (;;) {
//     auto got = co_await lines.read_line(line);
//     if (got == rt::LineReader::Got::end) break;            // lines.end_reason() says why
//     if (got == rt::LineReader::Got::too_long) continue;   // skipped up to its line feed
//     use(line);                                            // line feed included
//   }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace qel::rt {

class LineReader {
 public:
  struct Options {
    // The longest line delivered, line feed included; a longer one is skipped.
    std::size_t max_line = 4 * 1024 * 1024;
    // Bytes asked of the stream per read.
    std::size_t read_size = 64 * 1024;
  };

  enum class Got {
    line,      // a line, with its line feed (the stream's last line may lack one)
    too_long,  // a line longer than max_line was cut off and skipped up to its line feed
    end,       // end of the stream, or a read error (see end_reason)
  };

  // `buffered` holds bytes already read from the stream by its earlier owner: they are
  // delivered first.
  explicit LineReader(boost::asio::readable_pipe stream, Options options,
                      std::string buffered = {});
  LineReader(LineReader&&) noexcept;
  ~LineReader();

  // Not to be called concurrently with itself. Never holds more than max_line plus one
  // read of the stream (or the size of `buffered`, if that was larger). Cancellation throws
  // operation_aborted; the reader stays usable.
  boost::asio::awaitable<Got> read_line(std::string& line);

  // After Got::end: eof for the end of the stream, else the read error.
  boost::system::error_code end_reason() const { return end_reason_; }
  // The most bytes held at once (for tests of the bound).
  std::size_t peak_buffered() const { return peak_; }

  // Hands the stream to a new owner, with the bytes read from it but not yet delivered.
  struct Released {
    boost::asio::readable_pipe stream;
    std::string unread;
  };
  Released release() &&;

 private:
  // Reads more bytes onto the end of the buffer; false at the end of the stream.
  boost::asio::awaitable<bool> fill();
  // Drops bytes up to and including the next line feed; false when the stream ended first.
  boost::asio::awaitable<bool> skip_rest_of_line();

  boost::asio::readable_pipe stream_;
  Options options_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread bytes of buffer_ begin
  std::size_t scanned_ = 0;  // unread bytes known to hold no line feed
  std::size_t peak_ = 0;
  bool ended_ = false;
  boost::system::error_code end_reason_;
};

}  // namespace qel::rt
