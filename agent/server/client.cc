/*
 * Turns each AgentService method into a coroutine over a gRPC channel. The public methods pair a
 * request with a MethodSpec and hand both to unary, which serializes the request, has metadata_for
 * sign it, sends it through attempt and passes the reply bytes to decode. The spec alone decides
 * which headers go out, whether a refusal naming the server's time corrects the signer's clock or
 * leads to a repeat, and whether the call limit applies. open_channel signs the same way but
 * yields a ChannelStream, which decodes frames as they are read. Failures travel as CallStatus
 * values.
 */
#include "agent/server/client.h"

#include <google/protobuf/descriptor.h>

#include <cassert>

#include "agent/server/grpc_bridge.h"
#include "agent/server/wire_check.h"
#include "proto/agent.pb.h"
#include "rt/time.h"

namespace qel::agent {

namespace detail {

// How a method is called: which metadata it carries, what a clock-skew refusal does and
// whether the client's call limit bounds it.
struct MethodSpec {
  // metadata_for reads this. Any value but None needs a client made with a ProofSigner.
  enum class Identity { None, ProofOnly, NodeIdAndProof };
  // Both Correct values feed the server's time to the signer. They differ in who tries again: the
  // caller for Correct, unary itself for CorrectAndRepeatOnce.
  enum class Skew { Ignore, Correct, CorrectAndRepeatOnce };
  std::string_view name;
  Identity identity;
  Skew skew;
  bool limited = false;
};

}  // namespace detail

namespace {

using detail::MethodSpec;
using Id = MethodSpec::Identity;
using Skew = MethodSpec::Skew;

constexpr std::string_view kServicePrefix = "/qel.agent.v1.AgentService/";

constexpr MethodSpec kPing{"Ping", Id::None, Skew::Ignore};
constexpr MethodSpec kConnect{"Connect", Id::ProofOnly, Skew::CorrectAndRepeatOnce};
constexpr MethodSpec kHeartbeat{"Heartbeat", Id::NodeIdAndProof, Skew::Correct};
constexpr MethodSpec kDisconnect{"Disconnect", Id::NodeIdAndProof, Skew::Ignore};
constexpr MethodSpec kOpenChannel{"OpenChannel", Id::NodeIdAndProof, Skew::Ignore};
// For calls that repeat after a clock correction but run without a deadline.
constexpr MethodSpec repeated_once(std::string_view name) {
  return {name, Id::NodeIdAndProof, Skew::CorrectAndRepeatOnce};
}
// An app or endpoint call: repeated once, and bounded by the call limit.
constexpr MethodSpec app_call(std::string_view name) {
  return {name, Id::NodeIdAndProof, Skew::CorrectAndRepeatOnce, true};
}

// "60 s", or "250 ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  // 60000 ms gives "60 s", while 1500 ms stays "1500 ms" because the division would lose the half
  // second.
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// `call` until `deadline`, then cancelled and failed with DEADLINE_EXCEEDED.
AgentServiceClient::Call<std::string> within(AgentServiceClient::Call<std::string> call,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds limit) {
  // The remaining time is worked out when this coroutine first runs, so a repeated attempt gets
  // only what the first one left over.
  auto reply = co_await rt::timeout(deadline - std::chrono::steady_clock::now(), std::move(call));
  if (reply) co_return std::move(*reply);
  // Names the whole limit, even if this attempt had only part of it: a caller sees "no answer
  // within 60 s" for the call as a whole.
  const CallStatus late{StatusCode::DeadlineExceeded, "no answer within " + limit_text(limit), {}};
  co_return std::unexpected(late);
}

// Size limit, strict checks, then parsing.
template <class Message>
CallResult<Message> decode(const std::string& bytes) {
  // The limit is inclusive: 4194304 bytes pass and one more is refused before any of them is
  // examined.
  if (bytes.size() > kMaxInboundMessage) return std::unexpected(message_too_large(bytes.size()));
  const auto& type = *Message::descriptor();
  // Prefixes the message type, as in "decode PingResponse: malformed message", so that the status
  // tells which reply was bad.
  auto internal = [&](std::string text) {
    return std::unexpected(CallStatus{StatusCode::Internal, "decode " + type.name() + ": " + text, {}});
  };
  // Runs ahead of the parser so that its more specific text reaches the caller.
  if (auto checked = check_wire(type, bytes); !checked) return internal(checked.error().message());
  Message message;
  if (!message.ParseFromString(bytes)) return internal("malformed message");
  return message;
}

}  // namespace

// The same string is used to address the call and to make its proof, so both must keep coming from
// here.
std::string method_path(std::string_view method) {
  std::string path(kServicePrefix);
  path += method;
  return path;
}

bool is_clock_skew_refusal(const CallStatus& status) {
  return server_time_from_status(status).has_value();
}

// signer_ stays empty, so only a method with Identity::None may be called; metadata_for asserts
// this.
AgentServiceClient::AgentServiceClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)) {}

