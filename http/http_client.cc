#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <charconv>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "rt/foreign_completion.h"

namespace qel::http {

namespace asio = boost::asio;

class CurlDriver;

// What a streamed transfer shares between the driver thread, which fills it, and the reader.
class BodyChannel {
 public:
  BodyChannel(std::size_t capacity, std::shared_ptr<std::atomic<bool>> cancelled,
              std::weak_ptr<CurlDriver> driver)
      : capacity(capacity), cancelled(std::move(cancelled)), driver(std::move(driver)) {}

  const std::size_t capacity;
  // Set to make the driver end the transfer.
  const std::shared_ptr<std::atomic<bool>> cancelled;
  const std::weak_ptr<CurlDriver> driver;
  // Set to make the driver resume a paused transfer.
  std::atomic<bool> resume_requested{false};

  std::mutex mutex;
  std::string buffer;                // received, not yet read
  std::string spare;                 // a buffer the reader gave back, kept for its memory
  bool paused = false;               // the driver refused a piece because the buffer was full
  bool finished = false;             // the transfer ended
  std::optional<std::string> error;  // how it ended, when it failed
  // The reader waiting for bytes or the end; completed with an error code only.
  rt::ForeignCompletion<boost::system::error_code> waiter;

  // With the mutex held: wakes the reader, if one waits.
  void wake_reader(boost::system::error_code ec = {}) {
    if (waiter) std::exchange(waiter, {})(ec);
  }
};

namespace {

using Completion = std::move_only_function<void(boost::system::error_code, Result<HttpResponse>)>;
using OpenCompletion =
    std::move_only_function<void(boost::system::error_code, Result<StreamedResponse>)>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header values go to the wire verbatim, so a line break would smuggle in a header of its own.
Result<> check_header(const HttpHeader& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) {
    return fail("invalid header name");
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return fail("invalid value for header " + h.name);
  }
  return {};
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// One request in flight. Owned by the driver thread once queued. A whole-body transfer
// completes `complete`; a streamed one completes `opened` with its head and then fills
// `channel`.
struct Transfer {
  HttpRequest request;
  Completion complete;
  OpenCompletion opened;
  std::shared_ptr<BodyChannel> channel;
  // Set from any thread to end the transfer at once.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  int block_status = 0;  // the status line of the header block being read
  bool headers_done = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The speed floor's current window (driver thread only): when it began, the bytes moved
  // before it, and the time spent paused for the reader, which does not count.
  SteadyTime window_start{};
  std::uint64_t moved_before_window = 0;
  SteadyClock::duration window_paused{};
  std::optional<SteadyTime> paused_since{};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // The transfer ends without a (further) response: the error goes to whoever waits.
  void fail_with(boost::system::error_code ec, const std::string& error) {
    if (complete) std::exchange(complete, nullptr)(ec, fail(error));
    if (opened) std::exchange(opened, nullptr)(ec, fail(error));
    if (channel) end_body(error);
  }

  void end_body(std::optional<std::string> error) {
    std::lock_guard lock(channel->mutex);
    if (channel->finished) return;
    channel->finished = true;
    channel->error = std::move(error);
    channel->wake_reader();
  }

