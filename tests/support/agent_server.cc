/*
 * Runs an in-process gRPC server whose answers are scripted by the test. It uses gRPC's generic
 * callback service, so every method arrives as raw bytes at CreateReactor(), which makes a
 * ChannelCall for OpenChannel and a UnaryCall for any other path. Both go through
 * Impl::dispatch(), which logs the call, checks its proof if required and picks a reply. Test
 * threads set up replies and wait for calls or channels under Impl::mu, while each call guards its
 * own progress with its own mu_.
 */
#include "tests/support/agent_server.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "proto/agent.pb.h"
#include "rt/base64url.h"
#include "tests/support/server_front.h"

namespace qel::test {
namespace {

// Removed from logged method names and added again where the full path matters:
// "/qel.agent.v1.AgentService/Ping" is scripted and logged as "Ping".
constexpr std::string_view kServicePrefix = "/qel.agent.v1.AgentService/";

// Joins the buffer's slices, since one message may be spread over several. A buffer that cannot be
// read gives an empty string.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Copies the metadata out of the context, whose strings last only as long as the call, so that the
// log can keep it. A path outside the prefix is kept whole.
ReceivedCall received(const grpc::GenericCallbackServerContext& ctx) {
  ReceivedCall call;
  call.received_at = std::chrono::system_clock::now();
  std::string_view path = ctx.method();
  if (path.starts_with(kServicePrefix)) path.remove_prefix(kServicePrefix.size());
  call.method = std::string(path);
  for (const auto& [k, v] : ctx.client_metadata()) {
    call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return call;
}

}  // namespace

// Returns the first match when a key was sent more than once. The comparison is exact, and gRPC
// metadata keys are lower case.
std::optional<std::string> ReceivedCall::header(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Reply Reply::ok(const google::protobuf::MessageLite& m) { return bytes(m.SerializeAsString()); }
Reply Reply::bytes(std::string raw) {
  Reply r;
  r.body = std::move(raw);
  return r;
}
// Dropping the body makes respond() finish with the status alone, and makes CreateReactor() refuse
// an OpenChannel call.
Reply Reply::status(int code, std::string message) {
  Reply r;
  r.code = code;
  r.message = std::move(message);
  r.body.reset();
  return r;
}
Reply Reply::no_message() {
  Reply r;
  r.body.reset();
  return r;
}
// UnaryCall looks at this flag before the delay and then leaves the call open until it is
// cancelled.
Reply Reply::never() {
  Reply r;
  r.hang = true;
  return r;
}
Reply& Reply::trailer(std::string key, std::string value) {
  trailing_metadata.emplace_back(std::move(key), std::move(value));
  return *this;
}
Reply& Reply::header(std::string key, std::string value) {
  initial_metadata.emplace_back(std::move(key), std::move(value));
  return *this;
}
Reply& Reply::server_time(std::int64_t unix_seconds) {
  return server_time_text(std::to_string(unix_seconds));
}
// Takes the text as given, so a test can also send a value that is not a number.
Reply& Reply::server_time_text(std::string value) {
  return trailer("x-qel-server-time", std::move(value));
}
// Delays the answer only: the call has been logged and its reply chosen before the wait begins.
Reply& Reply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

bool ServerChannel::push(const google::protobuf::MessageLite& frame) {
  return push_bytes(frame.SerializeAsString());
}

// A proof is a decimal timestamp, a dot and a base64url signature. The signature covers the method
// path, a colon and the timestamp, so "1700000000.<sig>" sent to
// /qel.agent.v1.AgentService/GetSecret is checked against
// "/qel.agent.v1.AgentService/GetSecret:1700000000". Returns the timestamp, or nullopt if any part
// does not hold.
std::optional<std::int64_t> verify_proof(std::string_view method_path, std::string_view proof,
                                         const std::array<std::uint8_t, 32>& public_key) {
  auto dot = proof.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view ts_text = proof.substr(0, dot);
  std::string sig_text(proof.substr(dot + 1));
  std::int64_t ts = 0;
  auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
  // from_chars stops quietly at the first character it cannot use, so the end has to be compared
  // too: "12x" parses as 12 but is refused.
  if (ec != std::errc{} || end != ts_text.data() + ts_text.size()) return std::nullopt;
  auto sig = rt::base64url_decode(sig_text);
  // An Ed25519 signature is exactly 64 bytes.
  if (!sig || sig->size() != 64) return std::nullopt;
  // Uses the timestamp's text as sent, not the parsed number, because the signature was made over
  // those characters.
  std::string message = std::string(method_path) + ":" + std::string(ts_text);
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a null key or context does not reach OpenSSL's verify
  // calls. No digest is named because Ed25519 does its own hashing and takes the message in one
  // call.
  bool ok = key != nullptr && ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // Both free functions accept null, so one path serves success and failure.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return ts;
}

struct AgentTestServer::Impl final : grpc::CallbackGenericService {
  // Guards the scripted replies, the log, the open counts, the proof key and the waiting channels.
  // The server, port and front are set up in the constructor instead.
  mutable std::mutex mu;
  // Shared by waits for different things (log entries, open counts, channels), so each change
  // wakes all waiters and each checks its own condition.
  mutable std::condition_variable cv;
  std::map<std::string, qel::test::Handler, std::less<>> handlers;
  std::map<std::string, std::deque<Reply>, std::less<>> queued;
  std::vector<ReceivedCall> log;
  struct Open {
    std::size_t now = 0;
    std::size_t peak = 0;
  };
  std::map<std::string, Open, std::less<>> open;  // unary calls received and not over
  std::optional<std::array<std::uint8_t, 32>> proof_key;
  std::deque<std::shared_ptr<ServerChannel>> channels;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // In front of `port` when the server is slow to start.
  std::unique_ptr<ServerFront> front;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Records the call and picks its reply.
  Reply dispatch(const ReceivedCall& call) {
    // Copied under the lock and called after it is released, so a handler may take its time or
    // call back into the server's scripting methods without deadlock.
    qel::test::Handler handler;
    {
      std::lock_guard lock(mu);
      log.push_back(call);
      cv.notify_all();
      // Ping is exempt from proofs. A refused call is already in the log, but uses up no queued
      // reply.
      if (proof_key && call.method != "Ping") {
        auto proof = call.header("x-qel-proof");
        if (!proof || !verify_proof(std::string(kServicePrefix) + call.method, *proof, *proof_key)) {
          return Reply::status(16, "invalid request proof");
        }
      }
      // One-time replies go before the standing handler. A used-up queue stays in the map, hence
      // the check for empty.
      if (auto q = queued.find(call.method); q != queued.end() && !q->second.empty()) {
        Reply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      if (auto h = handlers.find(call.method); h != handlers.end()) handler = h->second;
    }
    return handler ? handler(call) : Reply{};
  }

  void call_opened(const std::string& method) {
    std::lock_guard lock(mu);
    auto& o = open[method];
    // The increment happens inside the call, so the new count is what is compared: with now 2 and
    // peak 2, both become 3.
    o.peak = std::max(o.peak, ++o.now);
    cv.notify_all();
  }
  // Must pair with an earlier call_opened(), as the count is unsigned and would wrap below zero.
  // The peak is left as it was.
  void call_over(const std::string& method) {
    std::lock_guard lock(mu);
    --open[method].now;
    cv.notify_all();
  }

  void add_channel(std::shared_ptr<ServerChannel> channel) {
    std::lock_guard lock(mu);
    channels.push_back(std::move(channel));
    cv.notify_all();
  }
};

namespace {

// Has to run before the call is finished, since headers and trailers go out with that step.
void add_metadata(grpc::GenericCallbackServerContext& ctx, const Reply& reply) {
  for (const auto& [k, v] : reply.initial_metadata) ctx.AddInitialMetadata(k, v);
  for (const auto& [k, v] : reply.trailing_metadata) ctx.AddTrailingMetadata(k, v);
}

// A unary call: one request in, the scripted reply out, possibly after a delay that a
// cancellation cuts short. A call that never answers holds no thread: its cancellation ends it.
class UnaryCall final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryCall(AgentTestServer::Impl& server, grpc::GenericCallbackServerContext& ctx)
      : server_(server), ctx_(ctx) {
    // gRPC lets a reactor start operations before CreateReactor() has returned it; their callbacks
    // come once it is bound to the call.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client ended without sending a message. method_ is still empty, so OnDone() will not
      // count this call as over.
      finish_once(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    ReceivedCall call = received(ctx_);
    call.request = to_bytes(request_);
    method_ = call.method;
    // Counted before dispatch() logs it, so a test woken by the log entry already finds the call
    // among the open ones.
    server_.call_opened(method_);
    Reply reply = server_.dispatch(call);
    if (reply.hang) {
      bool cancelled = false;
      {
        // Setting hanging_ and reading cancelled_ under one lock closes the gap with OnCancel(),
        // which does the reverse. If the cancel came first, it saw hanging_ false and did nothing,
        // so the call is finished here; if it comes later, OnCancel() finishes it.
        std::lock_guard lock(mu_);
        hanging_ = true;
        cancelled = cancelled_;
      }
      if (cancelled) finish_once(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    if (reply.delay.count() > 0) {
      // The wait gets a thread of its own so that no gRPC callback thread is held. The object
      // outlives it because OnDone() cannot come before respond() has finished the call.
      std::thread([this, reply = std::move(reply)] {
        {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, reply.delay, [&] { return cancelled_; });
        }
        respond(reply);
      }).detach();
      return;
    }
    respond(reply);
  }

  void OnCancel() override {
    bool hanging = false;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      hanging = hanging_;
      cv_.notify_all();
    }
    // A delayed call is not finished here: the notification ends its wait early and its own thread
    // goes on to respond().
    if (hanging) finish_once(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    if (!method_.empty()) server_.call_over(method_);
    // OnDone() is the last callback gRPC makes for a reactor, so nothing refers to the object
    // after this.
    delete this;
  }

 private:
  void respond(const Reply& reply) {
    add_metadata(ctx_, reply);
    if (reply.code == 0 && reply.body) {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      response_ = to_buffer(*reply.body);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    finish_once(grpc::Status(static_cast<grpc::StatusCode>(reply.code), reply.message));
  }

  // gRPC allows a call to be finished once only, while a cancel and a normal answer may both get
  // here. The first to set finished_ wins and the other does nothing.
  void finish_once(const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  AgentTestServer::Impl& server_;
  grpc::GenericCallbackServerContext& ctx_;
  grpc::ByteBuffer request_;
  // A member because gRPC reads the buffer after the write has been started, when a local would be
  // gone.
  grpc::ByteBuffer response_;
  std::string method_;  // set once the request has arrived
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool hanging_ = false;
  bool finished_ = false;
};

// One OpenChannel stream; shared with the test, alive until both are done with it.
class ChannelCall final : public grpc::ServerGenericBidiReactor, public ServerChannel {
 public:
  ChannelCall(grpc::GenericCallbackServerContext& ctx, ReceivedCall call)
      : ctx_(ctx), call_(std::move(call)) {}

  // Answers at once with response headers, as the server does, then reads.
  void start(std::shared_ptr<ChannelCall> self) {
    // gRPC holds only a raw pointer, so the object keeps a reference to itself until OnDone()
    // gives it up.
    self_ = std::move(self);
    StartSendInitialMetadata();
    StartRead(&in_);
  }

  // Ends the stream without reading. It needs the self reference as well, because OnDone() still
  // follows.
  void refuse(std::shared_ptr<ChannelCall> self, const Reply& reply) {
    self_ = std::move(self);
    add_metadata(ctx_, reply);
    finish(reply.code, reply.message);
  }

  const ReceivedCall& call() const override { return call_; }

  // Blocks until the message has been written. gRPC takes one write at a time and uses out_ until
  // OnWriteDone(), hence the wait for writing_ both before and after. Returns false if the stream
  // was already finished.
  bool push_bytes(std::string raw) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_ || finished_; });
    if (finished_) return false;
    writing_ = true;
    out_ = to_buffer(raw);
    // Released around StartWrite() because OnWriteDone() needs the same mutex to report the
    // result.
    lock.unlock();
    StartWrite(&out_);
    lock.lock();
    cv_.wait(lock, [&] { return !writing_; });
    return write_ok_;
  }

  // Messages that arrived before the client finished are still handed out, as only an empty inbox
  // gives nullopt. That result can mean a timeout, a client that is done or a stream that is over.
  std::optional<std::string> read_bytes(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || client_done_ || over_; });
    if (inbox_.empty()) return std::nullopt;
    std::string next = std::move(inbox_.front());
    inbox_.pop_front();
    // Comes after the message is taken out, because that may make the room a held read waits for,
    // and because the call may release the lock.
    resume_read_locked(lock);
    return next;
  }

  // Zero means no limit. With a limit of 2, the second unread message holds the next read back,
  // and taking one out leaves 1 and restarts it. Raising the limit can restart a held read at
  // once.
  void limit_unread(std::size_t max_unread) override {
    std::unique_lock lock(mu_);
    max_unread_ = max_unread;
    resume_read_locked(lock);
  }

  bool wait_client_done(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return client_done_; });
  }