AgentServiceClient::AgentServiceClient(std::shared_ptr<grpc::Channel> channel, ProofSigner signer,
                                       std::string node_id)
    : channel_(std::move(channel)), signer_(std::move(signer)), node_id_(std::move(node_id)) {}

AgentServiceClient::~AgentServiceClient() = default;

// The copy keeps the call limit and the stop token, so the cloning methods can be chained in any
// order, and this client is left as it was.
AgentServiceClient AgentServiceClient::with_node_id(std::string node_id) const {
  AgentServiceClient copy = *this;
  copy.node_id_ = std::move(node_id);
  return copy;
}

AgentServiceClient AgentServiceClient::with_call_limit(std::chrono::milliseconds limit) const {
  AgentServiceClient copy = *this;
  copy.call_limit_ = limit;
  return copy;
}

AgentServiceClient AgentServiceClient::stopped_by(rt::CancellationToken stop) const {
  AgentServiceClient copy = *this;
  copy.stop_ = std::move(stop);
  return copy;
}

AgentServiceClient::Call<std::string> AgentServiceClient::attempt(
    const MethodSpec& method, const std::string& body, Metadata metadata,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  using rt::operator||;
  const CallStatus stopped{StatusCode::Cancelled, "call cancelled: the agent is stopping", {}};
  // Tested before each attempt, so a stop that arrives between a refusal and its repeat prevents
  // the repeat from being sent.
  if (stop_ && stop_->is_cancelled()) co_return std::unexpected(stopped);
  auto call = detail::unary_bytes(channel_, method_path(method.name), body, std::move(metadata));
  // Nothing has been sent yet: an awaitable starts when it is awaited. Wrapping it here puts the
  // time limit inside the race with the stop below.
  if (deadline) call = within(std::move(call), *deadline, call_limit_);
  if (!stop_) co_return co_await std::move(call);
  // The losing call is cancelled (its stream reset), not left running.
  auto r = co_await (std::move(call) || stop_->cancelled());
  // Index 0 means the call ended first, with a reply or an error of its own; otherwise the stop
  // won.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(stopped);
}

// Fails only on an unusable node id, in which case nothing is signed or sent.
CallResult<Metadata> AgentServiceClient::metadata_for(const MethodSpec& method) const {
  Metadata metadata;
  if (method.identity == Id::None) return metadata;
  assert(signer_ && "signed calls need a client made with a ProofSigner");
  if (method.identity == Id::NodeIdAndProof) {
    // gRPC cannot carry control characters in metadata: refuse before sending.
    if (!is_metadata_value(node_id_)) {
      return std::unexpected(CallStatus{
          StatusCode::InvalidArgument, "node id holds characters not allowed in metadata", {}});
    }
    insert_node_id_header(metadata, node_id_);
  }
  // now() is read from the signer each time, so after note_server_time the next proof carries the
  // corrected time.
  insert_proof_header(metadata, signer_->key(), method_path(method.name), signer_->now());
  return metadata;
}