  // Hands the head of a streamed reply to the caller of `open`.
  void deliver_head() {
    if (!opened) return;
    StreamedResponse head(channel);
    head.status = response.status;
    head.reason = response.reason;
    head.headers = response.headers;
    std::exchange(opened, nullptr)({}, std::move(head));
  }
};

constexpr std::size_t kStreamPieceBytes = 256 * 1024;
constexpr std::size_t kMinPieceBytes = 16 * 1024;

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.channel) {
    t.response.body.append(data, size * count);
    return size * count;
  }
  BodyChannel& ch = *t.channel;
  std::lock_guard lock(ch.mutex);
  // libcurl keeps a refused piece and offers it again once resumed.
  if (ch.buffer.size() >= ch.capacity) {
    ch.paused = true;
    if (!t.paused_since) t.paused_since = SteadyClock::now();
    return CURL_WRITEFUNC_PAUSE;
  }
  // The reader's last buffer when it gave it back, and a buffer that must grow grows to its
  // full size at once: a growing buffer copies what it holds at each step, and fresh memory
  // costs a page fault per page. A small body stays small.
  const std::size_t n = size * count;
  if (ch.buffer.empty() && ch.spare.capacity() > ch.buffer.capacity()) ch.buffer.swap(ch.spare);
  if (!ch.buffer.empty() && ch.buffer.size() + n > ch.buffer.capacity()) {
    ch.buffer.reserve(std::max(ch.capacity + kStreamPieceBytes, ch.buffer.size() + n));
  }
  ch.buffer.append(data, n);
  // libcurl hands a body over in pieces of 16 KiB: the reader is woken once a round of the
  // driver is over (`wake_readers`), or here once a good part of the buffer is full, rather
  // than for every piece.
  if (ch.buffer.size() >= ch.capacity / 4) ch.wake_reader();
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const std::string_view content = trim_ows(line);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a 1xx interim response, too): only the last one counts.
    t.response.headers.clear();
    t.response.reason.clear();
    t.headers_done = false;
    t.block_status = 0;
    const auto first = content.find(' ');
    if (first != std::string_view::npos) {
      const std::string_view rest = content.substr(first + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), t.block_status);
      const auto second = rest.find(' ');
      if (second != std::string_view::npos) t.response.reason = rest.substr(second + 1);
    }
  } else if (content.empty()) {
    t.headers_done = true;
    if (t.channel && t.block_status >= 200) {
      t.response.status = t.block_status;
      t.deliver_head();
    }
  } else if (const auto colon = content.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back(
        {lower(content.substr(0, colon)), std::string(trim_ows(content.substr(colon + 1)))});
  }
  return size * count;
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& h : headers) {
    if (h.name == wanted) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

// The driver: one thread running a curl multi handle. Other threads hand it transfers and
// ask for attention (a cancelled or resumed transfer) through the members below and wake it
// with curl_multi_wakeup.
class CurlDriver : public std::enable_shared_from_this<CurlDriver> {
 public:
  explicit CurlDriver(HttpClientOptions options) : options_(std::move(options)) {
    if (!options_.extra_ca_pem.empty()) {
      std::ifstream in(options_.ca_bundle, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf() << '\n';
      for (const auto& pem : options_.extra_ca_pem) all << pem << '\n';
      ca_blob_ = all.str();
    }
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }

  ~CurlDriver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  std::size_t stream_buffer_bytes() const {
    return std::max<std::size_t>(options_.stream_buffer_bytes, 1);
  }

  void submit(std::unique_ptr<Transfer> t) {
    if (auto prepared = prepare(*t); !prepared) {
      t->fail_with({}, prepared.error().message());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        t->fail_with({}, "HTTP client closed");
        return;
      }
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Makes the driver look for transfers that were cancelled or may resume.
  void wake_for_attention() {
    attention_ = true;
    curl_multi_wakeup(multi_);
  }

 private:
  Result<> prepare(Transfer& t) {
    for (const auto& h : t.request.headers) {
      if (auto ok = check_header(h); !ok) return ok;
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return fail("cannot create a transfer");
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's "200 Connection established" must not pass for the server's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    if (t.opened) {
      // Larger pieces than the 16 KiB default: a large streamed body costs far fewer
      // handovers to its reader. Never more than the buffer, which a piece may overshoot.
      curl_easy_setopt(
          e, CURLOPT_BUFFERSIZE,
          static_cast<long>(std::clamp(stream_buffer_bytes(), kMinPieceBytes, kStreamPieceBytes)));
    }
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (t.request.time_limit.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.request.time_limit.count()));
    }
    if (t.request.connect_limit.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(t.request.connect_limit.count()));
    }
    if (ca_blob_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_bundle.c_str());
    } else {
      curl_blob blob{ca_blob_.data(), ca_blob_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    const std::string& method = t.request.method;
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
        return fail("invalid method");
      }
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method != "GET" && method != "HEAD" && (method == "POST" || !t.request.body.empty())) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
    }
    return {};
  }

  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(incoming_);
        stopping = stopping_;
      }
      for (auto& t : incoming) {
        t->window_start = SteadyClock::now();
        curl_multi_add_handle(multi_, t->easy);
        active.emplace(t->easy, std::move(t));
      }
      if (attention_.exchange(false)) attend(active);
      if (stopping) {
        for (auto& [easy, t] : active) {
          curl_multi_remove_handle(multi_, easy);
          t->fail_with({}, "HTTP client closed");
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      wake_readers(active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        complete(*it->second, code);
        active.erase(it);
      }
      const SteadyClock::duration next_judgement = judge_speeds(active);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_judgement);
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)),
                      nullptr);
    }
  }

  // Hands what a round received to the readers waiting for it.
  static void wake_readers(const std::map<CURL*, std::unique_ptr<Transfer>>& active) {
    for (const auto& [easy, t] : active) {
      if (!t->channel) continue;
      std::lock_guard lock(t->channel->mutex);
      if (!t->channel->buffer.empty()) t->channel->wake_reader();
    }
  }

  // Fails every transfer whose speed-floor window has ended below the floor and starts a new
  // window for the others; the time until the next window ends (at most one second).
  SteadyClock::duration judge_speeds(std::map<CURL*, std::unique_ptr<Transfer>>& active) {
    const SteadyTime now = SteadyClock::now();
    SteadyClock::duration next = std::chrono::seconds(1);
    for (auto it = active.begin(); it != active.end();) {
      Transfer& t = *it->second;
      const auto window = t.request.stall_limit;
      if (window.count() <= 0 || t.paused_since) {
        ++it;
        continue;
      }
      const SteadyClock::duration judged = now - t.window_start - t.window_paused;
      if (judged < window) {
        next = std::min<SteadyClock::duration>(next, window - judged);
        ++it;
        continue;
      }
      const auto window_ms = static_cast<std::uint64_t>(window.count());
      const std::uint64_t moved = bytes_moved(t.easy);
      if ((moved - t.moved_before_window) * 1000 < t.request.stall_floor * window_ms) {
        curl_multi_remove_handle(multi_, it->first);
        t.fail_with({}, too_slow_text(t.request.stall_floor, window));
        it = active.erase(it);
        continue;
      }
      t.window_start = now;
      t.moved_before_window = moved;
      t.window_paused = {};
      next = std::min<SteadyClock::duration>(next, window);
      ++it;
    }
    return next;
  }

  // Sent and received, headers included.
  static std::uint64_t bytes_moved(CURL* easy) {
    curl_off_t sent = 0, received = 0;
    long headers = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
    return static_cast<std::uint64_t>(sent) + static_cast<std::uint64_t>(received) +
           static_cast<std::uint64_t>(headers);
  }

  static std::string too_slow_text(std::uint64_t floor, std::chrono::milliseconds window) {
    const std::string span = window.count() % 1000 == 0
                                 ? std::to_string(window.count() / 1000) + " s"
                                 : std::to_string(window.count()) + " ms";
    return "transfer too slow: under " + std::to_string(floor) + " bytes a second over " + span;
  }

  void attend(std::map<CURL*, std::unique_ptr<Transfer>>& active) {
    for (auto it = active.begin(); it != active.end();) {
      Transfer& t = *it->second;
      if (t.cancelled->load()) {
        curl_multi_remove_handle(multi_, it->first);
        t.fail_with(asio::error::operation_aborted, "request cancelled");
        it = active.erase(it);
        continue;
      }
      if (t.channel && t.channel->resume_requested.exchange(false)) {
        // Before the call: libcurl hands the refused piece over within it, and may be
        // refused again.
        if (t.paused_since) {
          t.window_paused += SteadyClock::now() - *std::exchange(t.paused_since, std::nullopt);
        }
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      ++it;
    }
  }

  static void complete(Transfer& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string error = t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                                        : std::string(curl_easy_strerror(code));
    const bool got_head = t.headers_done && status >= 200;
    if (code != CURLE_OK && !got_head) {
      t.fail_with({}, error);
      return;
    }
    t.response.status = static_cast<int>(status);
    if (t.channel) {
      t.deliver_head();
      t.end_body(code != CURLE_OK ? std::optional(error) : std::nullopt);
      return;
    }
    if (code != CURLE_OK) t.response.body_error = error;
    if (t.complete) std::exchange(t.complete, nullptr)({}, std::move(t.response));
  }

  HttpClientOptions options_;
  std::string ca_blob_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::atomic<bool> attention_{false};
  std::thread thread_;
};