  void finish(int code, std::string message) override {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      // Wakes a push_bytes() waiting for its turn, which then returns false.
      cv_.notify_all();
    }
    Finish(grpc::Status(static_cast<grpc::StatusCode>(code), message));
  }

  bool wait_over(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return over_; });
  }

  bool cancelled() const override {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mu_);
    if (!ok) {
      // A failed read means no more messages will come, so no further read is started.
      client_done_ = true;
      cv_.notify_all();
      return;
    }
    // Copied out before the next StartRead(), which reuses in_.
    inbox_.push_back(to_bytes(in_));
    cv_.notify_all();
    // With no read outstanding, gRPC's flow control can in time hold the client's sending back.
    if (max_unread_ != 0 && inbox_.size() >= max_unread_) {
      read_held_ = true;  // the test's next read_bytes starts the read again
      return;
    }
    lock.unlock();
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    write_ok_ = ok;
    cv_.notify_all();
  }

  void OnCancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    // Called after the lock is released, because finish() locks mu_ itself. Status 1 is CANCELLED.
    finish(1, "cancelled");
  }

  void OnDone() override {
    // Declared before the lock so that it is destroyed after it: dropping the last reference
    // deletes this object, and mu_ must be unlocked by then.
    std::shared_ptr<ChannelCall> keep;
    std::lock_guard lock(mu_);
    over_ = true;
    finished_ = true;
    // Releases a push_bytes() still waiting for its write to end.
    writing_ = false;
    cv_.notify_all();
    keep = std::move(self_);
  }

 private:
  // Restarts a held read once the inbox has room again; releases the lock.
  void resume_read_locked(std::unique_lock<std::mutex>& lock) {
    const bool room = max_unread_ == 0 || inbox_.size() < max_unread_;
    // A finished stream gets no new read, even if there is room.
    if (!read_held_ || !room || finished_) return;
    read_held_ = false;
    lock.unlock();
    StartRead(&in_);
  }

  grpc::GenericCallbackServerContext& ctx_;
  ReceivedCall call_;
  // Set by start() or refuse() and cleared in OnDone(); in between it keeps the stream alive even
  // if the test lets go of it.
  std::shared_ptr<ChannelCall> self_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool writing_ = false;
  bool write_ok_ = false;
  bool client_done_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool over_ = false;
  std::size_t max_unread_ = 0;
  // True while OnReadDone() has left the next read unstarted; clearing it before StartRead() keeps
  // a second read from being started beside the first.
  bool read_held_ = false;
};

}  // namespace