// Both parameters are taken by value because the public methods are plain functions that return
// before this coroutine runs; references to their locals and temporaries would dangle. The
// coroutine also reads this client's members, so the client must outlive the awaitable.
template <class Response, class Request>
AgentServiceClient::Call<Response> AgentServiceClient::unary(MethodSpec method,
                                                             Request request) const {
  // Serialized once: a repeat sends the same bytes and differs only in its metadata.
  std::string body = request.SerializeAsString();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set once, outside the loop, so both attempts share it: with a 60 s limit and a refusal after 5
  // s, the repeat has 55 s. The clock starts when the call is first awaited, not when it is
  // created.
  if (method.limited) deadline = std::chrono::steady_clock::now() + call_limit_;
  // Runs at most twice, since the only way round again requires attempt_no to be 1.
  for (int attempt_no = 1;; ++attempt_no) {
    // Each attempt takes a fresh timestamp, so a repeat carries a new proof.
    auto metadata = metadata_for(method);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    auto reply = co_await attempt(method, body, std::move(*metadata), deadline);
    // A reply that fails to decode ends the call; it is not repeated.
    if (reply) co_return decode<Response>(*reply);
    if (method.skew != Skew::Ignore) {
      if (auto server_time = server_time_from_status(reply.error())) {
        if (!signer_->note_server_time(*server_time)) {
          // An offset beyond 64 bits: as if the refusal carried no readable time, also for
          // the Heartbeat's caller, which would otherwise beat again at once.
          reply.error().metadata.remove(kServerTimeHeader);
        } else if (method.skew == Skew::CorrectAndRepeatOnce && attempt_no == 1) {
          // A second refusal does not get here: it still corrects the clock, then goes to the
          // caller.
          continue;
        }
      }
    }
    // After a correction the refusal keeps its server time, which is how the Heartbeat's caller
    // recognizes it through is_clock_skew_refusal.
    co_return std::unexpected(std::move(reply.error()));
  }
}

AgentServiceClient::Call<v1::PingResponse> AgentServiceClient::ping(v1::PingRequest request) const {
  return unary<v1::PingResponse>(kPing, std::move(request));
}
AgentServiceClient::Call<v1::ConnectResponse> AgentServiceClient::connect(
    v1::ConnectRequest request) const {
  return unary<v1::ConnectResponse>(kConnect, std::move(request));
}
AgentServiceClient::Call<v1::HeartbeatResponse> AgentServiceClient::heartbeat(
    std::string session) const {
  v1::HeartbeatRequest request;
  request.set_session(std::move(session));
  return unary<v1::HeartbeatResponse>(kHeartbeat, std::move(request));
}
AgentServiceClient::Call<v1::DisconnectResponse> AgentServiceClient::disconnect(
    v1::DisconnectRequest request) const {
  return unary<v1::DisconnectResponse>(kDisconnect, std::move(request));
}
AgentServiceClient::Call<v1::ResolveArtifactResponse> AgentServiceClient::resolve_artifact(
    v1::ResolveArtifactRequest request) const {
  return unary<v1::ResolveArtifactResponse>(app_call("ResolveArtifact"), std::move(request));
}
AgentServiceClient::Call<v1::ResolveOrgNameResponse> AgentServiceClient::resolve_org_name(
    v1::ResolveOrgNameRequest request) const {
  // Unlike its neighbours this call is not limited, so call_limit_ has no effect on it.
  return unary<v1::ResolveOrgNameResponse>(repeated_once("ResolveOrgName"), std::move(request));
}
AgentServiceClient::Call<v1::RegistryLoginResponse> AgentServiceClient::registry_login(
    v1::RegistryLoginRequest request) const {
  return unary<v1::RegistryLoginResponse>(app_call("RegistryLogin"), std::move(request));
}
AgentServiceClient::Call<v1::GetSecretResponse> AgentServiceClient::get_secret(
    v1::GetSecretRequest request) const {
  return unary<v1::GetSecretResponse>(app_call("GetSecret"), std::move(request));
}
AgentServiceClient::Call<v1::SignCertificateResponse> AgentServiceClient::sign_certificate(
    v1::SignCertificateRequest request) const {
  return unary<v1::SignCertificateResponse>(app_call("SignCertificate"), std::move(request));
}
AgentServiceClient::Call<v1::GetCaBundleResponse> AgentServiceClient::get_ca_bundle(
    v1::GetCaBundleRequest request) const {
  return unary<v1::GetCaBundleResponse>(app_call("GetCaBundle"), std::move(request));
}
AgentServiceClient::Call<v1::ReportAppStatusResponse> AgentServiceClient::report_app_status(
    v1::ReportAppStatusRequest request) const {
  return unary<v1::ReportAppStatusResponse>(app_call("ReportAppStatus"), std::move(request));
}
AgentServiceClient::Call<v1::ReportEndpointStatusResponse>
AgentServiceClient::report_endpoint_status(v1::ReportEndpointStatusRequest request) const {
  return unary<v1::ReportEndpointStatusResponse>(app_call("ReportEndpointStatus"),
                                                 std::move(request));
}
AgentServiceClient::Call<v1::ReportEndpointStatusSnapshotResponse>
AgentServiceClient::report_endpoint_status_snapshot(
    v1::ReportEndpointStatusSnapshotRequest request) const {
  return unary<v1::ReportEndpointStatusSnapshotResponse>(
      app_call("ReportEndpointStatusSnapshot"), std::move(request));
}

