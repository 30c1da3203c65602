#include "agent/server/transport/channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "agent/server/transport/tls_roots.h"
#include "agent/server/wsgrpc/bridge.h"

namespace qel::agent {
namespace {

grpc::ChannelArguments channel_arguments(const HostPort& hp) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this gRPC stops pinging an idle connection after two pings.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // gRPC's default reconnect backoff grows to 120 s; the agent's callers retry on their own
  // schedule (at most 30 s) and must find the channel ready to connect by then.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1'000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5'000);
  // GRPC_ARG_MIN_RECONNECT_BACKOFF_MS is not set: gRPC takes it as the minimum time a
  // connection attempt may take (to the server's HTTP/2 SETTINGS) and keeps its default of
  // 20 s, longer than the transport probe's 10 s. A shorter one fails the probe's Ping on a
  // server slow to start, which would then be taken for one that does not speak gRPC.
  // User information never goes into :authority (nor into the TLS server name).
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, hp.host_field);
  return args;
}

// Keeps the bridge alive exactly as long as someone holds the channel.
struct TunnelChannel {
  std::unique_ptr<TunnelBridge> bridge;
  std::shared_ptr<grpc::Channel> channel;  // declared last: released before the bridge
};

}  // namespace

std::string_view transport_name(Transport transport) {
  return transport == Transport::NativeGrpc ? "native-grpc" : "websocket-tunnel";
}

Result<std::shared_ptr<grpc::Channel>> build_channel(const ServerTarget& target,
                                                     Transport transport) {
  auto hp = split_authority(target.authority, target.use_tls ? 443 : 80);
  if (!hp) return std::unexpected(hp.error());
  auto args = channel_arguments(*hp);

  if (transport == Transport::WebSocketTunnel) {
    auto bridge = TunnelBridge::start(target.tunnel_url);
    if (!bridge) return std::unexpected(bridge.error());
    auto holder = std::make_shared<TunnelChannel>();
    holder->channel = grpc::CreateCustomChannel((*bridge)->grpc_target(),
                                                grpc::InsecureChannelCredentials(), args);
    holder->bridge = std::move(*bridge);
    return std::shared_ptr<grpc::Channel>(holder, holder->channel.get());
  }

  std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  std::string endpoint = "dns:///" + host + ":" + std::to_string(hp->port);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (target.use_tls) {
    auto roots = os_root_certificates();
    if (!roots) return std::unexpected(roots.error());
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(endpoint, credentials, args);
}

}  // namespace qel::agent
