// The agent's DNS backend and the start of its listener: the upstream list, the resolver that
// answers the listener's questions, and start_dns_listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/forward.h"
#include "agent/org_names.h"
#include "agent/resolver_store.h"
#include "dns/backend.h"
#include "dns/listen.h"
#include "rt/cancel.h"

namespace qel::agent {

using UpstreamList = std::vector<boost::asio::ip::udp::endpoint>;

// The node's earlier name servers; a handle, cheap to copy, all copies share one list. Writers
// replace it whole; a reader keeps the list it took even when it is replaced meanwhile.
class Upstreams {
 public:
  Upstreams();
  void set(UpstreamList list);
  std::shared_ptr<const UpstreamList> get() const;

 private:
  struct Shared {
    mutable std::mutex mu;  // "upstreams"
    std::shared_ptr<const UpstreamList> list;
  };
  std::shared_ptr<Shared> s_;
};

// The listener's only backend: the node's project zone from the store, the organisation's
// other projects and its public zone through the organisation-name lookup, every other name
// (and every name before the first push) forwarded to the upstream list.
class Resolver : public dns::DnsBackend {
 public:
  Resolver(ResolverStore store, Upstreams upstreams, std::shared_ptr<OrgNames> org_names,
           ForwardLimits limits = {});

  void set_upstreams(UpstreamList list);
  std::shared_ptr<const UpstreamList> upstreams() const;

  // True while the upstream list is not empty.
  bool recursion_available() const override;
  boost::asio::awaitable<dns::DnsAnswer> handle_request(dns::DnsName name,
                                                        std::uint16_t type) override;
  // The answer when no wait is needed: zone transfers refused, and every answer of the own
  // project zone and of what the names alone decide. Forwarded questions and those that need
  // the organisation-name lookup give none.
  std::optional<dns::DnsAnswer> answer_now(const dns::DnsName& name, std::uint16_t type) override;
  // `name` in lower case. Never fails; logs nothing itself.
  boost::asio::awaitable<dns::DnsAnswer> lookup(dns::DnsName name, std::uint16_t type);

 private:
  ResolverStore store_;
  Upstreams upstreams_;
  std::shared_ptr<OrgNames> org_names_;
  ForwardLimits limits_;
  std::atomic<std::uint64_t> rotation_{0};  // shared by every rotating answer

  // The current snapshot with its zones, read once per snapshot.
  struct Prepared;
  std::shared_ptr<const Prepared> prepared();
  std::mutex prepared_mu_;
  std::shared_ptr<const Prepared> prepared_;
};

struct ListenerOptions {
  std::chrono::steady_clock::duration tcp_idle_limit = std::chrono::seconds(5);
  std::size_t tcp_in_flight = 8;
  dns::TcpBinder bind_tcp = dns::bind_tcp_listener;
};

// Binds the listener on `bind` and starts serving with `resolver` until `token` fires. Returns
// the bound UDP address (which TCP shares), or none when binding failed (logged as a warning;
// the agent runs on without the listener).
std::optional<boost::asio::ip::udp::endpoint> start_dns_listener(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& bind,
    std::shared_ptr<Resolver> resolver, rt::CancellationToken token, ListenerOptions options = {});

}  // namespace qel::agent