// Bypasses unary, so there is one attempt and a refusal leaves the proof clock alone.
AgentServiceClient::Call<ChannelStream> AgentServiceClient::open_channel() const {
  auto metadata = metadata_for(kOpenChannel);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  auto stream = co_await detail::open_byte_stream(channel_, method_path(kOpenChannel.name),
                                                  std::move(*metadata));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return ChannelStream(std::move(*stream));
}

ChannelStream::ChannelStream(detail::ByteStream stream)
    : stream_(std::make_unique<detail::ByteStream>(std::move(stream))) {}
// Defaulted here, where ByteStream is a complete type; the header only declares it. A moved-from
// ChannelStream has a null stream_ and may only be destroyed or assigned to.
ChannelStream::ChannelStream(ChannelStream&&) noexcept = default;
ChannelStream& ChannelStream::operator=(ChannelStream&&) noexcept = default;
ChannelStream::~ChannelStream() = default;

boost::asio::awaitable<CallResult<std::optional<v1::ServerFrame>>> ChannelStream::read() {
  // Only decoding failures are kept here. A failed call needs no copy, since ByteStream gives its
  // final status again on later reads.
  if (failed_) co_return std::unexpected(*failed_);
  auto bytes = co_await stream_->read();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // An empty inner optional is the clean end of the stream, not an error.
  if (!*bytes) co_return std::optional<v1::ServerFrame>{};
  auto frame = decode<v1::ServerFrame>(**bytes);
  if (!frame) {
    // Copied before the error is moved out below. Without it, later reads would report how the
    // cancelled call ended instead of the bad frame.
    failed_ = frame.error();
    // Also gives up the hold on the call, so later writes return false.
    stream_->cancel();
    co_return std::unexpected(std::move(frame.error()));
  }
  co_return std::optional<v1::ServerFrame>(std::move(*frame));
}

// `frame` is held by reference and serialized only once the awaitable runs, so it must still exist
// then; after that the bytes are the stream's own.
boost::asio::awaitable<bool> ChannelStream::write(const v1::ClientFrame& frame) {
  co_return co_await stream_->write(frame.SerializeAsString());
}

boost::asio::awaitable<bool> ChannelStream::writes_done() {
  co_return co_await stream_->writes_done();
}

// Returns without waiting: a pending read completes later, when gRPC reports the call done.
void ChannelStream::cancel() { stream_->cancel(); }

}  // namespace qel::agent
