/*
 * Makes the node's loopback hold a wanted list of pool addresses, and routes IPv6 replies through
 * their segment gateways, by running `ip`. realize turns the pushed list into Installed entries,
 * matching NIC MACs to interfaces and handing out band tables; apply then moves the node from
 * held_ to those entries and keeps the record file in step. last_realized_ lets realize skip a
 * list that is already fully in place. undo_previous_run overwrites held_ with the earlier record,
 * so it belongs before the first realize. Nothing here takes a lock, so calls on one object must
 * not overlap.
 */
#include "agent/pool_loopback/pool_loopback.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "log/log.h"
#include "rt/json/parse.h"
#include "rt/socket_address.h"

namespace qel::agent::pool_loopback {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::address;
using boost::asio::ip::address_v6;

constexpr std::string_view kTarget = "qel_agent::pool_loopback";

// A full-length prefix makes only this one address local; a shorter one on `lo` would claim its
// neighbours too. Adding and deleting both use this text, so the two always name the same prefix.
std::string with_prefix(const address& a) {
  return a.to_string() + (a.is_v4() ? "/32" : "/128");
}

// Compares every field, so an entry whose table, interface or gateway MAC changed counts as a
// different one: apply releases the old form and adds the new.
bool contains(const std::vector<Installed>& list, const Installed& e) {
  return std::ranges::find(list, e) != list.end();
}

// The decimal text of a band table: "3200" to "3207", nothing else.
bool is_band_table_text(std::string_view text) {
  // Comparing text rather than parsing it keeps names such as "main" and forms such as "03200"
  // out, so apply never flushes a table on their account.
  for (std::uint32_t t = kFirstBandTable; t < kFirstBandTable + kBandSize; ++t)
    if (text == std::to_string(t)) return true;
  return false;
}

// Whether an exact reply rule for the entry is among the band's rules.
bool has_reply_rule(const std::vector<BandRule>& band, const Installed& e) {
  return std::ranges::any_of(band, [&](const BandRule& r) {
    return e.table && r.priority == *e.table && r.table == std::to_string(*e.table) && r.src &&
           *r.src == e.address;
  });
}

// Takes any number of hexadecimal digits after an optional '+', as long as the value fits a byte:
// "5" and "005" both give 5, while "+" alone and an empty part give none.
std::optional<std::uint8_t> mac_byte(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Checked after each digit, so a long text cannot overflow `value`: "1ff" reaches 511 and is
    // refused.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The band read from `ip -6 -j rule show`; empty when it cannot be read.
std::vector<BandRule> read_band(CommandRunner& runner) {
  // A failed read looks the same to apply as an empty band: no stray rule is dropped, and the work
  // on the wanted entries goes on.
  auto out = runner.run("ip", {"-6", "-j", "rule", "show"});
  if (!out.success) {
    QEL_WARN(kTarget, "could not read the node's routing rules", {"output", out.output});
    return {};
  }
  auto rules = parse_rules(out.stdout_text);
  if (!rules) {
    QEL_WARN(kTarget, "could not read the node's routing rules",
             {"error", rules.error().message()});
    return {};
  }
  std::vector<BandRule> band;
  for (const auto& raw : *rules)
    if (auto rule = band_rule(raw)) band.push_back(std::move(*rule));
  return band;
}

}  // namespace

constexpr auto json_record(json::Tag<RawLink>) {
  return json::record<RawLink>("RawLink", json::field("ifname", &RawLink::ifname, {.required = true}),
                               json::field("address", &RawLink::address));
}

// Every field is optional, so a rule that lacks one still parses and band_rule decides about it,
// instead of the whole listing failing.
constexpr auto json_record(json::Tag<RawRule>) {
  return json::record<RawRule>("RawRule", json::field("priority", &RawRule::priority),
                               json::field("src", &RawRule::src),
                               json::field("srclen", &RawRule::srclen),
                               json::field("table", &RawRule::table));
}

Result<std::vector<RawLink>> parse_links(std::string_view json) {
  return json::parse<std::vector<RawLink>>(json);
}

Result<std::vector<RawRule>> parse_rules(std::string_view json) {
  return json::parse<std::vector<RawRule>>(json);
}

// Splits the text at colons into exactly six bytes, then builds the address from them. For
// 52:54:00:12:34:56 the first byte becomes 0x50 and ff:fe goes into the middle, which gives
// fe80::5054:ff:fe12:3456.
std::optional<address_v6> gateway_link_local(std::string_view mac) {
  std::array<std::uint8_t, 6> b{};
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = mac.find(':', start);
    const std::string_view part =
        mac.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Tested before the part is stored, so a seventh part cannot write past the array. A trailing
    // colon also ends here, since it yields an empty seventh part.
    if (n == b.size()) return std::nullopt;
    auto byte = mac_byte(part);
    if (!byte) return std::nullopt;
    b[n++] = *byte;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (n != b.size()) return std::nullopt;
  address_v6::bytes_type v6{};
  v6[0] = 0xfe;
  v6[1] = 0x80;
  // Modified EUI-64 inverts the universal/local bit of the first byte.
  v6[8] = b[0] ^ 0x02;
  v6[9] = b[1];
  v6[10] = b[2];
  v6[11] = 0xff;
  v6[12] = 0xfe;
  v6[13] = b[3];
  v6[14] = b[4];
  v6[15] = b[5];
  return address_v6(v6);
}

std::optional<BandRule> band_rule(const RawRule& rule) {
  if (!rule.priority || !in_band(*rule.priority) || !rule.table) return std::nullopt;
  BandRule out{.table = *rule.table, .priority = *rule.priority, .src = std::nullopt};
  // A source wider than one address leaves src empty. Such a rule can match no wanted entry in
  // apply, which compares single addresses.
  if (rule.src && (!rule.srclen || *rule.srclen == 128)) out.src = rt::parse_ip_address(*rule.src);
  return out;
}

bool run_ip(CommandRunner& runner, bool v6, std::vector<std::string> args) {
  if (v6) args.insert(args.begin(), "-6");
  auto out = runner.run("ip", args);
  if (out.success) return true;
  QEL_DEBUG(kTarget, "ip", {"args", args_text(args)}, {"output", out.output});
  return false;
}

void release_pool_address(CommandRunner& runner, const Installed& e,
                          const std::vector<Installed>& others) {
  // The results of these commands are ignored on purpose of cleanup: an entry that was only partly
  // set up may lack its rule, table or neighbour, and the remaining steps must still run.
  if (e.table) {
    const std::string t = std::to_string(*e.table);
    run_ip(runner, true, {"rule", "del", "pref", t});
    run_ip(runner, true, {"route", "flush", "table", t});
  }
  run_ip(runner, e.address.is_v6(), {"addr", "del", with_prefix(e.address), "dev", "lo"});
  if (e.gateway_mac) {
    if (auto gateway = gateway_link_local(*e.gateway_mac)) {
      // `others` must not contain the entry itself, or its own neighbour would count as shared and
      // stay behind.
      const bool shared = std::ranges::any_of(others, [&](const Installed& o) {
        return o.dev == e.dev && o.gateway_mac == e.gateway_mac;
      });
      if (!shared) run_ip(runner, true, {"neigh", "del", gateway->to_string(), "dev", e.dev});
    }
  }
  QEL_INFO(kTarget, "pool address released", {"pool", e.pool}, {"address", e.address.to_string()});
}

PoolLoopback::PoolLoopback(fs::path record_path, std::unique_ptr<CommandRunner> runner)
    : record_path_(std::move(record_path)), runner_(std::move(runner)) {}

void PoolLoopback::realize(const std::vector<PoolAddress>& addresses) {
  if (last_realized_ == addresses) return;
  // Forgotten before any work starts, so that after an early return or a failure the same list is
  // tried again instead of being skipped above.
  last_realized_.reset();
  bool complete = true;
  std::vector<Installed> desired;
  if (!addresses.empty()) {
    std::span<const PoolAddress> served(addresses);
    if (served.size() > kBandSize) {
      QEL_ERROR(kTarget,
                "more pool addresses pushed than a node's reserved band holds; serving the first "
                "of them",
                {"pushed", served.size()}, {"held", std::size_t{kBandSize}});
      complete = false;
      // The cut counts IPv4 addresses too, although they use no table. With the list sorted as
      // to_pool_addresses leaves it, 3 IPv4 and 7 IPv6 addresses give the 3 and the first 5. It
      // also keeps the table numbers handed out below within the band.
      served = served.first(kBandSize);
    }
    auto listed = runner_->run("ip", {"-j", "link", "show"});
    std::optional<std::vector<RawLink>> links;
    if (!listed.success) {
      QEL_ERROR(kTarget, "could not list the node's interfaces", {"output", listed.output});
    } else if (auto parsed = parse_links(listed.stdout_text); !parsed) {
      QEL_ERROR(kTarget, "could not read the node's interfaces",
                {"error", parsed.error().message()});
    } else {
      links = std::move(*parsed);
    }
    if (!links) {
      // Asking for what is already held gives apply nothing to release or add, so the node stays
      // as it is when its interfaces cannot be read.
      apply(std::vector<Installed>(held_));
      return;
    }
    std::map<std::string, std::string> by_mac;
    for (const auto& link : *links) {
      if (!link.address) continue;
      std::string mac = *link.address;
      // The pushed MACs were lower-cased by to_pool_addresses, so the keys must be as well for the
      // lookup to match.
      std::ranges::transform(mac, mac.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
      // emplace keeps the first interface listed with a MAC; later ones that share it are ignored.
      by_mac.emplace(std::move(mac), link.ifname);
    }
    std::uint32_t k = 0;
    for (const auto& a : served) {
      const std::string text = a.address.to_string();
      if (is_special_purpose(a.address)) {
        QEL_WARN(kTarget, "special-purpose pool address; skipping it", {"pool", a.pool},
                 {"address", text});
        complete = false;
        continue;
      }
      auto dev = by_mac.find(a.nic_mac);
      if (dev == by_mac.end()) {
        QEL_WARN(kTarget,
                 "no interface carries the node's overlay NIC MAC; skipping this pool address",
                 {"pool", a.pool}, {"address", text}, {"nic_mac", a.nic_mac});
        complete = false;
        continue;
      }
      Installed e{.pool = a.pool, .address = a.address, .dev = dev->second, .table = std::nullopt,
                  .gateway_mac = std::nullopt};
      // An IPv4 address, or an IPv6 one without a gateway MAC, goes onto the loopback only and
      // uses up no table.
      if (a.address.is_v6() && !a.gateway_mac.empty()) {
        // Refused here because apply holds an entry whose gateway it cannot derive without any
        // reply route.
        if (!gateway_link_local(a.gateway_mac)) {
          QEL_WARN(kTarget, "unreadable segment gateway MAC; skipping this pool address",
                   {"pool", a.pool}, {"address", text}, {"gateway_mac", a.gateway_mac});
          complete = false;
          continue;
        }
        // Numbers follow the order of the routed entries, so they shift when an earlier one goes:
        // with A, B and C on 3200 to 3202, dropping A moves B to 3200 and C to 3201, and apply
        // releases and adds both again.
        e.table = kFirstBandTable + k++;
        e.gateway_mac = a.gateway_mac;
      }
      desired.push_back(std::move(e));
    }
  }
  const bool applied = apply(desired);
  // A list with a skipped address or a failed command is not remembered, so receiving it again
  // repeats the attempt.
  if (complete && applied) last_realized_ = addresses;
}

bool PoolLoopback::apply(const std::vector<Installed>& desired) {
  std::vector<Installed> released;
  for (const auto& e : held_)
    if (!contains(desired, e)) released.push_back(e);
  std::vector<Installed> added;
  for (const auto& e : desired)
    if (!contains(held_, e)) added.push_back(e);
  if (released.empty() && added.empty()) return true;

  // Until the commands are done the record names old and new entries alike. Going from A to B it
  // lists both, so a run that dies in between leaves nothing out for undo_previous_run.
  std::vector<Installed> recorded = held_;
  recorded.insert(recorded.end(), added.begin(), added.end());
  write_pool_record(record_path_, recorded);

  auto has_table = [](const Installed& e) { return e.table.has_value(); };
  std::vector<BandRule> band;
  if (std::ranges::any_of(released, has_table) || std::ranges::any_of(desired, has_table))
    band = read_band(*runner_);

  std::vector<Installed> kept;
  for (const auto& e : held_)
    if (!contains(released, e)) kept.push_back(e);
  // All releases come before the additions, because a new entry may take over a table number that
  // a release is about to flush. Passing `desired` spares a neighbour that a wanted entry still
  // uses.
  for (const auto& e : released) release_pool_address(*runner_, e, desired);

  for (const auto& rule : band) {
    // Preference, table and source must all agree. An entry without a table never equals the
    // preference, so the dereference after it is reached only when a table is set.
    const bool accounted = std::ranges::any_of(desired, [&](const Installed& e) {
      return e.table == rule.priority && std::to_string(*e.table) == rule.table && rule.src &&
             *rule.src == e.address;
    });
    if (accounted) continue;
    // release_pool_address has already issued the delete for this preference.
    const bool released_here = std::ranges::any_of(
        released, [&](const Installed& e) { return e.table == rule.priority; });
    if (released_here) continue;
    QEL_WARN(kTarget, "dropping a pool-address rule no snapshot accounts for",
             {"pref", rule.priority}, {"table", rule.table});
    run_ip(*runner_, true, {"rule", "del", "pref", std::to_string(rule.priority)});
    // A rule with preference 3202 that looks up "main" loses only the rule; main's routes stay.
    if (is_band_table_text(rule.table)) run_ip(*runner_, true, {"route", "flush", "table", rule.table});
  }

  bool ok = true;
  for (const auto& e : added) {
    const std::string text = e.address.to_string();
    if (!run_ip(*runner_, e.address.is_v6(),
                {"addr", "replace", with_prefix(e.address), "dev", "lo"})) {
      QEL_ERROR(kTarget, "could not hold the pool address on the loopback", {"pool", e.pool},
                {"address", text});
      // Takes `kept`, not `desired`: only entries already in place rely on the neighbour, and one
      // still to be added sets it again itself.
      release_pool_address(*runner_, e, kept);
      ok = false;
      continue;
    }
    std::optional<address_v6> gateway;
    if (e.gateway_mac && e.table) gateway = gateway_link_local(*e.gateway_mac);
    if (!gateway) {
      QEL_INFO(kTarget, "holding pool address", {"pool", e.pool}, {"address", text});
      kept.push_back(e);
      continue;
    }
    const std::string g = gateway->to_string();
    const std::string t = std::to_string(*e.table);
    // The neighbour comes first, since the route goes through that gateway, and a failure there
    // skips the route. A rule is added only after both, when its table already has a default
    // route.
    bool routed = run_ip(*runner_, true,
                         {"neigh", "replace", g, "lladdr", *e.gateway_mac, "dev", e.dev, "nud",
                          "permanent"}) &&
                  run_ip(*runner_, true,
                         {"route", "replace", "default", "via", g, "dev", e.dev, "onlink", "table",
                          t});
    if (routed && !has_reply_rule(band, e))
      routed = run_ip(*runner_, true, {"rule", "add", "pref", t, "from", text, "lookup", t});
    if (!routed) {
      QEL_ERROR(kTarget,
                "could not route replies from the pool address through the segment gateway",
                {"pool", e.pool}, {"address", text}, {"dev", e.dev}, {"gateway", g});
      release_pool_address(*runner_, e, kept);
      ok = false;
      continue;
    }
    QEL_INFO(kTarget, "holding pool address, replies routed through the segment gateway",
             {"pool", e.pool}, {"address", text}, {"dev", e.dev}, {"table", *e.table});
    kept.push_back(e);
  }
  // Survivors come first in `kept` and additions after them, so the address order of held_ has to
  // be restored.
  std::ranges::stable_sort(kept, {}, &Installed::address);
  held_ = std::move(kept);
  // The record shrinks to what is really held, which drops released and failed entries; with
  // nothing held there is no file for the next run to undo.
  if (held_.empty()) {
    erase_pool_record(record_path_);
  } else {
    write_pool_record(record_path_, held_);
  }
  return ok;
}

void PoolLoopback::release_all() {
  apply({});
  // Without this, realize would take the same list for already in place, although nothing is held
  // any more.
  last_realized_.reset();
}

void PoolLoopback::undo_previous_run() {
  auto read = read_pool_record(record_path_);
  if (std::holds_alternative<NoRecord>(read)) return;
  if (const auto* bad = std::get_if<Unreadable>(&read)) {
    QEL_WARN(kTarget, "unreadable pool address record; ignoring it", {"error", bad->error});
    std::error_code ec;
    // Removed so that the next run does not meet it again; a failure to remove it is ignored.
    fs::remove(record_path_, ec);
    return;
  }
  auto& entries = std::get<std::vector<Installed>>(read);
  // Only the entry is skipped: the others still hold what this agent put on the node.
  std::erase_if(entries, [](const Installed& e) {
    auto fault = release_fault(e);
    if (!fault) return false;
    QEL_WARN(kTarget, "pool address record entry the agent would not hold; skipping it",
             {"pool", e.pool}, {"address", e.address.to_string()}, {"error", *fault});
    return true;
  });
  if (entries.empty()) {
    erase_pool_record(record_path_);
    return;
  }
  QEL_INFO(kTarget, "undoing pool addresses left by a previous run",
           {"addresses", entries.size()});
  // Treating the old entries as held lets apply({}) do the whole release: it rewrites the record
  // with the accepted entries, runs the commands and then erases the file.
  held_ = std::move(entries);
  apply({});
  last_realized_.reset();
}

}  // namespace qel::agent::pool_loopback
