/*
 * Runs HTTP requests on libcurl for coroutine callers. A request becomes a Transfer, whose easy
 * handle is prepared on the calling thread and then queued under a mutex for the driver's
 * background thread. That thread adds it to the multi handle, lets the callbacks fill in the
 * response, and passes the outcome to the stored completion. Curl keeps raw pointers into the
 * Transfer and into the driver's certificate data, so both must stay in place until the easy
 * handle is gone. Cancelling sets a flag shared with the Transfer and wakes the thread, which then
 * drops it.
 */
#include "agent/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "rt/foreign_completion.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using Completion = std::move_only_function<void(boost::system::error_code, Result<HttpResponse>)>;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to tolower is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The characters HTTP allows in a token, which is the form of both header names and methods.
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
    // The message names the header but leaves out its value, which may be a credential.
    if (c == '\r' || c == '\n' || c == '\0') return fail("invalid value for header " + h.name);
  }
  return {};
}

// The end also loses CR and LF, because curl hands over header lines with their terminator. A bare
// "\r\n" therefore becomes empty, which on_header takes as the end of the block.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One request in flight. Owned by the driver thread once queued.
struct Transfer {
  HttpRequest request;
  Completion complete;
  // Set from any thread to end the transfer at once.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  // True once the blank line after the current header block has been seen. complete() uses it to
  // tell a reply with a broken body from no reply at all.
  bool headers_done = false;
  // Curl writes its detailed message here during the transfer. If it stays empty, complete() falls
  // back to the general text for the code.
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    // The easy handle goes first because it still refers to the header list, which curl does not
    // copy.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  void finish(boost::system::error_code ec, Result<HttpResponse> result) {
    // The completion is taken out before it is called, so a second finish() does nothing.
    if (complete) std::exchange(complete, nullptr)(ec, std::move(result));
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  // Returning any other count would make curl abort the transfer with a write error.
  return size * count;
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
    const auto first = content.find(' ');
    const auto second = first == std::string_view::npos ? first : content.find(' ', first + 1);
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found".
    // "HTTP/2 200" has no second space once trimmed, and the reason stays empty.
    if (second != std::string_view::npos) t.response.reason = content.substr(second + 1);
  } else if (content.empty()) {
    t.headers_done = true;
  } else if (const auto colon = content.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back(
        {lower(content.substr(0, colon)), std::string(trim_ows(content.substr(colon + 1)))});
  }
  return size * count;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& h : headers) {
    // The view points into this response and is valid only while the response lives unchanged.
    if (h.name == wanted) return h.value;
  }
  return std::nullopt;
}

