/*
 * Answers DNS questions and starts the listener that serves them. route_question sorts each
 * question: it is answered from the current snapshot, looked up through org_names_, or, failing
 * both, forwarded to the upstream servers. Snapshots and upstream lists are replaced whole behind
 * shared pointers, so a question keeps working on the ones it took while newer ones come in. The
 * mutexes guard just those pointers and are never held across a co_await.
 */
#include "agent/resolver.h"

#include "agent/zone_answer.h"

#include "dns/server.h"
#include "log/log.h"
#include "rt/task.h"

namespace qel::agent {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "qel_agent::resolver";
}

Upstreams::Upstreams() : s_(std::make_shared<Shared>()) {
  // An empty list, not a null pointer: recursion_available and lookup dereference what get()
  // returns without a check.
  s_->list = std::make_shared<const UpstreamList>();
}

void Upstreams::set(UpstreamList list) {
  // Allocated before the lock is taken, to keep the locked part short. Whoever already holds the
  // old list keeps it alive.
  auto next = std::make_shared<const UpstreamList>(std::move(list));
  std::lock_guard lock(s_->mu);
  s_->list = std::move(next);
}

std::shared_ptr<const UpstreamList> Upstreams::get() const {
  std::lock_guard lock(s_->mu);
  return s_->list;
}

// A snapshot together with the zones derived from it, cached as one unit so that the two always
// match.
struct Resolver::Prepared {
  std::shared_ptr<const ResolverSnapshot> snap;
  SnapshotZones zones;
};

Resolver::Resolver(ResolverStore store, Upstreams upstreams, std::shared_ptr<OrgNames> org_names,
                   ForwardLimits limits)
    : store_(std::move(store)),
      upstreams_(std::move(upstreams)),
      org_names_(std::move(org_names)),
      limits_(limits) {}

void Resolver::set_upstreams(UpstreamList list) { upstreams_.set(std::move(list)); }

std::shared_ptr<const UpstreamList> Resolver::upstreams() const { return upstreams_.get(); }

bool Resolver::recursion_available() const { return !upstreams_.get()->empty(); }

asio::awaitable<dns::DnsAnswer> Resolver::handle_request(dns::DnsName name, std::uint16_t type) {
  co_return co_await lookup(std::move(name), type);
}

std::shared_ptr<const Resolver::Prepared> Resolver::prepared() {
  auto snap = store_.current();
  {
    std::lock_guard lock(prepared_mu_);
    // Comparing pointers is enough: the cached entry owns its snapshot, so a newer one cannot turn
    // up at the same address.
    if (prepared_ && prepared_->snap == snap) return prepared_;
  }
  // Built outside the lock, so callers that miss together may each build one. Each gets a pair
  // that matches the snapshot it took; if an older pair is stored last, the next call sees the
  // mismatch and rebuilds.
  auto next = std::make_shared<Prepared>();
  // Must come before snap is moved from. Without a snapshot the zones stay default-constructed,
  // and that pair is cached too.
  if (snap) next->zones = SnapshotZones::of(*snap);
  next->snap = std::move(snap);
  std::lock_guard lock(prepared_mu_);
  prepared_ = next;
  return next;
}

// Answers without waiting, when routing alone settles the question. nullopt means that it needs
// org_names_ or an upstream server, which lookup can await.
std::optional<dns::DnsAnswer> Resolver::answer_now(const dns::DnsName& name, std::uint16_t type) {
  auto p = prepared();
  auto route = route_question(p->snap.get(), &p->zones, name, type, rotation_);
  if (auto* answer = std::get_if<dns::DnsAnswer>(&route)) return std::move(*answer);
  return std::nullopt;
}

asio::awaitable<dns::DnsAnswer> Resolver::lookup(dns::DnsName name, std::uint16_t type) {
  // The snapshot is taken once: a push landing meanwhile changes only later questions.
  auto p = prepared();
  auto route = route_question(p->snap.get(), &p->zones, name, type, rotation_);
  if (auto* answer = std::get_if<dns::DnsAnswer>(&route)) co_return std::move(*answer);
  if (auto* org = std::get_if<OrgQuestion>(&route)) {
    auto result = co_await org_names_->lookup(org->project, org->key);
    co_return answer_org_question(*org, result, name, type, rotation_);
  }
  // The list is taken once: replacing it meanwhile does not change whom this question asks.
  auto list = upstreams_.get();
  co_return co_await forward_query(*list, std::move(name), type, limits_);
}

// Binding happens before the task is spawned, so a failure reaches the caller directly as nullopt.
// On success the caller gets the endpoint the sockets report, and the listener runs on in its own
// task, which holds the server and `token`.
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
  dns::DnsServer server(std::move(resolver));
  server.register_udp(std::move(sockets->udp));
  server.register_tcp(std::move(sockets->tcp), options.tcp_idle_limit, options.tcp_in_flight);
  QEL_INFO(kTarget, "internal DNS resolver listening", {"bind", dns::endpoint_text(sockets->local)});
  rt::spawn(ex, dns::run_dns_listener(std::move(server), std::move(token), "internal DNS resolver"));
  return sockets->local;
}

}  // namespace qel::agent
