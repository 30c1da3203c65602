#include "agent/server/grpc_bridge.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "rt/foreign_completion.h"

namespace qel::agent::detail {
namespace {

namespace asio = boost::asio;
using Buffer = grpc::ByteBuffer;

// Completed on gRPC's callback threads.
template <class... Args>
using Completion = rt::ForeignCompletion<Args...>;

std::string to_bytes(const Buffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Buffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return Buffer(&slice, 1);
}

void fill(grpc::ClientContext& ctx, const Metadata& metadata) {
  for (const auto& [key, value] : metadata.entries()) ctx.AddMetadata(key, value);
}

CallStatus status_of(const grpc::Status& s, const grpc::ClientContext& ctx, bool has_initial) {
  CallStatus out{static_cast<StatusCode>(s.error_code()), s.error_message(), {}};
  auto copy = [&](const auto& map) {
    for (const auto& [k, v] : map) out.metadata.add({k.data(), k.size()}, {v.data(), v.size()});
  };
  if (has_initial) copy(ctx.GetServerInitialMetadata());
  copy(ctx.GetServerTrailingMetadata());
  return normalize_status(std::move(out));
}

// A unary call made as a stream of one message each way (identical on the wire), so that the
// response arrives as raw bytes and a missing or extra message can be told apart.
class UnaryReactor final : public grpc::ClientBidiReactor<Buffer, Buffer> {
 public:
  UnaryReactor(std::shared_ptr<grpc::ClientContext> ctx, const std::string& request,
               Completion<CallResult<std::string>> done)
      : ctx_(std::move(ctx)), request_(to_buffer(request)), done_(std::move(done)) {}

  void start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(ctx_.get(), path, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&response_);
    StartCall();
  }

  void OnReadInitialMetadataDone(bool) override { has_initial_ = true; }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (++messages_ == 1) {
      StartRead(&extra_);
    } else {
      extra_.Clear();
      StartRead(&extra_);
    }
  }

  void OnDone(const grpc::Status& s) override {
    CallResult<std::string> result;
    if (!s.ok()) {
      result = std::unexpected(status_of(s, *ctx_, has_initial_));
    } else if (messages_ == 0) {
      result = std::unexpected(CallStatus{StatusCode::Internal, "Missing response message.", {}});
    } else if (messages_ > 1) {
      result = std::unexpected(
          CallStatus{StatusCode::Internal, "more than one response message to a unary call", {}});
    } else {
      result = to_bytes(response_);
    }
    auto done = std::move(done_);
    delete this;
    done(std::move(result));
  }

 private:
  std::shared_ptr<grpc::ClientContext> ctx_;
  Buffer request_;
  Buffer response_;
  Buffer extra_;
  int messages_ = 0;
  bool has_initial_ = false;
  Completion<CallResult<std::string>> done_;
};

// Cancels the call when the awaiting operation is cancelled.
template <class Handler>
void cancel_on_signal(Handler& handler, std::function<void()> cancel) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([cancel = std::move(cancel)](asio::cancellation_type) { cancel(); });
  }
}

}  // namespace

void hold_grpc_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A channel never released, which takes the callback queue with its first callback
    // call: one to nowhere, already past its deadline.
    static auto* const holder = new std::shared_ptr<grpc::Channel>(grpc::CreateChannel(
        "unix:/nonexistent/qel-agent-callback-queue", grpc::InsecureChannelCredentials()));
    grpc::GenericStub stub(*holder);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now());
    Buffer request = to_buffer("");
    Buffer response;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    stub.UnaryCall(&ctx, "/qel.agent.v1.AgentService/Ping", grpc::StubOptions(), &request,
                   &response, [&](const grpc::Status&) {
                     std::lock_guard lock(mu);
                     done = true;
                     cv.notify_all();
                   });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
}

