#include "app/process/output_pump.h"

#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rt/time.h"
#include "rt/utf8.h"

namespace qel::app {

namespace asio = boost::asio;

namespace {

// Where a piece of an over-long line may end: before a trailing multi-byte character that is
// not complete yet, and before trailing carriage returns (a line feed may follow them).
std::size_t piece_end(std::string_view bytes) {
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back && c >= 0xC2 && c <= 0xF4) end = bytes.size() - back;
    break;
  }
  std::size_t cut = end;
  while (cut > 0 && bytes[cut - 1] == '\r') --cut;
  return cut > 0 ? cut : end;
}

// Splits bytes into lines; complete lines that arrive whole in one read are delivered from
// the read buffer itself, without a copy.
class LineSplitter {
 public:
  explicit LineSplitter(OutputStream stream) : stream_(stream) {}

  // `deliver` is borrowed for the call.
  void feed(std::string_view data, const OutputSink& deliver) {
    deliver_ = &deliver;
    while (!data.empty()) {
      const auto lf = data.find('\n');
      if (lf == std::string_view::npos) {
        line_.append(data);
        while (line_.size() >= kMaxLineBytes) {
          const auto cut = piece_end(line_);
          emit(std::string_view(line_).substr(0, cut));
          line_.erase(0, cut);
          continued_ = true;
        }
        return;
      }
      if (line_.empty()) {
        end_line(data.substr(0, lf));
      } else {
        line_.append(data.substr(0, lf));
        end_line(line_);
        line_.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }

  void finish(const OutputSink& deliver) {
    deliver_ = &deliver;
    if (line_.empty()) return;
    end_line(line_);
    line_.clear();
  }

  // Drops an unfinished line and gives its memory back.
  void drop() { line_ = std::string(); }

 private:
  void end_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // The end of a line already delivered in pieces is no line of its own when nothing but
    // its line-end bytes remained.
    if (!(continued_ && line.empty())) emit(line);
    continued_ = false;
  }

  void emit(std::string_view bytes) { deliver_->deliver(stream_, bytes); }

  OutputStream stream_;
  const OutputSink* deliver_ = nullptr;  // during feed and finish only
  std::string line_;  // an unfinished line; its capacity is kept from line to line
  bool continued_ = false;  // part of the current line was delivered already
};

}  // namespace

// The callback, held while the pump delivers. The lock is taken for each read's lines, so the
// two pumps of a process never wait for each other, and discard() waits for a delivery under
// way to end.
struct OutputPump::Delivery {
  std::mutex mu;
  OutputLineCallback callback;  // none once discarded
};

namespace {

// Lets go of the callback when the pump ends, however it ends.
class ReleaseAtEnd {
 public:
  explicit ReleaseAtEnd(OutputPump::Delivery& delivery) : delivery_(delivery) {}
  ReleaseAtEnd(const ReleaseAtEnd&) = delete;
  ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;
  ~ReleaseAtEnd() {
    std::lock_guard lock(delivery_.mu);
    delivery_.callback.reset();
  }

 private:
  OutputPump::Delivery& delivery_;
};

asio::awaitable<void> pump_lines(asio::readable_pipe pipe, OutputStream stream,
                                 std::shared_ptr<OutputPump::Delivery> delivery,
                                 std::string buffered) {
  const ReleaseAtEnd release(*delivery);
  LineSplitter lines(stream);
  {
    std::lock_guard lock(delivery->mu);
    if (delivery->callback) lines.feed(buffered, *delivery->callback);
  }
  buffered = std::string();
  std::array<char, 8192> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof) co_return;  // a read error or cancellation
    std::lock_guard lock(delivery->mu);
    if (!delivery->callback) {
      lines.drop();
    } else if (ec == asio::error::eof) {
      lines.finish(*delivery->callback);
    } else {
      lines.feed(std::string_view(chunk.data(), n), *delivery->callback);
    }
    if (ec == asio::error::eof) co_return;
  }
}

}  // namespace

void OutputSink::deliver(OutputStream stream, std::string_view bytes) const {
  if (rt::is_valid_utf8(bytes)) {
    f_(stream, bytes, bytes.size());
  } else {
    const auto text = rt::lossy_utf8(bytes);
    f_(stream, text, bytes.size());
  }
}

std::string_view output_stream_name(OutputStream stream) {
  return stream == OutputStream::Stdout ? "stdout" : "stderr";
}

OutputPump spawn_output_pump(const asio::any_io_executor& ex, asio::readable_pipe pipe,
                             OutputStream stream, OutputLineCallback callback,
                             std::string buffered) {
  auto delivery = std::make_shared<OutputPump::Delivery>();
  delivery->callback = std::move(callback);
  auto task = rt::spawn(ex, pump_lines(std::move(pipe), stream, delivery, std::move(buffered)));
  return OutputPump(std::move(task), std::move(delivery));
}

OutputPump pump_stdout_lines(const asio::any_io_executor& ex, asio::readable_pipe pipe,
                             OutputLineCallback callback, std::string buffered) {
  return spawn_output_pump(ex, std::move(pipe), OutputStream::Stdout, std::move(callback),
                           std::move(buffered));
}

OutputPump pump_stderr_lines(const asio::any_io_executor& ex, asio::readable_pipe pipe,
                             OutputLineCallback callback, std::string buffered) {
  return spawn_output_pump(ex, std::move(pipe), OutputStream::Stderr, std::move(callback),
                           std::move(buffered));
}

OutputPump::OutputPump(rt::TaskHandle<void> task, std::shared_ptr<Delivery> delivery)
    : task_(std::move(task)), delivery_(std::move(delivery)) {}

void OutputPump::discard() const {
  if (!delivery_) return;
  std::lock_guard lock(delivery_->mu);
  delivery_->callback.reset();
}

asio::awaitable<bool> OutputPump::join_within(std::chrono::steady_clock::duration limit) const {
  if (!task_.valid()) co_return true;
  if (task_.is_finished()) co_return true;
  auto r = co_await (task_.join() || rt::sleep_for(limit));
  co_return r.index() == 0 || task_.is_finished();
}

ExitReport exit_report(std::int32_t code) {
  if (code == 0) return ExitReport{"completed", std::nullopt, "", false};
  return ExitReport{fmt::format("app exited with code {}", code), code, "exit-error", true};
}

}  // namespace qel::app