grpc::ServerGenericBidiReactor* AgentTestServer::Impl::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  std::string_view path = ctx->method();
  if (path != std::string(kServicePrefix) + "OpenChannel") return new UnaryCall(*this, *ctx);
  ReceivedCall call = received(*ctx);
  auto channel = std::make_shared<ChannelCall>(*ctx, call);
  // The reply is chosen as the stream opens, before any message is read, so a handler sees an
  // empty request. For an accepted stream the body is not sent; its presence with code 0 means
  // yes.
  Reply reply = dispatch(call);
  if (reply.code != 0 || !reply.body) {
    channel->refuse(channel, reply);
  } else {
    // Started before it is offered to next_channel(), so the test gets a stream whose headers are
    // already under way.
    channel->start(channel);
    add_channel(channel);
  }
  // The raw pointer stays valid after the local reference goes, thanks to the one kept in self_.
  return channel.get();
}

AgentTestServer::AgentTestServer() : AgentTestServer(Options{}) {}

AgentTestServer::AgentTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  // Port 0 asks the system for a free port, which gRPC stores in impl_->port during
  // BuildAndStart(). That is why the port is checked only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  if (options.unix_socket_path) {
    builder.AddListeningPort("unix:" + *options.unix_socket_path,
                             grpc::InsecureServerCredentials());
  }
  // -1 lifts gRPC's message size limit, so large test messages pass in both directions.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  if (options.stream_window_bytes) {
    // The bandwidth probe would resize the flow-control window as traffic flows; with it off, the
    // size chosen below holds.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, *options.stream_window_bytes);
  }
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("test gRPC server did not start");
  if (options.slow_start.count() > 0) {
    impl_->front = std::make_unique<ServerFront>();
    impl_->front->start({.grpc = static_cast<std::uint16_t>(impl_->port)},
                        {.delay = options.slow_start, .window = options.slow_start_for});
  }
}

