/*
 * Serves scripted HTTP/1.1 replies over plain TCP or TLS on loopback and records the requests it
 * receives. An acceptor thread gives each connection its own thread, which loops over reading a
 * request, recording it, choosing a reply and writing it. Connection hides the difference between
 * TLS and plain sockets and keeps unread bytes between calls. One mutex guards the replies,
 * handler, records, close count and thread list shared with the test. A byte in the stop pipe ends
 * the waits of all threads, so the destructor can join them.
 */
#include "tests/support/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qel::test {
namespace {

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts matter because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Closed covers the end of the stream, socket and TLS errors, and requests that cannot be parsed.
// Stopped means a wait ended without the socket becoming ready.
enum class Io { Ok, Closed, Stopped };

}  // namespace

// Returns the first match, ignoring case. A header sent with an empty value gives an empty string,
// not nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpServer::SslContext {
  SSL_CTX* ctx = nullptr;
  ~SslContext() { SSL_CTX_free(ctx); }
};

// One accepted connection; all I/O waits also watch the server's stop pipe.
struct HttpServer::Connection {
  // Owned and closed here, unlike `stop_fd`, which belongs to the server and is shared by all
  // connections.
  int fd = -1;
  int stop_fd = -1;
  SSL* ssl = nullptr;
  // Can hold the start of the next line, body or request, so it must outlive a single read_request
  // call.
  std::string buffer;  // bytes read but not yet consumed

  ~Connection() {
    // SSL_set_fd leaves the socket open when the SSL object is freed, so the descriptor is closed
    // separately afterwards.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Waits for the socket (events) or the stop pipe; false when stopping or timed out.
  bool wait(short events, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // The stop pipe wins even when the socket is ready too. With events 0 the call serves as a
      // delay that a stop can cut short, though poll still reports a hang-up or error on the
      // socket.
      return (fds[1].revents & POLLIN) == 0;
    }
  }

  // Tells a stop from a timeout after wait() returned false. It works at any time because the byte
  // in the pipe is never read.
  bool stopping() const {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // After an OpenSSL call that returned `r` <= 0: waits for what it asks; nothing means retry.
  std::optional<Io> after_ssl_call(int r) const {
    const int err = SSL_get_error(ssl, r);
    // TLS may need to read in order to write and the other way round, so the direction to wait for
    // comes from OpenSSL, not from the calling method.
    if (err == SSL_ERROR_WANT_READ) return wait(POLLIN) ? std::nullopt : std::optional(Io::Stopped);
    if (err == SSL_ERROR_WANT_WRITE) {
      return wait(POLLOUT) ? std::nullopt : std::optional(Io::Stopped);
    }
    return Io::Closed;
  }

  // The socket is non-blocking, so SSL_accept is repeated, with a wait between attempts, until the
  // handshake is done or fails.
  Io handshake() {
    if (ssl == nullptr) return Io::Ok;
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1) return Io::Ok;
      if (auto end = after_ssl_call(r)) return *end;
    }
  }

  // Appends what arrives to `buffer`.
  Io read_more() {
    char chunk[16384];
    for (;;) {
      if (ssl != nullptr) {
        const int r = SSL_read(ssl, chunk, sizeof chunk);
        if (r > 0) {
          buffer.append(chunk, static_cast<std::size_t>(r));
          return Io::Ok;
        }
        if (auto end = after_ssl_call(r)) return *end;
      } else {
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r > 0) {
          buffer.append(chunk, static_cast<std::size_t>(r));
          return Io::Ok;
        }
        if (r == 0) return Io::Closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (!wait(POLLIN)) return Io::Stopped;
        } else {
          return Io::Closed;
        }
      }
    }
  }

  Io write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        // After a want-read or want-write result OpenSSL expects the same data again. That holds
        // because `data` only moves forward on success.
        const int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        }
        if (auto end = after_ssl_call(r)) return *end;
      } else {
        const ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (!wait(POLLOUT)) return Io::Stopped;
        } else {
          return Io::Closed;
        }
      }
    }
    return Io::Ok;
  }

  // Reads until `buffer` holds "\r\n"-terminated line; returns it without the terminator.
  Io read_line(std::string& line) {
    for (;;) {
      if (const auto pos = buffer.find("\r\n"); pos != std::string::npos) {
        line = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        return Io::Ok;
      }
      if (const Io io = read_more(); io != Io::Ok) return io;
    }
  }

  Io read_exact(std::size_t n, std::string& out) {
    while (buffer.size() < n) {
      if (const Io io = read_more(); io != Io::Ok) return io;
    }
    // Appends instead of assigning, so the chunks of a chunked body add up in `out`.
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return Io::Ok;
  }

  Io read_request(RecordedRequest& req) {
    std::string line;
    if (const Io io = read_line(line); io != Io::Ok) return io;
    // The target is what lies between the first and last space. In "GET /a HTTP/1.1" they are at 3
    // and 6, so the target is the 2 characters from 4, "/a". A line with fewer than two spaces
    // ends the connection.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return Io::Closed;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    for (;;) {
      if (const Io io = read_line(line); io != Io::Ok) return io;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return Io::Closed;
      std::string value = line.substr(colon + 1);
      // For a value of blanks only, the first erase empties it. The search in the next line then
      // gives npos, and adding 1 wraps to 0, so that erase does nothing.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    // Chunked coding takes precedence over a content length. With neither header the body stays
    // empty and the next bytes count as a new request.
    if (auto te = req.header("transfer-encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        if (const Io io = read_line(line); io != Io::Ok) return io;
        // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
        // character, so an extension after ";" is ignored.
        const std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) break;
        if (const Io io = read_exact(size, req.body); io != Io::Ok) return io;
        // Consumes the line end that follows the chunk data; left in place, it would be read as
        // the next size line.
        if (const Io io = read_line(line); io != Io::Ok) return io;
      }
      do {  // trailers
        if (const Io io = read_line(line); io != Io::Ok) return io;
      } while (!line.empty());
    } else if (auto length = req.header("content-length")) {
      if (const Io io = read_exact(std::stoul(*length), req.body); io != Io::Ok) return io;
    }
    return Io::Ok;
  }
};