StreamedResponse::StreamedResponse(std::shared_ptr<BodyChannel> body) : body_(std::move(body)) {}
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;

StreamedResponse& StreamedResponse::operator=(StreamedResponse&& other) noexcept {
  if (this != &other) {
    abandon();
    status = other.status;
    reason = std::move(other.reason);
    headers = std::move(other.headers);
    body_ = std::move(other.body_);
  }
  return *this;
}

StreamedResponse::~StreamedResponse() { abandon(); }

void StreamedResponse::abandon() noexcept {
  auto body = std::exchange(body_, nullptr);
  if (!body) return;
  {
    std::lock_guard lock(body->mutex);
    if (body->finished) return;
  }
  body->cancelled->store(true);
  if (auto driver = body->driver.lock()) driver->wake_for_attention();
}

std::optional<std::string_view> StreamedResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

namespace {

// Completes when the channel holds bytes or has ended. Not a coroutine (see `send`).
asio::awaitable<void> wait_readable(std::shared_ptr<BodyChannel> channel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<BodyChannel> channel) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(channel->mutex);
        rt::ForeignCompletion<boost::system::error_code> done(std::move(handler));
        if (!channel->buffer.empty() || channel->finished) {
          done({});
          return;
        }
        channel->waiter = std::move(done);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<BodyChannel>(channel)](asio::cancellation_type) {
            if (auto ch = weak.lock()) {
              std::lock_guard lock(ch->mutex);
              ch->wake_reader(asio::error::operation_aborted);
            }
          });
        }
      },
      asio::use_awaitable, std::move(channel));
}

}  // namespace