AgentTestServer::~AgentTestServer() {
  // The front goes first because it stands before the server's port. Calls still open one second
  // into Shutdown() are cancelled, which also ends those that hang. Wait() must return before
  // impl_ is freed, since unary calls hold a reference to it.
  impl_->front.reset();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

std::uint16_t AgentTestServer::port() const {
  // With a slow start, clients have to go through the front, so its port is the one given out.
  if (impl_->front) return impl_->front->port();
  return static_cast<std::uint16_t>(impl_->port);
}

std::string AgentTestServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::shared_ptr<grpc::Channel> AgentTestServer::channel() const {
  return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
}

// Replaces an earlier handler for the same method. Handlers run without the server's lock and may
// run at the same time for parallel calls, so state they share needs its own guard.
void AgentTestServer::on(std::string_view method, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.insert_or_assign(std::string(method), std::move(handler));
}

// Each queued reply answers one call, in the order queued; after that the handler from on() takes
// over.
void AgentTestServer::reply_once(std::string_view method, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[std::string(method)].push_back(std::move(reply));
}

void AgentTestServer::require_proofs(const std::array<std::uint8_t, 32>& public_key) {
  std::lock_guard lock(impl_->mu);
  impl_->proof_key = public_key;
}

void AgentTestServer::set_secrets(std::map<std::string, std::string> secrets) {
  // The handler owns its map, so calling this again swaps the whole set of secrets. Status 5 is
  // NOT_FOUND.
  on("GetSecret", [secrets = std::move(secrets)](const ReceivedCall& call) {
    const auto request = call.request_as<agent::v1::GetSecretRequest>();
    auto found = secrets.find(request.reference());
    if (found == secrets.end()) return Reply::status(5, "secret not found");
    agent::v1::GetSecretResponse response;
    response.set_value(found->second);
    return Reply::ok(response);
  });
}

// An empty method selects the whole log. Returns copies, which later calls do not change.
std::vector<ReceivedCall> AgentTestServer::calls(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedCall> out;
  for (const auto& c : impl_->log) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

// Counts from the server's start, not from this call: after two earlier calls, a count of 3 waits
// for just one more.
bool AgentTestServer::wait_for_calls(std::string_view method, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               impl_->log, [&](const ReceivedCall& c) { return c.method == method; })) >= count;
  });
}

// Covers unary calls only, as streams do not report to call_opened(). A method not yet called
// gives 0.
std::size_t AgentTestServer::open_calls(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->open.find(method);
  return it == impl_->open.end() ? 0 : it->second.now;
}

std::size_t AgentTestServer::peak_open_calls(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->open.find(method);
  return it == impl_->open.end() ? 0 : it->second.peak;
}

// True at once for a method that has not been called, so a test that expects calls should first
// wait for them to arrive.
bool AgentTestServer::wait_open_calls_at_most(std::string_view method, std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    auto it = impl_->open.find(method);
    return it == impl_->open.end() || it->second.now <= count;
  });
}

// Hands out each accepted stream once, in the order they were added, or nullptr when none comes in
// time.
std::shared_ptr<ServerChannel> AgentTestServer::next_channel(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->channels.empty(); })) return nullptr;
  auto next = std::move(impl_->channels.front());
  impl_->channels.pop_front();
  return next;
}

}  // namespace qel::test