HttpServer::HttpServer(Loopback loopback) { start(loopback); }

// The context is complete before start(), because the acceptor thread reads `tls_` as soon as it
// runs.
HttpServer::HttpServer(const TlsIdentity& identity, Loopback loopback)
    : tls_(std::make_unique<SslContext>()) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  // Length -1 makes OpenSSL measure the text up to its terminating NUL.
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), -1);
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
  // The context holds its own references to the certificate and key, so these are released on
  // success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("test HTTP server: bad TLS identity");
  start(loopback);
}

void HttpServer::start(Loopback loopback) {
  loopback_ = loopback;
  // The answer when no reply is queued and no handler is set, until set_default replaces it.
  default_reply_.status = 404;
  default_reply_.reason = "Not Found";
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (loopback == Loopback::V6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    len = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *addr;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  listen_fd_ = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port was left at 0, so the kernel assigns a free one, and getsockname overwrites the
  // address with it.
  if (listen_fd_ < 0 || ::bind(listen_fd_, addr, len) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, addr, &len) != 0) {
    throw std::runtime_error("test HTTP server: cannot listen");
  }
  port_ = ntohs(loopback == Loopback::V6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Must stay last: the thread uses the listening socket and the stop pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  const char byte = 1;
  (void)!::write(stop_pipe_[1], &byte, 1);
  // Joined first, so that no connection thread can be added once the list is taken.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, since a serving thread may need the mutex to
    // record a request before it can end.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// An IPv6 address needs brackets in a URL to keep its colons apart from the port.
std::string HttpServer::url() const {
  return std::string(tls_ ? "https" : "http") +
         (loopback_ == Loopback::V6 ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port_);
}

// Each queued reply answers one request, in order. With several connections open, whichever
// request asks first gets it.
void HttpServer::push(HttpReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void HttpServer::set_default(HttpReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

// Returns a copy, because connection threads may append to the list at any moment.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts from the start of the server, not from this call, so requests that arrived earlier are
// included. False means the limit passed first.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool HttpServer::wait_for_client_closes(std::size_t count,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return client_closes_ >= count; });
}

void HttpServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Queued replies come first, then the handler, then the default, so a test can script the first
// few answers and leave the rest to a handler.
HttpReply HttpServer::next_reply(const RecordedRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!replies_.empty()) {
      HttpReply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    }
    if (!handler_) return default_reply_;
    handler = handler_;
  }
  // Outside the lock: a handler may take its time or look at this server.
  return handler(request);
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    // Non-blocking, so that a connection blocks only in wait(), where the stop pipe is watched as
    // well.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conn->stop_fd = stop_pipe_[0];
    if (tls_) {
      conn->ssl = SSL_new(tls_->ctx);
      SSL_set_fd(conn->ssl, fd);
    }
    std::lock_guard lock(mutex_);
    // The thread shares ownership of the connection, so the socket closes when serving ends. The
    // finished thread itself stays in the list until the destructor joins it.
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void HttpServer::serve(std::shared_ptr<Connection> conn) {
  // OpenSSL writes without MSG_NOSIGNAL: a client that closed early (as a probe does after the
  // head) must fail the write, not kill the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const auto closed_by_client = [&] {
    std::lock_guard lock(mutex_);
    ++client_closes_;
    changed_.notify_all();
  };
  if (Io io = conn->handshake(); io != Io::Ok) {
    if (io == Io::Closed) closed_by_client();
    return;
  }
  for (;;) {
    RecordedRequest req;
    if (const Io io = conn->read_request(req); io != Io::Ok) {
      if (io == Io::Closed) closed_by_client();
      return;
    }
    req.received_at = std::chrono::system_clock::now();
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply is chosen, so a handler finds its own request in requests(), and
      // a waiting test wakes even if the reply is delayed or withheld.
      requests_.push_back(req);
      changed_.notify_all();
    }
    const HttpReply reply = next_reply(req);
    // wait() gives false both when the delay has run out and on a stop; only a stop ends the
    // connection here.
    if (reply.delay.count() > 0 && conn->wait(0, static_cast<int>(reply.delay.count())) == false &&
        conn->stopping()) {
      return;
    }
    if (reply.hang) {
      // Held until the client gives up (readable: data or end of stream) or the server stops.
      if (conn->wait(POLLIN) && conn->read_more() == Io::Closed) closed_by_client();
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      head += n + ": " + v + "\r\n";
      // A length given by the test replaces the computed one, so a reply can announce a size other
      // than that of its body.
      has_length = has_length || iequals(n, "content-length");
    }
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (reply.stream) {
      // No length is computed for a stream; the closing connection marks the end of its body.
      head += "Connection: close\r\n";
    } else if (!has_length && !bodiless) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "\r\n";
    // A reply to HEAD announces its body but never sends it.
    const std::string_view body =
        req.method == "HEAD" ? std::string_view()
        : reply.truncate_body ? std::string_view(reply.body).substr(0, reply.body.size() / 2)
                              : std::string_view(reply.body);
    // Sent on its own, so that `body_delay` falls between the head and the first body byte.
    Io io = conn->write_all(head);
    if (io == Io::Ok && reply.body_delay.count() > 0 &&
        !conn->wait(0, static_cast<int>(reply.body_delay.count())) && conn->stopping()) {
      return;
    }
    if (io == Io::Ok) io = conn->write_all(body);
    if (io != Io::Ok) {
      // A client that stops reading and closes fails the write.
      if (io == Io::Closed) closed_by_client();
      return;
    }
    if (reply.truncate_body) return;
    if (reply.stream) {
      const HttpReply::Stream& stream = *reply.stream;
      // Zero pieces means no limit. The interval also precedes the first piece: 3 pieces at 10 ms
      // go out after about 10, 20 and 30 ms.
      for (std::size_t sent = 0; stream.pieces == 0 || sent < stream.pieces; ++sent) {
        if (stream.interval.count() > 0 &&
            !conn->wait(0, static_cast<int>(stream.interval.count())) && conn->stopping()) {
          return;
        }
        // With no interval the wait above is skipped, so this check is what lets a stop end an
        // unlimited stream.
        if (conn->stopping()) return;
        if (conn->write_all(stream.piece) != Io::Ok) {
          closed_by_client();
          return;
        }
      }
      return;
    }
  }
}

}  // namespace qel::test
