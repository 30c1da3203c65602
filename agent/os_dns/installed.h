// The record of what the OS DNS integration changed on the node, "os-dns.json" in the data
// directory: written when a configuration is applied, read by the next run to undo what a run
// that ended without undoing it left behind.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/resolver/resolver_store.h"
#include "rt/result.h"

namespace qel::agent::os_dns {

// The only link the agent makes; a record naming another is not the agent's.
inline constexpr std::string_view kLinkName = "qeldns0";

// What stood at the resolver configuration path before the agent replaced it.
struct Original {
  struct Symlink {
    std::filesystem::path target;  // as read from the link
    friend bool operator==(const Symlink&, const Symlink&) = default;
  };
  struct File {
    std::string contents;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };

  std::variant<Symlink, File, Missing> value;
  friend bool operator==(const Original&, const Original&) = default;
};

struct Installed {
  // A link that systemd-resolved routes the zones through.
  struct Resolved {
    std::string link;
    Zones zones;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  // A generated resolv.conf in place of `original`.
  struct ResolvConf {
    std::string zone;
    Original original;
    std::vector<boost::asio::ip::address> upstreams;
    friend bool operator==(const ResolvConf&, const ResolvConf&) = default;
  };

  std::variant<Resolved, ResolvConf> value;
  friend bool operator==(const Installed&, const Installed&) = default;

  // The internal zone the record was made for.
  const std::string& internal_zone() const;

  // Compact JSON, keys in a fixed order: "mechanism" ("resolved" or "resolv-conf") first,
  // then "link" and "zones", or "zone", "original" ({"kind": "symlink" | "file" | "missing"}
  // then "target" or "contents") and "upstreams". Fails only on a symbolic-link target that
  // is not UTF-8.
  Result<std::string> to_json() const;
  // Keys in any order (the tags "mechanism" and "kind" too), unknown keys ignored, every field
  // required; a resolved record must name the agent's own link. Errors name the first problem
  // and end with " at line L column C".
  static Result<Installed> from_json(std::string_view bytes);
};

}  // namespace qel::agent::os_dns
