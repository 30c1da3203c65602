/*
 * Splits a pipe's bytes into lines through one buffer. read_line() searches the unread part, calls
 * fill() when it holds no line feed, and calls skip_rest_of_line() once the line has outgrown
 * max_line. Delivering a line moves start_, and fill() later erases the bytes before it. scanned_
 * counts from start_, so it must return to 0 when a line is finished or dropped.
 */
#include "rt/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace qel::rt {

LineReader::LineReader(boost::asio::readable_pipe stream, Options options,
                       std::string buffered)
    : stream_(std::move(stream)), options_(options), buffer_(std::move(buffered)) {
  if (options_.max_line == 0) options_.max_line = 1;
  // A read of 0 bytes would give n == 0, which fill() takes for the end.
  if (options_.read_size == 0) options_.read_size = 1;
  peak_ = buffer_.size();
}

LineReader::LineReader(LineReader&&) noexcept = default;

LineReader::Released LineReader::release() && {
  return {std::move(stream_), buffer_.substr(start_)};
}
LineReader::~LineReader() = default;

boost::asio::awaitable<bool> LineReader::fill() {
  // The bytes already delivered go first, so the buffer holds only unread ones.
  buffer_.erase(0, start_);
  start_ = 0;
  if (ended_) co_return false;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + options_.read_size);
  // Counts the room for the read too: with the defaults at most 4194304 + 65536 = 4259840 bytes,
  // unless buffered was larger.
  peak_ = std::max(peak_, buffer_.size());
  auto [ec, n] = co_await stream_.async_read_some(
      boost::asio::buffer(buffer_.data() + old, options_.read_size),
      boost::asio::as_tuple(boost::asio::use_awaitable));
  // Cut back before the throw below, so a cancelled read leaves no padding among the unread bytes;
  // ended_ stays false and a later call can read on.
  buffer_.resize(old + n);
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec || n == 0) {
    ended_ = true;
    end_reason_ = ec ? ec : boost::asio::error::eof;
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> LineReader::skip_rest_of_line() {
  for (;;) {
    const std::size_t lf = buffer_.find('\n', start_);
    if (lf != std::string::npos) {
      start_ = lf + 1;
      co_return true;
    }
    buffer_.clear();
    start_ = 0;
    const bool more = co_await fill();
    if (!more) co_return false;
  }
}

boost::asio::awaitable<LineReader::Got> LineReader::read_line(std::string& line) {
  for (;;) {
    const std::size_t lf = buffer_.find('\n', start_ + scanned_);
    if (lf != std::string::npos) {
      const std::size_t length = lf + 1 - start_;
      const std::size_t begin = std::exchange(start_, lf + 1);
      scanned_ = 0;
      if (length > options_.max_line) co_return Got::too_long;
      line.assign(buffer_, begin, length);
      co_return Got::line;
    }
    scanned_ = buffer_.size() - start_;
    // Exactly max_line bytes are still kept, as they may be the stream's last line: with a limit
    // of 4, abcd is delivered at the end, but abcd and a line feed make 5 and give too_long.
    if (scanned_ > options_.max_line) {
      // Cut off here: the rest of the line is read and dropped a piece at a time.
      scanned_ = 0;
      co_await skip_rest_of_line();
      co_return Got::too_long;
    }
    const bool more = co_await fill();
    if (!more) {
      // fill() moved the unread bytes to the front.
      scanned_ = 0;
      if (buffer_.empty()) co_return Got::end;
      // The stream's last line, without a line feed.
      line = std::move(buffer_);
      // A moved-from string has unspecified contents, and the next call needs it empty to return
      // Got::end.
      buffer_.clear();
      co_return Got::line;
    }
  }
}

}  // namespace qel::rt