asio::awaitable<Result<std::string>> StreamedResponse::read_some() {
  std::shared_ptr<BodyChannel> channel = body_;
  if (!channel) co_return fail("no response body to read");
  for (;;) {
    std::optional<Result<std::string>> out;
    bool resume = false;
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->buffer.empty()) {
        out = std::exchange(channel->buffer, {});
        resume = std::exchange(channel->paused, false);
      } else if (channel->finished) {
        if (channel->error) {
          out = fail(*channel->error);
        } else {
          out = std::string();
        }
      }
    }
    if (resume) {
      channel->resume_requested = true;
      if (auto driver = channel->driver.lock()) driver->wake_for_attention();
    }
    if (out) co_return std::move(*out);
    co_await wait_readable(channel);
  }
}

void StreamedResponse::recycle(std::string used) {
  if (!body_) return;
  used.clear();
  std::lock_guard lock(body_->mutex);
  if (used.capacity() > body_->spare.capacity()) body_->spare = std::move(used);
}

asio::awaitable<Result<std::string>> StreamedResponse::read_all() {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) co_return all;
    all += *piece;
  }
}

namespace {

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options)
      : driver_(std::make_shared<CurlDriver>(std::move(options))) {}

  // Not a coroutine (g++ 12 coroutine rule 2, ARCHITECTURE.md): a capture destroyed twice
  // would drop the driver's reference count below its true value.
  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(boost::system::error_code, Result<HttpResponse>)>(
        [driver = driver_](auto handler, HttpRequest request) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto transfer = std::make_unique<Transfer>();
          transfer->request = std::move(request);
          // Completed on the driver thread; the result goes to the caller's executor.
          transfer->complete =
              rt::ForeignCompletion<boost::system::error_code, Result<HttpResponse>>(
                  std::move(handler));
          start(driver, std::move(transfer), slot);
        },
        asio::use_awaitable, std::move(request));
  }

  asio::awaitable<Result<StreamedResponse>> open(HttpRequest request) override {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(boost::system::error_code, Result<StreamedResponse>)>(
        [driver = driver_](auto handler, HttpRequest request) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto transfer = std::make_unique<Transfer>();
          transfer->request = std::move(request);
          transfer->channel = std::make_shared<BodyChannel>(driver->stream_buffer_bytes(),
                                                            transfer->cancelled, driver);
          transfer->opened =
              rt::ForeignCompletion<boost::system::error_code, Result<StreamedResponse>>(
                  std::move(handler));
          start(driver, std::move(transfer), slot);
        },
        asio::use_awaitable, std::move(request));
  }

 private:
  static void start(const std::shared_ptr<CurlDriver>& driver, std::unique_ptr<Transfer> transfer,
                    asio::cancellation_slot slot) {
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<CurlDriver>(driver),
                   flag = transfer->cancelled](asio::cancellation_type) {
        flag->store(true);
        if (auto d = weak.lock()) d->wake_for_attention();
      });
    }
    driver->submit(std::move(transfer));
  }

  std::shared_ptr<CurlDriver> driver_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_unique<CurlHttpClient>(std::move(options));
}

Result<> init_http_library() {
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("initialise libcurl: ") + curl_easy_strerror(code));
  }
  return {};
}

}  // namespace qel::http