asio::awaitable<CallResult<std::string>> unary_bytes(std::shared_ptr<grpc::Channel> channel,
                                                     std::string path, std::string request,
                                                     Metadata metadata) {
  hold_grpc_callback_queue();
  auto ctx = std::make_shared<grpc::ClientContext>();
  fill(*ctx, metadata);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(CallResult<std::string>)>(
      [&](auto handler) {
        // TryCancel on a finished call is harmless; the context lives as long as the slot's
        // copy of it.
        cancel_on_signal(handler, [ctx] { ctx->TryCancel(); });
        auto* reactor = new UnaryReactor(ctx, request, Completion<CallResult<std::string>>(
                                                           std::move(handler)));
        reactor->start(channel, path);
      },
      asio::use_awaitable);
}

// The stream's state is its reactor. A hold keeps gRPC from finishing the call while an
// operation may still be started; the hold goes when the inbound side has ended or the call is
// cancelled, and no operation starts after that. The reactor keeps itself alive until OnDone.
struct ByteStream::State final : grpc::ClientBidiReactor<Buffer, Buffer>,
                                 std::enable_shared_from_this<State> {
  grpc::ClientContext ctx;

  std::mutex mu;
  std::shared_ptr<State> self;
  int starting = 0;
  bool release_wanted = false;
  bool released = false;
  bool has_initial = false;
  bool done = false;
  CallStatus final_status;
  Buffer read_buf;
  Buffer write_buf;
  Completion<CallResult<bool>> open_done;
  Completion<CallResult<std::optional<std::string>>> read_done;
  Completion<bool> write_done;
  Completion<bool> writes_done_done;

  void start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
    self = shared_from_this();
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&ctx, path, grpc::StubOptions(), this);
    AddHold();
    StartCall();
  }

  // The pending completion, taken under the lock.
  template <class C>
  C take(C& pending) {
    std::lock_guard lock(mu);
    return std::exchange(pending, C{});
  }

  // Call with `mu` held; true when the caller must RemoveHold (after unlocking).
  bool take_release() {
    if (release_wanted && starting == 0 && !released) {
      released = true;
      return true;
    }
    return false;
  }

  void release() {
    bool remove = false;
    {
      std::lock_guard lock(mu);
      release_wanted = true;
      remove = take_release();
    }
    if (remove) RemoveHold();
  }

  // Runs `op` (a Start* call) unless the hold is gone; false if it was not started.
  template <class Op>
  bool start_op(Op op) {
    {
      std::lock_guard lock(mu);
      if (released || done) return false;
      ++starting;
    }
    op();
    bool remove = false;
    {
      std::lock_guard lock(mu);
      --starting;
      remove = take_release();
    }
    if (remove) RemoveHold();
    return true;
  }

  CallResult<std::optional<std::string>> end_of_stream() const {
    if (final_status.code == StatusCode::Ok) return std::optional<std::string>{};
    return std::unexpected(final_status);
  }

  void OnReadInitialMetadataDone(bool ok) override {
    auto keep = shared_from_this();
    Completion<CallResult<bool>> open;
    {
      std::lock_guard lock(mu);
      has_initial = true;
      if (ok) open = std::move(open_done);
    }
    if (open) open(true);
    if (!ok) release();  // OnDone reports the failure
  }

  void OnReadDone(bool ok) override {
    auto keep = shared_from_this();
    if (!ok) {
      release();  // OnDone completes the pending read with the status
      return;
    }
    std::string bytes = to_bytes(read_buf);
    // The message's slices go now, not with the next one: a stream may stay quiet for long.
    read_buf.Clear();
    take(read_done)(std::optional<std::string>(std::move(bytes)));
  }

  void OnWriteDone(bool ok) override {
    auto keep = shared_from_this();
    // Sent or never to be: the frame's copy goes now, before the next write can be started.
    write_buf.Clear();
    take(write_done)(ok);
  }

  void OnWritesDoneDone(bool ok) override {
    auto keep = shared_from_this();
    take(writes_done_done)(ok);
  }

  void OnDone(const grpc::Status& s) override {
    std::shared_ptr<State> keep;
    Completion<CallResult<bool>> open;
    Completion<CallResult<std::optional<std::string>>> read;
    Completion<bool> write;
    Completion<bool> wd;
    {
      std::lock_guard lock(mu);
      done = true;
      final_status = s.ok() ? CallStatus{StatusCode::Ok, {}, {}} : status_of(s, ctx, has_initial);
      keep = std::move(self);
      open = std::move(open_done);
      read = std::move(read_done);
      write = std::move(write_done);
      wd = std::move(writes_done_done);
    }
    if (open) {
      // Ended with OK before any response headers: a server that finishes a stream it has not
      // yet answered sends its status alone (HTTP/2 trailers-only), and its headers may not
      // have left before it finished. The stream opened and ended cleanly; the first read
      // finds the end.
      if (final_status.code == StatusCode::Ok) {
        open(true);
      } else {
        open(std::unexpected(final_status));
      }
    }
    if (read) read(end_of_stream());
    if (write) write(false);
    if (wd) wd(false);
  }
};

