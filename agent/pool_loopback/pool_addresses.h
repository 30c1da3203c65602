// The pool addresses the server wants this node to serve, as the latest accepted push, in a
// watch that the pool-address realizer follows.
//
//   auto watch = PoolAddressWatch::channel();
//   bool applied = watch->publish(frame.member_addresses());   // on the channel's task
//   auto rx = watch->subscribe();                             // the realizer's receiver
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/watch.h"

namespace qel::agent {

namespace v1 {
class MemberAddresses;
}

// One desired pool address.
struct PoolAddress {
  std::string pool;
  std::string nic_mac;      // lower case
  std::string gateway_mac;  // lower case; may be empty
  boost::asio::ip::address address;

  friend bool operator==(const PoolAddress&, const PoolAddress&) = default;
};

// The value of the watch: one accepted push.
struct PoolAddresses {
  // Sorted by address (IPv4 before IPv6, each in numeric order); no address twice.
  std::vector<PoolAddress> entries;
  std::uint64_t revision = 0;

  friend bool operator==(const PoolAddresses&, const PoolAddresses&) = default;
};

// One pushed address as the server wrote it.
struct PushedAddress {
  std::string_view pool;
  std::string_view address;
  std::string_view nic_mac;
  std::string_view gateway_mac;
};

// The entries of a push in watch form: unreadable addresses are skipped with a warning, MACs
// lower-cased, the list sorted stably by address, and of entries with one address the first
// pushed is kept.
std::vector<PoolAddress> to_pool_addresses(std::span<const PushedAddress> pushed);

// Thread-safe. Holds the sending side of the watch: when the last owner drops it, receivers
// see the watch closed.
class PoolAddressWatch {
 public:
  using Receiver = rt::WatchReceiver<std::optional<PoolAddresses>>;

  // Nothing published yet.
  static std::shared_ptr<PoolAddressWatch> channel();

  // Converts the push and stores it, waking the receivers, unless a value with a higher
  // revision is held (then returns false and wakes nobody). The first push is stored whatever
  // its revision; an equal revision replaces the value. No I/O; returns at once.
  bool publish(const v1::MemberAddresses& push);
  bool publish(PoolAddresses value);

  // A receiver that counts the value held now (if any) as seen.
  Receiver subscribe() const;
  // A copy of the value held now.
  std::optional<PoolAddresses> current() const;

 private:
  PoolAddressWatch();

  std::mutex publish_mutex_;  // orders the revision check with the store
  std::optional<std::uint64_t> held_revision_;  // guarded by publish_mutex_
  rt::WatchSender<std::optional<PoolAddresses>> sender_;
};

}  // namespace qel::agent
