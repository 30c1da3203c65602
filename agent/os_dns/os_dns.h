// Pointing the node's DNS at the agent resolver: systemd-resolved's link "qeldns0" when
// systemd-resolved runs, otherwise a generated /etc/resolv.conf whose replaced name servers
// become the resolver's upstream list. What is applied is recorded in "os-dns.json" so that it
// can be undone, in this run or the next.
//
// OsDns is the integration's state. Its operations block (files and commands): the supervisor
// runs them one at a time on the blocking pool, moving the state in and out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands/command_capture.h"
#include "agent/os_dns/installed.h"
#include "agent/resolver/resolver.h"
#include "agent/resolver/resolver_store.h"
#include "rt/socket_address.h"
#include "rt/watch.h"

namespace qel::agent::os_dns {

// Where the node keeps what this integration reads and changes.
struct NodeDnsPaths {
  std::filesystem::path resolv_conf;    // "/etc/resolv.conf"
  std::filesystem::path resolved_dir;   // "/run/systemd/resolve": present while it runs
  std::filesystem::path sys_class_net;  // "/sys/class/net": one entry per link
};

enum class Mechanism { Resolved, ResolvConf };

struct OsDnsHandle;
struct OsDnsOptions;

class OsDns {
 public:
  // `resolver` is where the agent resolver answers (see resolver_address).
  OsDns(NodeDnsPaths paths, std::filesystem::path record_path, rt::SocketAddress resolver,
        std::unique_ptr<CommandRunner> runner, Upstreams upstreams);

  // Starts the supervisor on `ex` with the node's own paths (unless `options` names others)
  // and "os-dns.json" in `data_dir`: it undoes what an earlier run left, applies every zones
  // value published on `zones` and removes its configuration when stopped. `listener` is the
  // DNS listener's bound address. Does no I/O itself and cannot fail.
  static OsDnsHandle start(const boost::asio::any_io_executor& ex,
                           const std::filesystem::path& data_dir, const rt::SocketAddress& listener,
                           Upstreams upstreams,
                           rt::WatchReceiver<std::optional<Zones>> zones, OsDnsOptions options);

  // Makes the node's DNS route `zones` to the resolver, replacing what was applied before;
  // returns at once when the same zones are still in place. Failures are logged and leave
  // nothing applied; so does a zone it would route that is not a DNS name.
  void apply(const Zones& zones);
  // Undoes what is applied, if anything. The record file goes too, unless putting the node's
  // own resolv.conf back failed.
  void remove();
  // Undoes what an earlier run left: its record, a "qeldns0" link, a generated resolv.conf.
  void undo_previous_run();

  const std::optional<Installed>& installed() const { return installed_; }
  const NodeDnsPaths& paths() const { return paths_; }
  const rt::SocketAddress& resolver() const { return resolver_; }

 private:
  bool still_in_place(const Zones& zones) const;
  Mechanism choose_mechanism() const;
  std::optional<Installed> apply_resolved(const Zones& zones);
  std::optional<Installed> apply_resolv_conf(const Zones& zones);
  void record(const Installed& installed);
  void erase_record();

  NodeDnsPaths paths_;
  std::filesystem::path record_path_;
  rt::SocketAddress resolver_;
  std::unique_ptr<CommandRunner> runner_;
  Upstreams upstreams_;
  std::optional<Installed> installed_;
};

// The resolver's address for the node: the listener's, except that an unspecified IP (0.0.0.0
// or ::) becomes 127.86.0.53 with the same port.
rt::SocketAddress resolver_address(const rt::SocketAddress& listener);
// The address given to "qeldns0": the resolver's when it is a loopback IPv4 address other than
// 127.0.0.1, else 127.86.0.53.
boost::asio::ip::address_v4 link_address(const rt::SocketAddress& resolver);
// "~" and the zone without its first label (the whole zone when it has no dot).
std::string routing_domain(std::string_view internal_zone);
// Takes a link away: `resolvectl revert`, then `ip link del`, each failure logged at debug.
void revert_resolved_link(CommandRunner& runner, std::string_view link);
// The directories whose changes may undo the configuration, sorted, without repeats: the
// resolv.conf's, its link target's when it is a link, and systemd-resolved's.
std::vector<std::filesystem::path> drift_watch_paths(const OsDns& os_dns);

}  // namespace qel::agent::os_dns