ByteStream::ByteStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
ByteStream::~ByteStream() { cancel(); }

void ByteStream::cancel() {
  if (!state_) return;
  state_->ctx.TryCancel();
  state_->release();
}

asio::awaitable<CallResult<std::optional<std::string>>> ByteStream::read() {
  // The frame keeps the state alive; the initiation captures by reference only (g++ 12
  // coroutine rule 2, ARCHITECTURE.md).
  auto keep = state_;
  State* state = keep.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(CallResult<std::optional<std::string>>)>(
      [&state](auto handler) {
        cancel_on_signal(handler, [s = state->shared_from_this()] { s->ctx.TryCancel(); });
        Completion<CallResult<std::optional<std::string>>> done(std::move(handler));
        {
          std::lock_guard lock(state->mu);
          if (state->done) {
            done(state->end_of_stream());
            return;
          }
          state->read_done = std::move(done);
        }
        // Not started: the inbound side has ended and OnDone completes the read.
        state->start_op([&] { state->StartRead(&state->read_buf); });
      },
      asio::use_awaitable);
}

asio::awaitable<bool> ByteStream::write(std::string bytes) {
  auto keep = state_;
  State* state = keep.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&state, &bytes](auto handler) {
        cancel_on_signal(handler, [s = state->shared_from_this()] { s->ctx.TryCancel(); });
        Completion<bool> done(std::move(handler));
        {
          std::lock_guard lock(state->mu);
          if (state->done || state->released) {
            done(false);
            return;
          }
          state->write_buf = to_buffer(bytes);
          state->write_done = std::move(done);
        }
        if (!state->start_op([&] { state->StartWrite(&state->write_buf); })) {
          std::lock_guard lock(state->mu);
          // Still ours unless OnDone took it in the meantime.
          if (state->write_done) std::exchange(state->write_done, {})(false);
        }
      },
      asio::use_awaitable);
}

asio::awaitable<bool> ByteStream::writes_done() {
  auto keep = state_;
  State* state = keep.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&state](auto handler) {
        Completion<bool> done(std::move(handler));
        {
          std::lock_guard lock(state->mu);
          if (state->done || state->released) {
            done(false);
            return;
          }
          state->writes_done_done = std::move(done);
        }
        if (!state->start_op([&] { state->StartWritesDone(); })) {
          std::lock_guard lock(state->mu);
          if (state->writes_done_done) std::exchange(state->writes_done_done, {})(false);
        }
      },
      asio::use_awaitable);
}

asio::awaitable<CallResult<ByteStream>> open_byte_stream(std::shared_ptr<grpc::Channel> channel,
                                                        std::string path, Metadata metadata) {
  hold_grpc_callback_queue();
  auto state = std::make_shared<ByteStream::State>();
  fill(state->ctx, metadata);
  auto opened = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(CallResult<bool>)>(
      [&](auto handler) {
        cancel_on_signal(handler, [state] { state->ctx.TryCancel(); });
        state->open_done = Completion<CallResult<bool>>(std::move(handler));
        state->start(channel, path);
      },
      asio::use_awaitable);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return ByteStream(std::move(state));
}

}  // namespace qel::agent::detail
