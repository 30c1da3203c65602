// A real gRPC server for the agent's AgentService, on a loopback port chosen by the kernel
// (and optionally a Unix socket), scripted per test.
//
//   AgentTestServer server;
//   server.on("Connect", [](const ReceivedCall& call) {
//     v1::ConnectResponse r;
//     r.set_session("s-1");
//     return Reply::ok(r);
//   });
//   server.reply_once("Heartbeat", Reply::status(9, "clock skew").server_time(1700000000));
//   AgentServiceClient client(server.channel(), signer, "node-1");
//   ... co_await client.connect(...) ...
//   EXPECT_EQ(server.calls("Connect").size(), 1);
//
// Every method answers with an empty OK message unless scripted. Replies are raw bytes, so a
// test can send any encoding, valid or not. OpenChannel streams are handed to the test as
// ServerChannel objects (next_channel) that push and read frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpc {
class Channel;
}
namespace google::protobuf {
class MessageLite;
}

namespace qel::test {

using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// How long the waits below give the agent by default: generous, for a loaded machine.
inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(20);

// One call as the server received it.
struct ReceivedCall {
  std::string method;   // the method name, "Connect"
  Headers metadata;     // the client's metadata, keys in lower case
  std::string request;  // the raw request message (empty for OpenChannel)
  std::chrono::system_clock::time_point received_at{};  // when the call arrived

  // The first value under the (lower-case) key.
  std::optional<std::string> header(std::string_view key) const;
  template <class M>
  M request_as() const {
    M m;
    m.ParseFromString(request);
    return m;
  }
};

// What the server answers to one unary call.
struct Reply {
  int code = 0;  // a gRPC status code; 0 is OK
  std::string message;
  std::optional<std::string> body = std::string();  // the raw response; nullopt: none at all
  Headers initial_metadata;
  Headers trailing_metadata;
  std::chrono::milliseconds delay{0};  // wait before answering (cut short by cancellation)
  bool hang = false;  // never answer; the call ends only when the client cancels it

  static Reply ok(const google::protobuf::MessageLite& m);
  static Reply bytes(std::string raw);
  static Reply status(int code, std::string message);
  static Reply no_message();
  static Reply never();

  Reply& trailer(std::string key, std::string value);
  Reply& header(std::string key, std::string value);
  // Adds "x-qel-server-time" to the trailing metadata.
  Reply& server_time(std::int64_t unix_seconds);
  Reply& server_time_text(std::string value);
  Reply& after(std::chrono::milliseconds wait);
};

using Handler = std::function<Reply(const ReceivedCall&)>;

// The server's side of one OpenChannel stream. Blocking calls for the test thread, each
// bounded by its timeout.
class ServerChannel {
 public:
  virtual ~ServerChannel() = default;
  virtual const ReceivedCall& call() const = 0;
  // Sends one ServerFrame; false when the call is over.
  bool push(const google::protobuf::MessageLite& frame);
  virtual bool push_bytes(std::string raw) = 0;
  // The next ClientFrame as raw bytes; nullopt when the client ended its side, the call is
  // over, or nothing came within the timeout.
  virtual std::optional<std::string> read_bytes(
      std::chrono::milliseconds timeout = kDefaultWait) = 0;
  template <class M>
  std::optional<M> read(std::chrono::milliseconds timeout = kDefaultWait) {
    auto raw = read_bytes(timeout);
    if (!raw) return std::nullopt;
    M m;
    if (!m.ParseFromString(*raw)) return std::nullopt;
    return m;
  }
  // A slow reader: the server takes no further frame off the stream while `max_unread`
  // frames wait unread here (0, the default: no limit), so the client meets flow control.
  virtual void limit_unread(std::size_t max_unread) = 0;
  // True once the client has ended its side (writes done).
  virtual bool wait_client_done(std::chrono::milliseconds timeout = kDefaultWait) = 0;
  // Ends the call with this status (0 = OK).
  virtual void finish(int code = 0, std::string message = {}) = 0;
  // True once the call is over, ended by either side; cancelled() tells whether the client
  // cancelled it.
  virtual bool wait_over(std::chrono::milliseconds timeout = kDefaultWait) = 0;
  virtual bool cancelled() const = 0;
};

class AgentTestServer {
 public:
  struct Options {
    // Also listen on this Unix socket path.
    std::optional<std::string> unix_socket_path{};
    // A server slow to start: on TCP connections made within `slow_start_for` of its start,
    // the server's first bytes (its HTTP/2 SETTINGS) come only after `slow_start`.
    std::chrono::milliseconds slow_start{0};
    std::chrono::milliseconds slow_start_for{std::chrono::hours(1)};
    // When set, the server grants each stream this many bytes ahead of what it has read and
    // never more: a stream it stops reading stalls its client after that much, however slowly
    // the client writes (gRPC's own window grows with the measured bandwidth).
    std::optional<int> stream_window_bytes{};
  };

