/*
 * Routes the agent's zones to its resolver, either through a dummy link known to systemd-resolved
 * or through a generated resolv.conf, and undoes it again. apply leaves a configuration that is
 * still in place alone; otherwise it removes the old one, picks the mechanism anew, applies it and
 * records it on disk. installed_ is what this run has in place, and the record file lets a later
 * run undo it. undo_previous_run loads that record into installed_, so it belongs before the first
 * apply.
 */
#include "agent/os_dns/os_dns.h"

#include <algorithm>
#include <system_error>

#include "agent/os_dns/resolv_conf_file.h"
#include "agent/os_dns/resolv_conf_text.h"
#include "dns/name.h"
#include "log/log.h"
#include "rt/fs.h"
#include "rt/os_error.h"

namespace qel::agent::os_dns {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "qel_agent::os_dns";
constexpr std::string_view kDnsPort53Error =
    "resolv.conf cannot address a resolver off port 53; internal names will not resolve";
const asio::ip::address_v4 kDefaultResolverIp = asio::ip::make_address_v4("127.86.0.53");

std::string_view mechanism_name(Mechanism m) {
  return m == Mechanism::Resolved ? "Resolved" : "ResolvConf";
}

// Path::starts_with: whole components, not text.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  // Compares part by part, so /run/resolve/stub starts with /run/resolve but /run/resolver does
  // not.
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// Whether the zones the mechanism hands to commands and files are DNS names: both with
// systemd-resolved, the internal one in a generated resolv.conf. Any other text could carry a
// line break or an option into them.
bool routable(const Zones& zones, Mechanism mechanism) {
  std::vector<const std::string*> used = {&zones.internal};
  if (mechanism == Mechanism::Resolved && zones.public_zone) used.push_back(&*zones.public_zone);
  for (const auto* zone : used) {
    if (auto ok = dns::check_host_zone(*zone); !ok) {
      QEL_ERROR(kTarget, "a zone that is not a DNS name cannot be routed to the agent resolver",
                {"error", ok.error()});
      return false;
    }
  }
  return true;
}

}  // namespace

rt::SocketAddress resolver_address(const rt::SocketAddress& listener) {
  if (listener.address.is_unspecified()) return {kDefaultResolverIp, listener.port};
  return listener;
}

asio::ip::address_v4 link_address(const rt::SocketAddress& resolver) {
  if (resolver.address.is_v4()) {
    const auto v4 = resolver.address.to_v4();
    if (v4.to_bytes()[0] == 127 && v4 != asio::ip::address_v4::loopback()) return v4;
  }
  return kDefaultResolverIp;
}

// Drops the first label, so that names beside the internal zone are routed too: "a.b.internal"
// gives "~b.internal". A zone with a single label is kept whole: "internal" gives "~internal". The
// "~" tells systemd-resolved to use the domain for routing only, not as a search suffix.
std::string routing_domain(std::string_view internal_zone) {
  const std::size_t dot = internal_zone.find('.');
  if (dot == std::string_view::npos) return "~" + std::string(internal_zone);
  return "~" + std::string(internal_zone.substr(dot + 1));
}

// The order counts: resolvectl can revert only a link that still exists. A failed command is just
// logged at debug level and the next one still runs, so this also works on a link that was only
// half set up.
void revert_resolved_link(CommandRunner& runner, std::string_view link) {
  const std::pair<const char*, std::vector<std::string>> commands[] = {
      {"resolvectl", {"revert", std::string(link)}},
      {"ip", {"link", "del", std::string(link)}},
  };
  for (const auto& [program, args] : commands) {
    auto out = runner.run(program, args);
    if (!out.success)
      QEL_DEBUG(kTarget, "revert", {"program", program}, {"args", args_text(args)},
                {"output", out.output});
  }
}

