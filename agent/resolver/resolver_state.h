// The resolver state the server pushes for the node's project, as plain values. The channel
// fills it from the protocol message; the organisation-name lookup from its replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::agent {

struct ResolverEndpoint {
  std::string name;
  std::string protocol;
  std::uint32_t port = 0;
  std::string declared_protocol;
  std::string expose;
  std::optional<std::string> service_name;
  std::string app;
};

struct ResolverMember {
  std::uint64_t slot = 0;
  std::string address;  // IPv4 or IPv6 in text form
  std::vector<std::string> healthy_endpoints;
  bool online = false;

  friend bool operator==(const ResolverMember&, const ResolverMember&) = default;
};

struct ResolverPool {
  std::string pool;
  std::vector<std::string> service_names;
  std::vector<ResolverEndpoint> endpoints;
  std::vector<ResolverMember> members;
  bool serve_primary = false;
};

struct ResolverState {
  std::string project;
  std::uint64_t revision = 0;
  std::vector<ResolverPool> pools;
  std::string suffix;  // the organisation's internal zone
  std::string org_code;
  std::string public_base_domain;
  bool serve_public_zone = false;
};

}  // namespace qel::agent