  AgentTestServer();
  explicit AgentTestServer(Options options);
  ~AgentTestServer();
  AgentTestServer(const AgentTestServer&) = delete;
  AgentTestServer& operator=(const AgentTestServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  // A new plaintext channel to the server.
  std::shared_ptr<grpc::Channel> channel() const;

  // The handler of a method (by name, "Connect"), replacing any earlier one.
  void on(std::string_view method, Handler handler);
  // Replies used, in order, before the handler. For OpenChannel, a queued reply with a
  // non-zero code refuses the stream with that status, and Reply::no_message() ends it at once
  // with OK, before any response headers (a trailers-only answer).
  void reply_once(std::string_view method, Reply reply);
  // Checks the proof of every call except Ping with this Ed25519 public key; a call whose
  // "x-qel-proof" is missing or does not verify over its method path is refused with
  // UNAUTHENTICATED "invalid request proof".
  void require_proofs(const std::array<std::uint8_t, 32>& public_key);

  // Answers GetSecret from this table, replacing any earlier table or GetSecret handler: a
  // known reference gets its value as GetSecretResponse.value (an empty value is sent as a
  // reply without the field), an unknown one NOT_FOUND "secret not found". Queued replies
  // (reply_once) still come first.
  void set_secrets(std::map<std::string, std::string> secrets);

  // Every call received so far, of one method or (empty name) all.
  std::vector<ReceivedCall> calls(std::string_view method = {}) const;
  // The requests of one method received so far, parsed as M ("GetSecret",
  // v1::GetSecretRequest).
  template <class M>
  std::vector<M> requests(std::string_view method) const {
    std::vector<M> out;
    for (const auto& call : calls(method)) out.push_back(call.template request_as<M>());
    return out;
  }
  // Waits until `count` calls of the method have arrived.
  bool wait_for_calls(std::string_view method, std::size_t count,
                      std::chrono::milliseconds timeout = kDefaultWait) const;
  // Unary calls of the method that arrived and are not over yet (answered, failed or
  // cancelled by the client), and the most that were open at one time.
  std::size_t open_calls(std::string_view method) const;
  std::size_t peak_open_calls(std::string_view method) const;
  // Waits until at most `count` calls of the method are open.
  bool wait_open_calls_at_most(std::string_view method, std::size_t count,
                               std::chrono::milliseconds timeout = kDefaultWait) const;
  // The next OpenChannel stream accepted, in order of arrival; null on timeout.
  std::shared_ptr<ServerChannel> next_channel(std::chrono::milliseconds timeout = kDefaultWait);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Checks an "x-qel-proof" value ("<ts>.<base64url signature>") against the method path and
// public key; the timestamp when the signature over "<path>:<ts>" verifies.
std::optional<std::int64_t> verify_proof(std::string_view method_path, std::string_view proof,
                                         const std::array<std::uint8_t, 32>& public_key);

}  // namespace qel::test
