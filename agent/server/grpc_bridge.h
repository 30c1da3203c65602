// Byte-level gRPC calls as awaitables: the part of the client that touches the gRPC library.
// Messages go in and out as raw bytes so that the caller can check them strictly before
// parsing. Internal to the client; use AgentServiceClient.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "agent/server/call_status.h"
#include "agent/server/metadata.h"

namespace grpc {
class Channel;
}

namespace qel::agent::detail {

// Makes the process hold gRPC's callback queue until it exits. gRPC 1.51 tears that queue
// down whenever its last user goes and builds a new one for the next, and the tear-down
// races with the queue's own threads (a double free). Every call below holds it first.
// Cheap after the first call; thread-safe.
void hold_grpc_callback_queue();

// One request, one response. Cancelling the awaiting operation (Asio per-operation
// cancellation) cancels the call; its state lives until gRPC completes it. The result is the
// response bytes, or the normalised status (OK without a message becomes INTERNAL "Missing
// response message.", a message over the size limit OUT_OF_RANGE).
boost::asio::awaitable<CallResult<std::string>> unary_bytes(std::shared_ptr<grpc::Channel> channel,
                                                           std::string path, std::string request,
                                                           Metadata metadata);

// One bidirectional streaming call. At most one read and one write (or writes-done) may be
// outstanding at a time; they may come from different coroutines. Cancelling any awaiting
// operation cancels the whole call.
class ByteStream {
 public:
  struct State;
  explicit ByteStream(std::shared_ptr<State> state);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  // Cancels the call if it is still running.
  ~ByteStream();

  // The next message; nullopt when the server ended the call with OK; else its status.
  boost::asio::awaitable<CallResult<std::optional<std::string>>> read();
  // False when the call is over and nothing more can be sent.
  boost::asio::awaitable<bool> write(std::string bytes);
  boost::asio::awaitable<bool> writes_done();
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

// Starts the call and completes once the server has sent its response headers (or the call
// failed before that).
boost::asio::awaitable<CallResult<ByteStream>> open_byte_stream(
    std::shared_ptr<grpc::Channel> channel, std::string path, Metadata metadata);

}  // namespace qel::agent::detail
