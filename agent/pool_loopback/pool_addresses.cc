/*
 * Turns each push of pool addresses into a sorted list without duplicates and offers the latest
 * accepted one to receivers through a watch. A protobuf push passes through to_pool_addresses into
 * the other publish overload, where a mutex holds the revision check and the send together.
 * Readers go to the watch itself and do not take that mutex.
 */
#include "agent/pool_loopback/pool_addresses.h"

#include <algorithm>
#include <cctype>

#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/socket_address.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::pool_loopback";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<PoolAddress> to_pool_addresses(std::span<const PushedAddress> pushed) {
  std::vector<PoolAddress> out;
  out.reserve(pushed.size());
  for (const auto& p : pushed) {
    auto address = rt::parse_ip_address(p.address);
    if (!address) {
      QEL_WARN(kTarget, "unreadable pool address; skipping it", {"pool", p.pool},
               {"address", p.address});
      continue;
    }
    out.push_back({std::string(p.pool), lower(p.nic_mac), lower(p.gateway_mac), *address});
  }
  // ip::address orders every IPv4 address before every IPv6 one, each family numerically.
  std::ranges::stable_sort(out, {}, &PoolAddress::address);
  // unique only drops neighbours, so it needs the sort; because that sort is stable, the survivor
  // of equal addresses is the one pushed first.
  auto dup = std::ranges::unique(out, {}, &PoolAddress::address);
  out.erase(dup.begin(), dup.end());
  return out;
}

PoolAddressWatch::PoolAddressWatch()
    : sender_(rt::watch_channel<std::optional<PoolAddresses>>(std::nullopt).first) {}

std::shared_ptr<PoolAddressWatch> PoolAddressWatch::channel() {
  return std::shared_ptr<PoolAddressWatch>(new PoolAddressWatch());
}

bool PoolAddressWatch::publish(PoolAddresses value) {
  std::lock_guard lock(publish_mutex_);
  // With revision 7 held, a push of 6 is refused, while another 7 passes and replaces the value.
  if (held_revision_ && value.revision < *held_revision_) return false;
  held_revision_ = value.revision;
  sender_.send(std::move(value));
  return true;
}

bool PoolAddressWatch::publish(const v1::MemberAddresses& push) {
  // These views borrow from `push`, which outlives the conversion; to_pool_addresses copies the
  // text.
  std::vector<PushedAddress> pushed;
  pushed.reserve(static_cast<std::size_t>(push.addresses_size()));
  for (const auto& a : push.addresses()) {
    pushed.push_back({a.pool(), a.address(), a.nic_mac(), a.gateway_mac()});
  }
  return publish(PoolAddresses{to_pool_addresses(pushed), push.revision()});
}

PoolAddressWatch::Receiver PoolAddressWatch::subscribe() const {
  auto rx = sender_.subscribe();
  // Marks the present value as seen, so has_changed reports only later sends.
  rx.borrow_and_update();
  return rx;
}

std::optional<PoolAddresses> PoolAddressWatch::current() const { return sender_.borrow(); }

}  // namespace qel::agent
