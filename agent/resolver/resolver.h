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

#include "agent/resolver/forward.h"
#include "agent/resolver/org_names.h"
#include "agent/resolver/resolver_store.h"
#include "dns/backend.h"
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
  // Whether the current list is not empty, without taking the lock (asked for every answer).
  bool any() const { return s_->any.load(std::memory_order_relaxed); }

 private:
  struct Shared {
    mutable std::mutex mu;  // "upstreams"
    std::shared_ptr<const UpstreamList> list;
    std::atomic<bool> any{false};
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
  // The answer when no wait is needed, written in place: zone transfers refused, every answer
  // of the own project zone, of what the names alone decide, and of the organisation's names
  // whose lookup is cached. Forwarded questions and lookups that must ask the server wait.
  bool answer_now(const dns::Query& query, dns::ResponseWriter& out) override;
  // `name` in lower case. Never fails; logs nothing itself.
  boost::asio::awaitable<dns::DnsAnswer> lookup(dns::DnsName name, std::uint16_t type);

 private:
  ResolverStore store_;
  Upstreams upstreams_;
  std::shared_ptr<OrgNames> org_names_;
  ForwardLimits limits_;
  std::atomic<std::uint64_t> rotation_{0};  // shared by every rotating answer
};

}  // namespace qel::agent
