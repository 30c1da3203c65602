/*
 * Answers the agent's DNS questions in two steps: route_name decides from the current snapshot
 * whether a question is planned at once, needs an organisation lookup or is forwarded, and the
 * plan is then turned into an answer. answer_now writes into the caller's response and returns
 * false when a wait would be needed; lookup does the same work as a coroutine, forwards as well,
 * and returns a DnsAnswer. Both take their rotation from one counter. The upstream list sits
 * behind a mutex, with an atomic flag beside it for the emptiness check.
 */
#include "agent/resolver/resolver.h"

#include "agent/resolver/zone_answer.h"
#include "dns/query.h"

namespace qel::agent {

namespace asio = boost::asio;

Upstreams::Upstreams() : s_(std::make_shared<Shared>()) {
  s_->list = std::make_shared<const UpstreamList>();
}

void Upstreams::set(UpstreamList list) {
  auto next = std::make_shared<const UpstreamList>(std::move(list));
  std::lock_guard lock(s_->mu);
  // Stored under the lock so that, with two writers, the last flag belongs to the last list.
  s_->any.store(!next->empty(), std::memory_order_relaxed);
  s_->list = std::move(next);
}

std::shared_ptr<const UpstreamList> Upstreams::get() const {
  std::lock_guard lock(s_->mu);
  return s_->list;
}

Resolver::Resolver(ResolverStore store, Upstreams upstreams, std::shared_ptr<OrgNames> org_names,
                   ForwardLimits limits)
    : store_(std::move(store)),
      upstreams_(std::move(upstreams)),
      org_names_(std::move(org_names)),
      limits_(limits) {}

void Resolver::set_upstreams(UpstreamList list) { upstreams_.set(std::move(list)); }

std::shared_ptr<const UpstreamList> Resolver::upstreams() const { return upstreams_.get(); }

bool Resolver::recursion_available() const { return upstreams_.any(); }

asio::awaitable<dns::DnsAnswer> Resolver::handle_request(dns::DnsName name, std::uint16_t type) {
  co_return co_await lookup(std::move(name), type);
}

bool Resolver::answer_now(const dns::Query& query, dns::ResponseWriter& out) {
  // Must stay alive until the writing is done: a plan points into the snapshot's index instead of
  // copying from it.
  auto snap = store_.current();
  auto route = route_name(snap.get(), query.name, query.type, rotation_);
  if (auto* planned = std::get_if<Planned>(&route)) {
    write_planned(*planned, query.name, out);
    return true;
  }
  auto* org = std::get_if<OrgRoute>(&route);
  if (org == nullptr) return false;  // forwarded
  auto known = org_names_->lookup_now(OrgNameKeyView{org->project, org->key});
  // Nothing is written and the rotation has not moved yet, so the caller can start over with the
  // waiting path.
  if (!known) return false;
  write_planned(plan_org(*org, *known, query.type, rotation_), query.name, out);
  return true;
}

asio::awaitable<dns::DnsAnswer> Resolver::lookup(dns::DnsName name, std::uint16_t type) {
  // The snapshot is taken once: a push landing meanwhile changes only later questions.
  auto snap = store_.current();
  const auto wire = wire_name_of(name);
  auto route = route_name(snap.get(), wire, type, rotation_);
  if (auto* planned = std::get_if<Planned>(&route)) co_return answer_planned(*planned, wire);
  if (auto* org = std::get_if<OrgRoute>(&route)) {
    auto result = co_await org_names_->lookup(std::string(org->project), std::string(org->key));
    co_return answer_planned(plan_org(*org, result, type, rotation_), wire);
  }
  // The list is taken once: replacing it meanwhile does not change whom this question asks.
  auto list = upstreams_.get();
  co_return co_await forward_query(*list, std::move(name), type, limits_);
}

}  // namespace qel::agent