// Names directories, not files, because a watch on a file would stay with the old inode when
// another file is renamed over it. A symlinked resolv.conf adds the directory of its target, where
// the contents really change.
std::vector<fs::path> drift_watch_paths(const OsDns& os_dns) {
  const auto& paths = os_dns.paths();
  std::vector<fs::path> dirs;
  const fs::path parent = paths.resolv_conf.parent_path();
  if (!parent.empty()) dirs.push_back(parent);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(paths.resolv_conf, ec))) {
    fs::path target = fs::read_symlink(paths.resolv_conf, ec);
    if (!ec) {
      // A relative link target counts from the directory of the link, not from the working
      // directory.
      if (target.is_relative()) target = (parent.empty() ? fs::path("/") : parent) / target;
      if (target.has_relative_path()) dirs.push_back(target.parent_path());
    }
  }
  dirs.push_back(paths.resolved_dir);
  // unique drops only neighbouring duplicates, hence the sort. Paths are compared as written, so
  // two spellings of one directory both stay.
  std::ranges::sort(dirs);
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

OsDns::OsDns(NodeDnsPaths paths, fs::path record_path, rt::SocketAddress resolver,
             std::unique_ptr<CommandRunner> runner, Upstreams upstreams)
    : paths_(std::move(paths)),
      record_path_(std::move(record_path)),
      resolver_(std::move(resolver)),
      runner_(std::move(runner)),
      upstreams_(std::move(upstreams)) {}

// Needs installed_ to hold a value. For systemd-resolved it looks for the internal zone among the
// search domains of the file that service writes, as apply_resolved sets that zone without "~". If
// neither file can be read, the existence of the directory decides.
bool OsDns::still_in_place(const Zones& zones) const {
  if (const auto* r = std::get_if<Installed::Resolved>(&installed_->value)) {
    if (r->zones != zones) return false;
    auto text = read_text_file(paths_.resolved_dir / "stub-resolv.conf");
    if (!text) text = read_text_file(paths_.resolved_dir / "resolv.conf");
    if (!text) {
      std::error_code ec;
      return fs::exists(paths_.resolved_dir, ec);
    }
    const auto domains = search_domains(*text);
    return std::ranges::find(domains, zones.internal) != domains.end();
  }
  const auto& conf = std::get<Installed::ResolvConf>(installed_->value);
  // The public zone is not compared: a generated resolv.conf carries only the internal one, so a
  // change of the public zone needs no rewrite.
  if (conf.zone != zones.internal) return false;
  auto text = read_text_file(paths_.resolv_conf);
  return text && is_generated_resolv_conf(*text);
}

Mechanism OsDns::choose_mechanism() const {
  std::error_code ec;
  if (fs::exists(paths_.resolved_dir, ec)) return Mechanism::Resolved;
  // Fails with `ec` set when resolv.conf is missing or is no link, which leads to the ResolvConf
  // mechanism.
  const fs::path target = fs::read_symlink(paths_.resolv_conf, ec);
  if (!ec && (starts_with_components(target, paths_.resolved_dir) ||
              target.native().find("systemd/resolve/stub-resolv.conf") != std::string::npos))
    return Mechanism::Resolved;
  return Mechanism::ResolvConf;
}

void OsDns::apply(const Zones& zones) {
  if (installed_ && still_in_place(zones)) return;
  if (installed_ && installed_->internal_zone() != zones.internal) {
    QEL_INFO(kTarget, "internal DNS zone changed", {"from", installed_->internal_zone()},
             {"to", zones.internal});
  }
  // Has to come before choose_mechanism, which looks at the link at resolv.conf: while the
  // generated file stands there, the node's own link is hidden. If a later step fails, the node is
  // left without the old configuration and installed_ stays empty.
  remove();
  const Mechanism mechanism = choose_mechanism();
  if (!routable(zones, mechanism)) return;
  auto applied = mechanism == Mechanism::Resolved ? apply_resolved(zones) : apply_resolv_conf(zones);
  if (!applied) return;
  // Recorded only after it is applied. A run that ends in between leaves a link or a generated
  // file without a record, which undo_previous_run looks for separately.
  record(*applied);
  installed_ = std::move(applied);
  const std::string server = resolver_.to_string();
  if (zones.public_zone) {
    QEL_INFO(kTarget, "DNS zones routed to the agent resolver", {"zone", zones.internal},
             {"public_zone", *zones.public_zone}, {"server", server},
             {"mechanism", mechanism_name(mechanism)});
  } else {
    QEL_INFO(kTarget, "DNS zones routed to the agent resolver", {"zone", zones.internal},
             {"server", server}, {"mechanism", mechanism_name(mechanism)});
  }
}

