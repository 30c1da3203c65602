// The client of the server's AgentService: every call as an awaitable, over a gRPC channel
// built elsewhere (native HTTP/2 or the WebSocket tunnel).
//
//   AgentServiceClient client(channel, signer, node_id);
//   v1::GetSecretRequest req;
//   req.set_reference("db-password");
//   auto reply = co_await client.get_secret(std::move(req));
//   if (!reply) log(describe(reply.error()));
//
// Calls carry the metadata their method needs: Ping none, Connect the proof alone, every other
// call "x-qel-node-id" and the proof, with a fresh timestamp and signature per attempt. A call
// refused with FAILED_PRECONDITION and a server time corrects the proof clock; Connect and the
// app, endpoint, secret, certificate and name calls are then made once more, Heartbeat returns
// the refusal for its caller to beat again at once, and Ping, Disconnect and OpenChannel
// neither correct nor repeat. No deadline is sent to the server: the app and endpoint calls
// (ResolveArtifact, RegistryLogin, GetCaBundle, SignCertificate, GetSecret and the app and
// endpoint status reports) end after the client's call limit, 60 s unless a clone says
// otherwise; bound any other call with a local timer (`||`), and the abandoned call is
// cancelled. A clone made with stopped_by ends its calls when its token is cancelled. Received
// messages are checked strictly before parsing; a malformed one fails the call with INTERNAL,
// one over 4 MiB with OUT_OF_RANGE.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/server/call_status.h"
#include "agent/server/proof.h"
#include "rt/cancel.h"

namespace grpc {
class Channel;
}

namespace qel::agent {

namespace v1 {
class PingRequest;
class PingResponse;
class ConnectRequest;
class ConnectResponse;
class HeartbeatResponse;
class DisconnectRequest;
class DisconnectResponse;
class ResolveArtifactRequest;
class ResolveArtifactResponse;
class ResolveOrgNameRequest;
class ResolveOrgNameResponse;
class RegistryLoginRequest;
class RegistryLoginResponse;
class GetSecretRequest;
class GetSecretResponse;
class SignCertificateRequest;
class SignCertificateResponse;
class GetCaBundleRequest;
class GetCaBundleResponse;
class ReportAppStatusRequest;
class ReportAppStatusResponse;
class ReportEndpointStatusRequest;
class ReportEndpointStatusResponse;
class ReportEndpointStatusSnapshotRequest;
class ReportEndpointStatusSnapshotResponse;
class ServerFrame;
class ClientFrame;
}  // namespace v1

namespace detail {
class ByteStream;
struct MethodSpec;
}

// The full gRPC path of a method: "/qel.agent.v1.AgentService/" and its name.
std::string method_path(std::string_view method);

// How long an app or endpoint call may go unanswered, its repeat after a clock correction
// included: a server that accepts a call and never answers it must not hold a converge pass,
// the exit sweep or a probe for good.
inline constexpr std::chrono::seconds kAppCallLimit{60};

// The agent's side of one OpenChannel stream. One read and one write (or writes_done) may be
// outstanding at a time, from different coroutines if need be. Cancelling an awaiting read or
// write, cancel() and destruction all cancel the call.
class ChannelStream {
 public:
  explicit ChannelStream(detail::ByteStream stream);
  ChannelStream(ChannelStream&&) noexcept;
  ChannelStream& operator=(ChannelStream&&) noexcept;
  ~ChannelStream();

  // The next frame (possibly without a member); nullopt when the server ended the call with
  // OK; the status when the call failed. A frame that fails the strict checks cancels the call
  // and gives INTERNAL; every later read returns the same status.
  boost::asio::awaitable<CallResult<std::optional<v1::ServerFrame>>> read();
  // False when the call is over and the frame was not sent.
  boost::asio::awaitable<bool> write(const v1::ClientFrame& frame);
  // Ends the agent's side; the server's side ends when it finishes the call.
  boost::asio::awaitable<bool> writes_done();
  void cancel();