// The driver: one thread running a curl multi handle. Other threads hand it transfers and
// abort requests through the queues below and wake it with curl_multi_wakeup.
class CurlDriver : public std::enable_shared_from_this<CurlDriver> {
 public:
  explicit CurlDriver(HttpClientOptions options) : options_(std::move(options)) {
    // prepare() gives curl either the bundle file or this blob, so the blob has to contain the
    // bundle as well as the extra certificates. The newline after each piece keeps one
    // certificate's last line from running into the next one's first.
    if (!options_.extra_ca_pem.empty()) {
      std::ifstream in(options_.ca_bundle, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf() << '\n';
      for (const auto& pem : options_.extra_ca_pem) all << pem << '\n';
      ca_blob_ = all.str();
    }
    multi_ = curl_multi_init();
    // Started last, once the multi handle and the certificate data are ready; neither is replaced
    // afterwards, so threads may read them without the lock.
    thread_ = std::thread([this] { run(); });
  }

  // The order is fixed: the flag is set, the thread is woken out of its poll and joined, and only
  // then is the multi handle freed. By that time run() has removed every easy handle from it.
  ~CurlDriver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Transfer> t) {
    // Runs on the caller's thread while the driver cannot see the transfer yet, so a malformed
    // request fails here without being queued.
    if (auto prepared = prepare(*t); !prepared) {
      t->finish({}, std::unexpected(prepared.error()));
      return;
    }
    {
      // run() reads the queue and the stop flag under this same lock. A transfer is therefore
      // either refused here or picked up by the thread's last pass, and its caller gets an answer
      // both ways.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        t->finish({}, fail("HTTP client closed"));
        return;
      }
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Makes the driver look for transfers whose cancelled flag is set.
  void wake_for_cancel() {
    // Set before the wake-up; the other way round, the thread could look too early and go back to
    // sleep in its poll.
    cancel_requested_ = true;
    curl_multi_wakeup(multi_);
  }

 private:
  Result<> prepare(Transfer& t) {
    for (const auto& h : t.request.headers) {
      if (auto ok = check_header(h); !ok) return ok;
      // Curl reads "Name:" as a request to drop that header; "Name;" is its notation for sending
      // one with an empty value.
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
    // Without this curl may use signals for name lookup timeouts, which does not work in a process
    // with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (t.request.time_limit.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.request.time_limit.count()));
    }
    if (ca_blob_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_bundle.c_str());
    } else {
      // Curl keeps the pointer instead of copying the data, so ca_blob_ must not change while
      // transfers exist.
      curl_blob blob{ca_blob_.data(), ca_blob_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    const std::string& method = t.request.method;
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Tells curl that no body follows. With only the method name changed, it would wait for the
      // announced length.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
        return fail("invalid method");
      }
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A POST always states its size, even 0, because curl would otherwise try to read the body
    // from its input callback. Other methods get a body only if there is one, and a body given
    // with GET or HEAD is not sent.
    if (method != "GET" && method != "HEAD" && (method == "POST" || !t.request.body.empty())) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body.size()));
      // The bytes are not copied; they stay in the Transfer's request. The size set above lets
      // them contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
    }
    return {};
  }

  void run() {
    // Keyed by easy handle, since that is what curl reports when a transfer ends. Erasing an entry
    // destroys the Transfer, so its handle must leave the multi handle first.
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
        curl_multi_add_handle(multi_, t->easy);
        active.emplace(t->easy, std::move(t));
      }
      if (cancel_requested_.exchange(false)) {
        for (auto it = active.begin(); it != active.end();) {
          if (!it->second->cancelled->load()) {
            ++it;
            continue;
          }
          curl_multi_remove_handle(multi_, it->first);
          it->second->finish(asio::error::operation_aborted, fail("request cancelled"));
          it = active.erase(it);
        }
      }
      // Incoming transfers were added to `active` above, so this also answers those that never got
      // started.
      if (stopping) {
        for (auto& [easy, t] : active) {
          curl_multi_remove_handle(multi_, easy);
          t->finish({}, fail("HTTP client closed"));
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        // Copied now because the message is no longer valid after the handle is removed.
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        complete(*it->second, code);
        active.erase(it);
      }
      // A wake-up sent before this call is remembered and makes it return at once, so work queued
      // since the swap does not wait out the second.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static void complete(Transfer& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string error = t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                                        : std::string(curl_easy_strerror(code));
    // An error still counts as a reply once a final header block is complete. A 200 whose body
    // breaks off, or runs into the time limit, is returned with body_error set; a failure after
    // just a 103 is an error.
    if (code != CURLE_OK && !(t.headers_done && status >= 200)) {
      t.finish({}, fail(error));
      return;
    }
    t.response.status = static_cast<int>(status);
    if (code != CURLE_OK) t.response.body_error = error;
    t.finish({}, std::move(t.response));
  }

  HttpClientOptions options_;
  std::string ca_blob_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::atomic<bool> cancel_requested_{false};
  std::thread thread_;
};

namespace {

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options)
      : driver_(std::make_shared<CurlDriver>(std::move(options))) {}

  // Not a coroutine: g++ 12 destroys a temporary inside a co_await expression twice, which
  // would drop the driver's reference count below its true value.
  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, Result<HttpResponse>)>(
        [driver = driver_](auto handler, HttpRequest request) {
          // Fetched before the handler is moved into the completion below.
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto transfer = std::make_unique<Transfer>();
          transfer->request = std::move(request);
          // Completed on the driver thread; the result goes to the caller's executor.
          transfer->complete =
              rt::ForeignCompletion<boost::system::error_code, Result<HttpResponse>>(
                  std::move(handler));
          if (slot.is_connected()) {
            // The weak pointer keeps a leftover cancellation handler from prolonging the driver's
            // life. The flag is shared, so setting it is valid even after the Transfer is gone.
            slot.assign([weak = std::weak_ptr<CurlDriver>(driver),
                         flag = transfer->cancelled](asio::cancellation_type) {
              flag->store(true);
              if (auto d = weak.lock()) d->wake_for_cancel();
            });
          }
          driver->submit(std::move(transfer));
        },
        asio::use_awaitable, std::move(request));
  }

 private:
  std::shared_ptr<CurlDriver> driver_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_unique<CurlHttpClient>(std::move(options));
}

Result<> init_http_library() {
  // Without this call curl would initialise itself on first use, which is not thread-safe in every
  // build.
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("initialise libcurl: ") + curl_easy_strerror(code));
  }
  return {};
}

// The views refer to string literals, so the result stays valid for good. Unlisted codes such as
// 306 or 599 give nothing.
std::optional<std::string_view> standard_reason_phrase(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  if (auto it = kPhrases.find(status); it != kPhrases.end()) return it->second;
  return std::nullopt;
}

}  // namespace qel::agent