std::optional<Installed> OsDns::apply_resolved(const Zones& zones) {
  const std::string link(kLinkName);
  const std::vector<std::string> ip_commands[] = {
      {"link", "add", link, "type", "dummy"},
      {"link", "set", link, "up"},
      {"addr", "add", link_address(resolver_).to_string() + "/32", "dev", link, "scope", "global"},
  };
  // Failures here do not stop the setup, since the link or its address may exist already. If the
  // link is really unusable, the resolvectl commands below fail and decide.
  for (const auto& args : ip_commands) {
    auto out = runner_->run("ip", args);
    if (!out.success)
      QEL_DEBUG(kTarget, "ip", {"args", args_text(args)}, {"output", out.output});
  }
  // For the zones "a.b.internal" and "pub.test" the arguments are: domain qeldns0 a.b.internal
  // ~b.internal ~pub.test. The first, without "~", also serves as a search suffix and is what
  // still_in_place looks for.
  std::vector<std::string> domains{"domain", link, zones.internal, routing_domain(zones.internal)};
  if (zones.public_zone) domains.push_back("~" + *zones.public_zone);
  const std::vector<std::string> resolvectl_commands[] = {
      {"default-route", link, "false"},
      {"dns", link, resolver_.to_string()},
      domains,
  };
  for (const auto& args : resolvectl_commands) {
    auto out = runner_->run("resolvectl", args);
    if (!out.success) {
      QEL_ERROR(kTarget, "could not route the resolver's zones to the agent resolver",
                {"args", args_text(args)}, {"output", out.output});
      // One failed command undoes the whole link, so no half-routed setup stays behind without a
      // record.
      revert_resolved_link(*runner_, link);
      return std::nullopt;
    }
  }
  return Installed{Installed::Resolved{link, zones}};
}

std::optional<Installed> OsDns::apply_resolv_conf(const Zones& zones) {
  const std::string path = paths_.resolv_conf.string();
  // A nameserver line in resolv.conf holds an address and no port, so clients ask port 53.
  if (resolver_.port != 53) {
    QEL_ERROR(kTarget, kDnsPort53Error, {"server", resolver_.to_string()});
    return std::nullopt;
  }
  Original original{Original::Missing{}};
  std::string node_text;
  std::error_code ec;
  const auto status = fs::symlink_status(paths_.resolv_conf, ec);
  // A missing file is no failure: `original` then stays Missing, and undoing the configuration has
  // no earlier file to bring back.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    QEL_ERROR(kTarget, "stat resolv.conf", {"error", rt::os_error_text(ec)}, {"path", path});
    return std::nullopt;
  }
  if (!ec && fs::is_symlink(status)) {
    auto target = fs::read_symlink(paths_.resolv_conf, ec);
    if (ec) {
      QEL_ERROR(kTarget, "read link", {"error", rt::os_error_text(ec)}, {"path", path});
      return std::nullopt;
    }
    original.value = Original::Symlink{std::move(target)};
    // The text is read through the link. A dangling or unreadable target counts as empty, which
    // leads to the warning about missing resolvers but does not stop the setup.
    node_text = read_text_file(paths_.resolv_conf).value_or("");
  } else if (!ec && fs::exists(status)) {
    auto text = read_text_file(paths_.resolv_conf);
    if (!text) {
      QEL_ERROR(kTarget, "read resolv.conf", {"error", text.error()}, {"path", path});
      return std::nullopt;
    }
    node_text = std::move(*text);
    original.value = Original::File{node_text};
  }

  const auto& resolver_ip = resolver_.address;
  // Taking the agent's own text as the original would make a later undo restore the generated
  // file, so the node's text is recovered from it first and stored as a plain file.
  if (is_generated_resolv_conf(node_text)) {
    QEL_WARN(kTarget,
             "resolv.conf was written by an earlier agent run with no record of what it replaced",
             {"path", path});
    node_text = recover_original_resolv_conf(node_text, resolver_ip);
    original.value = Original::File{node_text};
  }
  auto upstreams = nameservers_except(node_text, resolver_ip);
  if (upstreams.empty()) {
    QEL_WARN(kTarget,
             "the node lists no resolvers of its own; names outside the resolver's zones will fail",
             {"path", path});
  }
  if (!write_resolv_conf(paths_.resolv_conf,
                         generate_resolv_conf(node_text, zones.internal, upstreams, resolver_ip)))
    return std::nullopt;
  // Set only after the file is written, so a failed write leaves the upstreams untouched. The list
  // is filled before `upstreams` is moved into the result.
  UpstreamList list;
  for (const auto& u : upstreams) list.emplace_back(u, 53);
  upstreams_.set(std::move(list));
  return Installed{Installed::ResolvConf{zones.internal, std::move(original), std::move(upstreams)}};
}

