/*
 * Tracks what the DNS server needs for shutdown and for its cap on open TCP connections.
 * Registered callbacks stop the loops, and each ending loop bumps a watched counter. Stoppers and
 * the failure sit under mu, connections under conns_mu; callbacks run with neither held.
 */
#include "dns/server_state.h"

#include "dns/udp_path.h"
#include "log/log.h"

namespace qel::dns {

DnsServer::State::State(std::shared_ptr<DnsBackend> b) : backend(std::move(b)) {
  auto [tx, rx] = rt::watch_channel<std::uint64_t>(0);
  events.emplace(std::move(tx));
}

DnsServer::State::~State() = default;

void DnsServer::State::bump() {
  events->send_modify([](std::uint64_t& v) { ++v; });
}

std::uint64_t DnsServer::State::add_stopper(std::function<void()> stop) {
  std::unique_lock lock(mu);
  if (stopping) {
    // Unlocked first, as stop may take mu itself. The returned 0 matches no entry: ids start at 1.
    lock.unlock();
    stop();
    return 0;
  }
  auto id = ++next_stopper;
  stoppers.emplace(id, std::move(stop));
  return id;
}

void DnsServer::State::remove_stopper(std::uint64_t id) {
  std::lock_guard lock(mu);
  stoppers.erase(id);
}

void DnsServer::State::begin_stop() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu);
    // Set under mu, so a concurrent add_stopper either is in the map already or sees the flag.
    stopping = true;
    for (auto& [id, fn] : stoppers) run.push_back(std::move(fn));
    stoppers.clear();
  }
  for (auto& fn : run) fn();
}

std::uint64_t DnsServer::State::remember_connection(std::shared_ptr<ConnEntry> entry, std::size_t max) {
  std::function<void()> shed;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(conns_mu);
    if (max > 0 && conns.size() >= max) {
      auto idlest = conns.begin();
      // False sorts before true, then the older time wins: {false, 90} is shed before {true, 10}.
      auto rank = [](const ConnEntry& e) {
        return std::pair{e.in_flight.load() > 0, e.last.load()};
      };
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (rank(*it->second) < rank(*idlest->second)) idlest = it;
      }
      shed = idlest->second->shed;
      conns.erase(idlest);
    }
    id = ++next_conn;
    conns.emplace(id, std::move(entry));
  }
  if (shed) shed();
  return id;
}

void DnsServer::State::forget_connection(std::uint64_t id) {
  std::lock_guard lock(conns_mu);
  conns.erase(id);
}

std::size_t DnsServer::State::connections() {
  std::lock_guard lock(conns_mu);
  return conns.size();
}

void DnsServer::State::loop_ended(std::optional<Error> error) {
  if (error) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(error);
  }
  // Lowered before the bump, so a woken waiter sees the new count and any stored failure.
  --loops;
  bump();
}

void log_not_sent(const boost::system::error_code& ec) {
  QEL_DEBUG("qel_dns::listen", "DNS response not sent", {"error", ec.message()});
}

}  // namespace qel::dns
