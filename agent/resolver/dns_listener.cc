/*
 * Binds the UDP and TCP sockets in the calling thread, moves them with the resolver into one DNS
 * server, and leaves that server to a spawned coroutine that owns it and runs until the token
 * fires.
 */
#include "agent/resolver/dns_listener.h"

#include "agent/resolver/resolver.h"
#include "dns/server.h"
#include "log/log.h"
#include "rt/task.h"

namespace qel::agent {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "qel_agent::resolver";
}

std::optional<asio::ip::udp::endpoint> start_dns_listener(const asio::any_io_executor& ex,
                                                          const asio::ip::udp::endpoint& bind,
                                                          std::shared_ptr<Resolver> resolver,
                                                          rt::CancellationToken token,
                                                          ListenerOptions options) {
  auto sockets = dns::bind_dns_sockets(ex, bind, options.bind_tcp);
  if (!sockets) {
    QEL_WARN(kTarget, "internal DNS resolver not started", {"bind", dns::endpoint_text(bind)},
             {"error", sockets.error()});
    return std::nullopt;
  }
  // Nothing is built until both sockets are bound, so the failure path above leaves no server or
  // task behind.
  dns::DnsServer server(std::move(resolver));
  server.register_udp(std::move(sockets->udp));
  server.register_tcp(std::move(sockets->tcp), options.tcp);
  QEL_INFO(kTarget, "internal DNS resolver listening", {"bind", dns::endpoint_text(sockets->local)});
  rt::spawn(ex, dns::run_dns_listener(std::move(server), std::move(token), "internal DNS resolver"));
  // Only the `udp` and `tcp` members were moved out, so `local` can still be read here.
  return sockets->local;
}

}  // namespace qel::agent