// A failure is only logged and the configuration stays applied; it can still be undone in this run
// through installed_.
void OsDns::record(const Installed& installed) {
  auto bytes = installed.to_json();
  if (!bytes) {
    QEL_WARN(kTarget, "could not encode the OS DNS record", {"error", bytes.error()});
    return;
  }
  // Whole or not at all: a torn record would lose the node's own resolv.conf.
  if (auto written = rt::write_file_atomic(record_path_, *bytes, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    QEL_WARN(kTarget, "could not record the OS DNS configuration",
             {"error", rt::os_error_text(written.error())});
  }
}

void OsDns::erase_record() {
  std::error_code ec;
  fs::remove(record_path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    QEL_WARN(kTarget, "could not erase the OS DNS record", {"error", rt::os_error_text(ec)});
}

void OsDns::remove() {
  // Emptied first, so a second call does nothing. This holds even when the restore below fails:
  // the retry then depends on the record file, not on installed_.
  auto taken = std::exchange(installed_, std::nullopt);
  if (!taken) return;
  upstreams_.set({});
  if (const auto* r = std::get_if<Installed::Resolved>(&taken->value)) {
    revert_resolved_link(*runner_, r->link);
    QEL_INFO(kTarget, "internal DNS zone removed", {"zone", r->zones.internal}, {"link", r->link});
  } else {
    const auto& conf = std::get<Installed::ResolvConf>(taken->value);
    auto text = read_text_file(paths_.resolv_conf);
    // Only a file that still reads as generated is replaced. Anything else was put there by
    // another program and is kept, and the record is erased because its original no longer
    // applies.
    if (text && is_generated_resolv_conf(*text)) {
      // The record stays when the node's own file could not be put back: the next run
      // tries again.
      if (!restore_original_resolv_conf(paths_.resolv_conf, conf.original)) return;
      QEL_INFO(kTarget, "internal DNS zone removed", {"zone", conf.zone});
    } else {
      QEL_WARN(kTarget, "resolv.conf was replaced by something else; leaving it alone",
               {"zone", conf.zone}, {"path", paths_.resolv_conf.string()});
    }
  }
  erase_record();
}

void OsDns::undo_previous_run() {
  if (auto bytes = rt::read_file(record_path_)) {
    auto decoded = Installed::from_json(*bytes);
    if (!decoded) {
      // A record that cannot be decoded is deleted, and the checks below then work without it.
      QEL_WARN(kTarget, "unreadable OS DNS record; ignoring it", {"error", decoded.error()});
      std::error_code ec;
      fs::remove(record_path_, ec);
    } else {
      QEL_INFO(kTarget, "undoing OS DNS left by a previous run",
               {"zone", decoded->internal_zone()});
      // Handing the record to remove() gives it the same undo as a configuration of this run,
      // including the erasing of the record.
      installed_ = std::move(*decoded);
      remove();
    }
  }
  std::error_code ec;
  // Catches a link that no record led to, and spares nodes without one the two commands.
  if (fs::exists(paths_.sys_class_net / kLinkName, ec)) revert_resolved_link(*runner_, kLinkName);
  auto text = read_text_file(paths_.resolv_conf);
  if (text && is_generated_resolv_conf(*text)) {
    const std::string again = read_text_file(paths_.resolv_conf).value_or("");
    QEL_WARN(kTarget, "resolv.conf written by an earlier run with no record of what it replaced",
             {"path", paths_.resolv_conf.string()});
    restore_original_resolv_conf(
        paths_.resolv_conf,
        Original{Original::File{recover_original_resolv_conf(again, resolver_.address)}});
  }
}

}  // namespace qel::agent::os_dns