 private:
  std::unique_ptr<detail::ByteStream> stream_;
  std::optional<CallStatus> failed_;
};

class AgentServiceClient {
 public:
  // A client for Ping only.
  explicit AgentServiceClient(std::shared_ptr<grpc::Channel> channel);
  // `node_id` may be empty until the node is enrolled; see with_node_id.
  AgentServiceClient(std::shared_ptr<grpc::Channel> channel, ProofSigner signer,
                     std::string node_id);

  // Copies are cheap clones sharing the channel and the proof clock.
  AgentServiceClient(const AgentServiceClient&) = default;
  AgentServiceClient& operator=(const AgentServiceClient&) = default;
  ~AgentServiceClient();

  // A clone that sends this node id.
  AgentServiceClient with_node_id(std::string node_id) const;
  // A clone whose app and endpoint calls end after `limit`: the call is cancelled and fails
  // with DEADLINE_EXCEEDED "no answer within {limit}".
  AgentServiceClient with_call_limit(std::chrono::milliseconds limit) const;
  // A clone whose calls end once `stop` is cancelled: the call in flight is cancelled and
  // fails, as does every later one, with CANCELLED "call cancelled: the agent is stopping".
  AgentServiceClient stopped_by(rt::CancellationToken stop) const;
  const std::string& node_id() const { return node_id_; }
  const std::optional<ProofSigner>& signer() const { return signer_; }

  template <class T>
  using Call = boost::asio::awaitable<CallResult<T>>;

  Call<v1::PingResponse> ping(v1::PingRequest request) const;
  Call<v1::ConnectResponse> connect(v1::ConnectRequest request) const;
  // One beat with HeartbeatRequest{session}; a clock-skew refusal corrects the clock and is
  // returned (is_clock_skew_refusal) so that the caller can beat again at once.
  Call<v1::HeartbeatResponse> heartbeat(std::string session) const;
  Call<v1::DisconnectResponse> disconnect(v1::DisconnectRequest request) const;
  Call<v1::ResolveArtifactResponse> resolve_artifact(v1::ResolveArtifactRequest request) const;
  Call<v1::ResolveOrgNameResponse> resolve_org_name(v1::ResolveOrgNameRequest request) const;
  Call<v1::RegistryLoginResponse> registry_login(v1::RegistryLoginRequest request) const;
  Call<v1::GetSecretResponse> get_secret(v1::GetSecretRequest request) const;
  Call<v1::SignCertificateResponse> sign_certificate(v1::SignCertificateRequest request) const;
  Call<v1::GetCaBundleResponse> get_ca_bundle(v1::GetCaBundleRequest request) const;
  Call<v1::ReportAppStatusResponse> report_app_status(v1::ReportAppStatusRequest request) const;
  Call<v1::ReportEndpointStatusResponse> report_endpoint_status(
      v1::ReportEndpointStatusRequest request) const;
  Call<v1::ReportEndpointStatusSnapshotResponse> report_endpoint_status_snapshot(
      v1::ReportEndpointStatusSnapshotRequest request) const;
  // Completes once the server has answered the call (its response headers) or refused it.
  Call<ChannelStream> open_channel() const;

 private:
  template <class Response, class Request>
  Call<Response> unary(detail::MethodSpec method, Request request) const;
  CallResult<Metadata> metadata_for(const detail::MethodSpec& method) const;
  // One attempt, until `deadline` (when set) or the stop.
  Call<std::string> attempt(const detail::MethodSpec& method, const std::string& body,
                            Metadata metadata,
                            std::optional<std::chrono::steady_clock::time_point> deadline) const;

  std::shared_ptr<grpc::Channel> channel_;
  std::optional<ProofSigner> signer_;
  std::string node_id_;
  std::chrono::milliseconds call_limit_ = kAppCallLimit;
  std::optional<rt::CancellationToken> stop_;
};

// True when the status is a FAILED_PRECONDITION that names the server's time.
bool is_clock_skew_refusal(const CallStatus& status);

}  // namespace qel::agent
