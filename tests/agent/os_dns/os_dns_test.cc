// OsDns on a temporary tree standing in for /etc, /run/systemd/resolve, /sys/class/net and the
// data directory, with a recording runner in place of `ip` and `resolvectl`.
#include "agent/os_dns/os_dns.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent/os_dns/resolv_conf_file.h"
#include "agent/os_dns/resolv_conf_text.h"
#include "rt/fs.h"
#include "tests/agent/os_dns/runner_double.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace qel::agent::os_dns {
namespace {

namespace fs = std::filesystem;
using testing::RunnerLog;
using Lines = std::vector<std::string>;

// The text expected in the `zone` field of a log event; it equals the internal zone of the two
// values below.
constexpr const char* kZones = "web.corp";
// Shares its internal zone with `kWebPublic`, so going from one to the other changes the public
// zone alone.
const Zones kWeb{"web.corp", std::nullopt};
const Zones kWebPublic{"web.corp", "acme.example"};

// A file that cannot be read gives a text that no test expects, so a missing file fails the
// comparison and shows why.
std::string read(const fs::path& p) { return rt::read_file(p).value_or("<unreadable>"); }
// Replaces the whole contents. The stream is a temporary, so the text is flushed and the file
// closed before the next statement reads it.
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// The node's directories under a temporary one; systemd-resolved "runs" once `resolved_dir`
// exists.
struct Node {
  // Comes first because the paths below are built from it, and members are initialised in the
  // order they are declared.
  test::TempDir dir;
  NodeDnsPaths paths{dir / "etc" / "resolv.conf", dir / "run" / "systemd" / "resolve",
                     dir / "sys" / "class" / "net"};
  fs::path data = dir / "data";
  // Lies inside `data`, so removing that directory is enough to make writing the record fail.
  fs::path record = data / "os-dns.json";
  // Shared with the runner of each `OsDns` made from this node, so the commands of successive runs
  // gather in one log, which outlives them.
  std::shared_ptr<RunnerLog> runner = std::make_shared<RunnerLog>();
  // Handed to each `OsDns`, which publishes the node's own resolvers through it; the tests read
  // them back with `upstream_texts`.
  Upstreams upstreams;

  // Creates neither resolv.conf nor systemd-resolved's directory. A test adds what it needs, and
  // without that directory or a link into it the resolv.conf mechanism is chosen.
  Node() {
    fs::create_directories(paths.resolv_conf.parent_path());
    fs::create_directories(paths.sys_class_net);
    fs::create_directories(data);
  }
  void run_resolved() { fs::create_directories(paths.resolved_dir); }
  // Each call gives a fresh object over the same files, so a second one stands for the agent's
  // next run, knowing just what is on disk. The resolver text must parse, since the result is
  // dereferenced unchecked.
  OsDns os_dns(std::string resolver = "127.86.0.53:53") {
    return OsDns(paths, record, *rt::parse_socket_address(resolver),
                 std::make_unique<testing::RunnerDouble>(runner), upstreams);
  }
  std::vector<std::string> upstream_texts() const {
    std::vector<std::string> out;
    for (const auto& e : *upstreams.get()) out.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
    return out;
  }
};

// The order matters: the link must exist before it can take an address or resolver settings. The
// domains come last: the internal zone itself, its parent as a routing domain (web.corp gives
// ~corp), then the public zone. Tests also index into this list and take prefixes of it, so a new
// command shifts them.
const Lines kResolvedApply = {
    "ip link add qeldns0 type dummy",
    "ip link set qeldns0 up",
    "ip addr add 127.86.0.53/32 dev qeldns0 scope global",
    "resolvectl default-route qeldns0 false",
    "resolvectl dns qeldns0 127.86.0.53:53",
    "resolvectl domain qeldns0 web.corp ~corp ~acme.example",
};
// The resolver settings go first, while the link they belong to still exists.
const Lines kRevert = {"resolvectl revert qeldns0", "ip link del qeldns0"};

// One object goes through apply, repeat, drift, two zone changes and removal. `take` empties the
// runner's list and the log, so each step sees just its own commands and events.
TEST(OsDns, ResolvedLinkAppliedOnceAndRemoved) {
  Node node;
  node.run_resolved();
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns();
  os_dns.apply(kWebPublic);
  EXPECT_EQ(node.runner->take(), kResolvedApply);
  EXPECT_EQ(read(node.record),
            R"({"mechanism":"resolved","link":"qeldns0","zones":{"internal":"web.corp","public":"acme.example"}})");
  // Owner read and write alone, mode 0600.
  EXPECT_EQ(fs::status(node.record).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(logs.take(), Lines{"info qel_agent::os_dns DNS zones routed to the agent resolver "
                               "zone=web.corp public_zone=acme.example server=127.86.0.53:53 "
                               "mechanism=Resolved"});

  // Still in place: systemd-resolved lists the zone, or offers no file to tell.
  os_dns.apply(kWebPublic);
  write(node.paths.resolved_dir / "resolv.conf", "search web.corp\n");
  os_dns.apply(kWebPublic);
  // The zone is second in the search list here, and that is enough for the link to count as in
  // place.
  write(node.paths.resolved_dir / "stub-resolv.conf", "search corp web.corp\n");
  os_dns.apply(kWebPublic);
  EXPECT_TRUE(node.runner->take().empty());
  EXPECT_TRUE(logs.take().empty());

  // A stub file without the zone: the link is made again.
  write(node.paths.resolved_dir / "stub-resolv.conf", "search corp\n");
  // The resolv.conf next to it still lists web.corp, so this shows that the stub file decides when
  // both are there.
  os_dns.apply(kWebPublic);
  // The old link is taken down before the six commands make it anew, eight in all.
  Lines again = kRevert;
  again.insert(again.end(), kResolvedApply.begin(), kResolvedApply.end());
  EXPECT_EQ(node.runner->take(), again);

  // Only the public zone changes: applied again, without the zone-change event.
  os_dns.apply(kWeb);
  auto calls = node.runner->take();
  // Two commands to revert and six to apply: a change of public zone rebuilds the link instead of
  // editing it.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls.back(), "resolvectl domain qeldns0 web.corp ~corp");
  // Drops the events of the step above, so that the first one read below belongs to the next
  // apply.
  logs.take();

  os_dns.apply(Zones{"api.corp", std::nullopt});
  EXPECT_EQ(node.runner->take().back(), "resolvectl domain qeldns0 api.corp ~corp");
  // The zone change is logged ahead of the events for the new configuration, hence index 0.
  EXPECT_EQ(logs.take()[0], "info qel_agent::os_dns internal DNS zone changed from=web.corp to=api.corp");

  os_dns.remove();
  EXPECT_EQ(node.runner->take(), kRevert);
  EXPECT_FALSE(fs::exists(node.record));
  EXPECT_FALSE(os_dns.installed());
  EXPECT_EQ(logs.take(), Lines{"info qel_agent::os_dns internal DNS zone removed zone=api.corp "
                               "link=qeldns0"});
  // With nothing installed a second removal is a no-op, so callers need not check first.
  os_dns.remove();
  EXPECT_TRUE(node.runner->take().empty());
}

// Failures are treated differently by program: those of `ip` are logged at debug level and passed
// over, while one of `resolvectl` ends the apply and takes the link down again.
TEST(OsDns, AFailedResolvectlRevertsTheLinkAndRecordsNothing) {
  Node node;
  node.run_resolved();
  test::LogRecorder logs("qel_agent=debug");
  // A returned value stands for a command that failed with that output; nullopt lets the command
  // succeed. "File exists" is what `ip` says when an earlier run left the link behind, which must
  // not prevent its reuse.
  node.runner->script([](const std::string& line) -> std::optional<CapturedCommand> {
    if (line.starts_with("ip ")) return CapturedCommand{.output = "RTNETLINK answers: File exists"};
    if (line.starts_with("resolvectl dns")) return CapturedCommand{.output = "Failed to set DNS"};
    return std::nullopt;
  });
  auto os_dns = node.os_dns();
  os_dns.apply(kWebPublic);
  // Three `ip` commands, the default-route setting, then the `dns` command that fails. The sixth,
  // `domain`, is not reached, and the two revert commands follow.
  Lines expected(kResolvedApply.begin(), kResolvedApply.begin() + 5);
  expected.insert(expected.end(), kRevert.begin(), kRevert.end());
  EXPECT_EQ(node.runner->take(), expected);
  EXPECT_FALSE(fs::exists(node.record));
  EXPECT_FALSE(os_dns.installed());
  // Five events for seven commands. The default-route setting and `resolvectl revert` succeed in
  // this script and so log nothing.
  EXPECT_EQ(logs.take(),
            (Lines{"debug qel_agent::os_dns ip args=[\"link\", \"add\", \"qeldns0\", \"type\", "
                   "\"dummy\"] output=RTNETLINK answers: File exists",
                   "debug qel_agent::os_dns ip args=[\"link\", \"set\", \"qeldns0\", \"up\"] "
                   "output=RTNETLINK answers: File exists",
                   "debug qel_agent::os_dns ip args=[\"addr\", \"add\", \"127.86.0.53/32\", "
                   "\"dev\", \"qeldns0\", \"scope\", \"global\"] output=RTNETLINK answers: File "
                   "exists",
                   "error qel_agent::os_dns could not route the resolver's zones to the agent "
                   "resolver args=[\"dns\", \"qeldns0\", \"127.86.0.53:53\"] output=Failed to set "
                   "DNS",
                   "debug qel_agent::os_dns revert program=ip args=[\"link\", \"del\", "
                   "\"qeldns0\"] output=RTNETLINK answers: File exists"}));
}

// Follows an address through two steps: from what the agent listens on to what clients can be told
// to ask, and from that to the address put on the link.
TEST(OsDns, ResolverAddressesForTheLink) {
  const struct {
    const char* listener;
    const char* resolver;
    const char* link;
  } cases[] = {
      {"127.86.0.53:53", "127.86.0.53:53", "127.86.0.53"},
      {"0.0.0.0:5353", "127.86.0.53:5353", "127.86.0.53"},
      {"[::]:53", "127.86.0.53:53", "127.86.0.53"},
      {"127.0.0.1:53", "127.0.0.1:53", "127.86.0.53"},
      {"127.86.0.54:53", "127.86.0.54:53", "127.86.0.54"},
      {"10.1.2.3:53", "10.1.2.3:53", "127.86.0.53"},
      {"[::1]:53", "[::1]:53", "127.86.0.53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    auto resolver = resolver_address(*rt::parse_socket_address(c.listener));
    EXPECT_EQ(resolver.to_string(), c.resolver);
    EXPECT_EQ(link_address(resolver).to_string(), c.link);
  }
  // The first label is dropped and the rest becomes the routing domain. A zone of one label is
  // kept whole, as dropping it would leave no name.
  EXPECT_EQ(routing_domain("web.corp.example"), "~corp.example");
  EXPECT_EQ(routing_domain("web"), "~web");

  Node node;
  node.run_resolved();
  auto os_dns = node.os_dns("127.0.0.1:53");
  os_dns.apply(kWeb);
  auto calls = node.runner->take();
  EXPECT_EQ(calls[2], "ip addr add 127.86.0.53/32 dev qeldns0 scope global");
  EXPECT_EQ(calls[4], "resolvectl dns qeldns0 127.0.0.1:53");
}

// With a plain file and no systemd-resolved directory, the agent writes its own resolv.conf, keeps
// the old text in the record, and puts that text back on removal.
TEST(OsDns, GeneratedResolvConfInPlaceOfTheNodesFile) {
  Node node;
  // The agent's own address is among the nameservers on purpose. It must not become an upstream,
  // or the agent would forward queries to itself.
  const std::string original = "# the node's\nnameserver 10.0.0.2\nnameserver 127.86.0.53\nsearch corp\n";
  write(node.paths.resolv_conf, original);
  // Under this mask a new file would come out as 0600, yet every program on the node must be able
  // to read resolv.conf. The mask belongs to the whole process, so it is set back right after the
  // apply.
  const mode_t saved = ::umask(077);
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns();
  os_dns.apply(kWebPublic);
  ::umask(saved);

  const auto generated = read(node.paths.resolv_conf);
  EXPECT_TRUE(generated.starts_with(std::string(kGeneratedMarker) + " zone web.corp\n"));
  // The agent is the one nameserver left, its zone goes ahead of the node's own search domain, and
  // the node's comment is carried over.
  EXPECT_NE(generated.find("\nnameserver 127.86.0.53\nsearch web.corp corp\n# the node's\n"),
            std::string::npos);
  EXPECT_EQ(fs::status(node.paths.resolv_conf).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(node.upstream_texts(), Lines{"10.0.0.2:53"});
  // The record holds the original text in full, with the agent's address still in it, while the
  // upstreams beside it leave that address out.
  EXPECT_EQ(read(node.record),
            R"({"mechanism":"resolv-conf","zone":"web.corp","original":{"kind":"file","contents":)"
            R"("# the node's\nnameserver 10.0.0.2\nnameserver 127.86.0.53\nsearch corp\n"},)"
            R"("upstreams":["10.0.0.2"]})");
  EXPECT_EQ(fs::status(node.record).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(logs.take(), Lines{"info qel_agent::os_dns DNS zones routed to the agent resolver "
                               "zone=web.corp public_zone=acme.example server=127.86.0.53:53 "
                               "mechanism=ResolvConf"});

  // The public zone plays no part here; nothing runs, nothing is written.
  os_dns.apply(kWeb);
  os_dns.apply(kWeb);
  EXPECT_TRUE(logs.take().empty());
  // `calls` is checked without an earlier `take`, so this covers the first apply too: the
  // mechanism works through files alone.
  EXPECT_TRUE(node.runner->calls().empty());

  os_dns.remove();
  EXPECT_EQ(read(node.paths.resolv_conf), original);
  // Removal also withdraws the upstreams, which were valid just while the node's file was
  // replaced.
  EXPECT_TRUE(node.upstream_texts().empty());
  EXPECT_FALSE(fs::exists(node.record));
  EXPECT_EQ(logs.take(), Lines{"info qel_agent::os_dns internal DNS zone removed zone=web.corp"});
  EXPECT_TRUE(node.runner->calls().empty());
}

// One node and one `OsDns` meet three states of resolv.conf in turn, so each part also shows that
// the removal before it left nothing behind.
TEST(OsDns, TheNodesOwnKindsOfResolvConf) {
  Node node;
  test::LogRecorder logs("qel_agent=debug");
  const auto& path = node.paths.resolv_conf;

  // A link to a file elsewhere comes back as that link.
  fs::create_directories(node.dir / "elsewhere");
  write(node.dir / "elsewhere" / "resolv.conf", "nameserver 10.0.0.9\n");
  fs::create_symlink("../elsewhere/resolv.conf", path);
  auto os_dns = node.os_dns();
  os_dns.apply(kWeb);
  // The link itself is replaced by a plain file. Writing through it would have changed the file
  // elsewhere, which the check of that file's contents rules out.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_NE(read(path).find(std::string(kGeneratedMarker) + " upstream 10.0.0.9\n"), std::string::npos);
  EXPECT_EQ(read(node.dir / "elsewhere" / "resolv.conf"), "nameserver 10.0.0.9\n");
  EXPECT_NE(read(node.record).find(R"("original":{"kind":"symlink","target":"../elsewhere/resolv.conf"})"),
            std::string::npos);
  os_dns.remove();
  // Compares the link's own text, so a relative target has to come back relative and not resolved.
  EXPECT_EQ(fs::read_symlink(path), "../elsewhere/resolv.conf");

  // No file at all: none afterwards, and no upstreams meanwhile.
  fs::remove(path);
  // There is nothing to take upstreams from, so the agent still applies but warns that other names
  // will fail.
  os_dns.apply(kWeb);
  EXPECT_TRUE(logs.find("the node lists no resolvers of its own; names outside the resolver's "
                        "zones will fail"));
  EXPECT_NE(read(node.record).find(R"("original":{"kind":"missing"})"), std::string::npos);
  os_dns.remove();
  // Looks at the entry without following it, so a dangling link left behind would fail here too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  // A file that is not UTF-8 is left alone.
  write(path, "search caf\xe9\n");
  logs.take();
  os_dns.apply(kWeb);
  // The byte \xe9 alone is not valid UTF-8. The read error is the one event, so the apply stops
  // before it changes or records anything.
  EXPECT_EQ(logs.take(), Lines{"error qel_agent::os_dns read resolv.conf error=stream did not "
                               "contain valid UTF-8 path=" + path.string()});
  EXPECT_FALSE(os_dns.installed());
  EXPECT_EQ(read(path), "search caf\xe9\n");
  EXPECT_TRUE(node.runner->calls().empty());
}

// A link into systemd-resolved's directory picks the resolved mechanism even while that
// directory is missing; the commands then fail and nothing is recorded.
TEST(OsDns, ALinkToTheStubChoosesResolved) {
  Node node;
  // The target is the system's own path, not the temporary one in `paths`, so the choice here
  // cannot rest on `paths.resolved_dir` existing.
  fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", node.paths.resolv_conf);
  node.runner->script([](const std::string& line) -> std::optional<CapturedCommand> {
    if (line.starts_with("resolvectl")) return CapturedCommand{.output = "not running"};
    return std::nullopt;
  });
  auto os_dns = node.os_dns();
  os_dns.apply(kWeb);
  auto calls = node.runner->take();
  // Three `ip` commands, the first `resolvectl` command, which fails, and two to revert. The list
  // ends there, so the agent does not fall back to writing resolv.conf.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3], "resolvectl default-route qeldns0 false");
  EXPECT_EQ(calls[4], "resolvectl revert qeldns0");
  EXPECT_FALSE(os_dns.installed());
  EXPECT_FALSE(fs::exists(node.record));
  EXPECT_EQ(fs::read_symlink(node.paths.resolv_conf), "/run/systemd/resolve/stub-resolv.conf");
}

// A zone that is not a DNS name never reaches a command, the generated file or the record:
// the apply undoes what was applied before and stops there. The public zone counts only where
// it is routed (systemd-resolved).
TEST(OsDns, ZonesThatAreNotDnsNamesAreNotRouted) {
  const std::string refused =
      "a zone that is not a DNS name cannot be routed to the agent resolver";
  // The names are ones that would change meaning where they are used: a line feed could add a
  // nameserver line to the generated file, and a leading "-" could be read as an option by a
  // command.
  const struct {
    const char* name;
    bool resolved;
    Zones zones;
    // True for the last case alone: the generated file does not use the public zone, so an odd one
    // is no reason to refuse.
    bool routed;
  } cases[] = {
      {"resolved, line feed in the internal zone", true, {"web\nx.corp", std::nullopt}, false},
      {"resolved, option as the internal zone", true, {"-x", std::nullopt}, false},
      {"resolved, odd public zone", true, {"web.corp", "acme;reboot.example"}, false},
      {"resolv.conf, space in the internal zone", false, {"web corp", std::nullopt}, false},
      {"resolv.conf, line feed in the internal zone", false,
       {"web.corp\nnameserver 10.6.6.6", std::nullopt}, false},
      {"resolv.conf, odd public zone", false, {"web.corp", "acme;reboot.example"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    if (c.resolved) node.run_resolved();
    write(node.paths.resolv_conf, "nameserver 10.0.0.2\n");
    auto os_dns = node.os_dns();
    // A good zone goes in first, so that a refusal has something to undo.
    os_dns.apply(Zones{"api.corp", std::nullopt});
    ASSERT_TRUE(os_dns.installed());
    node.runner->take();
    // Created after the first apply, so the count below covers the second one alone.
    test::LogRecorder logs("qel_agent=debug");
    os_dns.apply(c.zones);
    EXPECT_EQ(os_dns.installed().has_value(), c.routed);
    EXPECT_EQ(logs.count(refused), c.routed ? 0u : 1u);
    // The new zone is in force in this case, so the checks of an undone state below do not apply.
    if (c.routed) continue;
    // Undoing the link takes both commands; undoing resolv.conf is file work and runs none.
    EXPECT_EQ(node.runner->take(), c.resolved ? kRevert : Lines{});
    EXPECT_FALSE(fs::exists(node.record));
    EXPECT_EQ(read(node.paths.resolv_conf), "nameserver 10.0.0.2\n");
  }
}

// A nameserver entry in resolv.conf is an address without a port, so clients would ask on port 53,
// where this resolver does not listen.
TEST(OsDns, AResolverOffPort53CannotBeNamedInResolvConf) {
  Node node;
  write(node.paths.resolv_conf, "nameserver 10.0.0.2\n");
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns("127.86.0.53:5353");
  os_dns.apply(kWeb);
  // The first attempt installed nothing, so this one is not taken for a repeat: it tries again and
  // warns again, which gives the count of two.
  os_dns.apply(kWeb);
  EXPECT_EQ(logs.count("resolv.conf cannot address a resolver off port 53; internal names will "
                       "not resolve"),
            2u);
  EXPECT_EQ(logs.find("resolv.conf cannot address a resolver off port 53; internal names will "
                      "not resolve")->fields["server"],
            "127.86.0.53:5353");
  EXPECT_EQ(read(node.paths.resolv_conf), "nameserver 10.0.0.2\n");
  EXPECT_FALSE(fs::exists(node.record));
}

// A generated file found without a record is rebuilt from its own comments first, and the
// rebuilt text is what goes back.
TEST(OsDns, AGeneratedFileWithoutARecordIsRebuilt) {
  Node node;
  const auto ip = [](const char* t) { return boost::asio::ip::make_address(t); };
  // The file was generated for another zone, old.corp, and no record is written beside it, as if
  // an earlier run had lost its record.
  write(node.paths.resolv_conf,
        generate_resolv_conf("nameserver 10.0.0.2\nsearch corp\n", "old.corp", {ip("10.0.0.2")},
                             ip("127.86.0.53")));
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns();
  os_dns.apply(kWeb);
  EXPECT_TRUE(logs.find("resolv.conf was written by an earlier agent run with no record of what "
                        "it replaced"));
  // The generated file's nameserver is the agent itself, so this upstream has to come from the
  // comments.
  EXPECT_EQ(node.upstream_texts(), Lines{"10.0.0.2:53"});
  os_dns.remove();
  // The result is the very text given to `generate_resolv_conf` above. Without the rebuild, the
  // generated file would be saved as the original and put back here.
  EXPECT_EQ(read(node.paths.resolv_conf), "nameserver 10.0.0.2\nsearch corp\n");
}

TEST(OsDns, AReplacedFileIsLeftAloneAtRemove) {
  Node node;
  write(node.paths.resolv_conf, "nameserver 10.0.0.2\n");
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns();
  os_dns.apply(kWeb);
  // Stands for another program rewriting the file while the agent's configuration is in force.
  write(node.paths.resolv_conf, "nameserver 10.9.9.9\n");
  os_dns.remove();
  EXPECT_EQ(read(node.paths.resolv_conf), "nameserver 10.9.9.9\n");
  EXPECT_FALSE(fs::exists(node.record));
  auto e = logs.find("resolv.conf was replaced by something else; leaving it alone");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["zone"], kZones);
  EXPECT_EQ(e->fields["path"], node.paths.resolv_conf.string());
}

// The configuration counts as applied even when its record cannot be written.
TEST(OsDns, AnUnwrittenRecordStillLeavesTheConfigurationApplied) {
  Node node;
  node.run_resolved();
  // Without its directory the record cannot be created, though the link commands still succeed.
  fs::remove_all(node.data);
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns();
  os_dns.apply(kWeb);
  EXPECT_TRUE(os_dns.installed());
  EXPECT_TRUE(logs.find("could not record the OS DNS configuration"));
  EXPECT_TRUE(logs.find("DNS zones routed to the agent resolver"));
  node.runner->take();
  os_dns.remove();
  // The object knows from memory what it applied, so removal within the same run does not need the
  // record.
  EXPECT_EQ(node.runner->take(), kRevert);

  // A link target that is not UTF-8 cannot be recorded either.
  Node other;
  // The target need not exist: the link's own text is what has to be saved, and its lone byte \xe9
  // cannot go into JSON.
  fs::create_symlink(other.dir / "caf\xe9", other.paths.resolv_conf);
  auto second = other.os_dns();
  second.apply(kWeb);
  EXPECT_TRUE(second.installed());
  // This differs from the message above: here encoding fails, so no file is written at all, while
  // there the write itself failed.
  auto e = logs.find("could not encode the OS DNS record");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["error"], "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(other.record));
  second.remove();
  // The target comes back byte for byte, from memory, although it could not be recorded.
  EXPECT_EQ(fs::read_symlink(other.paths.resolv_conf), other.dir / "caf\xe9");
}

// A restore that fails keeps the record; the next run's undo puts the file back.
TEST(OsDns, AFailedRestoreIsRetriedByTheNextRun) {
  Node node;
  write(node.paths.resolv_conf, "nameserver 10.0.0.2\n");
  test::LogRecorder logs("qel_agent=debug");
  {
    // The inner block ends the first run's object, so the next one has nothing but the files to go
    // by.
    auto os_dns = node.os_dns();
    os_dns.apply(kWeb);
    // A directory at the temporary name makes the write-back fail.
    fs::create_directory(resolv_conf_temporary(node.paths.resolv_conf));
    os_dns.remove();
    EXPECT_TRUE(logs.find("could not write resolv.conf; leaving the node's DNS as it was"));
    // The failed write leaves the generated file whole, neither emptied nor half written.
    EXPECT_TRUE(is_generated_resolv_conf(read(node.paths.resolv_conf)));
    // The record is the one copy of the node's own text once this run ends, so it must outlast a
    // failed restore.
    EXPECT_TRUE(fs::exists(node.record));
  }
  fs::remove(resolv_conf_temporary(node.paths.resolv_conf));
  logs.take();
  auto next = node.os_dns();
  // Finds the record kept above and repeats the removal from it, now that the temporary name is
  // free.
  next.undo_previous_run();
  EXPECT_EQ(read(node.paths.resolv_conf), "nameserver 10.0.0.2\n");
  EXPECT_FALSE(fs::exists(node.record));
  EXPECT_EQ(logs.take(),
            (Lines{"info qel_agent::os_dns undoing OS DNS left by a previous run zone=web.corp",
                   "info qel_agent::os_dns internal DNS zone removed zone=web.corp"}));
}

// Three leftovers are found separately: a generated resolv.conf by its contents, the link by its
// entry among the network interfaces, and a record that does not parse. The bad record must not
// keep the other two from being cleaned up.
TEST(OsDns, UndoWithoutARecord) {
  Node node;
  const auto ip = [](const char* t) { return boost::asio::ip::make_address(t); };
  write(node.paths.resolv_conf,
        generate_resolv_conf("nameserver 10.0.0.2\n", "web.corp", {ip("10.0.0.2")},
                             ip("127.86.0.53")));
  // An entry with the link's name is how the agent tells that the link exists, so an empty
  // directory is enough.
  fs::create_directory(node.paths.sys_class_net / "qeldns0");
  write(node.record, "{not json");
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns();
  os_dns.undo_previous_run();
  EXPECT_EQ(node.runner->take(), kRevert);
  EXPECT_EQ(read(node.paths.resolv_conf), "nameserver 10.0.0.2\n");
  // The unreadable record is deleted, so the next start does not report it again.
  EXPECT_FALSE(fs::exists(node.record));
  auto messages = logs.messages();
  // One message for the record and one for resolv.conf; taking down the link logs nothing when its
  // commands succeed.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "unreadable OS DNS record; ignoring it");
  EXPECT_EQ(messages[1], "resolv.conf written by an earlier run with no record of what it replaced");

  // Nothing left: nothing runs, nothing is logged.
  os_dns.undo_previous_run();
  // The runner runs no real command, so this entry outlives the revert and the undo just above
  // still finds a link. The undo after this one does not.
  fs::remove(node.paths.sys_class_net / "qeldns0");
  os_dns.undo_previous_run();
  // One pair of commands for the two calls above, from the first of them.
  EXPECT_EQ(node.runner->take(), kRevert);
  EXPECT_EQ(logs.messages().size(), 2u);
}

// A record left by a run of another program version naming a link of its own is not trusted:
// undo would otherwise take away a link the agent never made.
TEST(OsDns, ARecordOfAnotherLinkIsIgnored) {
  Node node;
  // Well-formed and complete apart from the link's name, so that name alone makes the record
  // unreadable.
  write(node.record,
        R"({"mechanism":"resolved","link":"eth0","zones":{"internal":"web.corp","public":null}})");
  test::LogRecorder logs("qel_agent=debug");
  auto os_dns = node.os_dns();
  os_dns.undo_previous_run();
  // No command at all: eth0 is not touched, and qeldns0 has no entry among the interfaces, so
  // there is nothing to revert either.
  EXPECT_TRUE(node.runner->calls().empty());
  EXPECT_FALSE(fs::exists(node.record));
  auto e = logs.find("unreadable OS DNS record; ignoring it");
  ASSERT_TRUE(e);
  // Compares the start alone, because a column follows the line number.
  EXPECT_TRUE(e->fields["error"].starts_with("link \"eth0\" is not the agent's qeldns0 at line 1"));
}

// The paths to watch are directories, not the file itself, so that a resolv.conf swapped for a new
// one is noticed as well. A plain file needs its own directory and systemd-resolved's, which is
// listed even though it does not exist here.
TEST(OsDns, DriftWatchPaths) {
  Node node;
  const auto etc = node.paths.resolv_conf.parent_path();
  write(node.paths.resolv_conf, "");
  EXPECT_EQ(drift_watch_paths(node.os_dns()),
            (std::vector<fs::path>{etc, node.paths.resolved_dir}));
  fs::remove(node.paths.resolv_conf);
  fs::create_symlink("../run/x/resolv.conf", node.paths.resolv_conf);
  // A relative link adds the directory of its target, joined to the link's directory and not
  // simplified, so the ".." stays in the path.
  EXPECT_EQ(drift_watch_paths(node.os_dns()),
            (std::vector<fs::path>{etc, etc / "../run/x", node.paths.resolved_dir}));
  fs::remove(node.paths.resolv_conf);
  fs::create_symlink(node.paths.resolved_dir / "stub-resolv.conf", node.paths.resolv_conf);
  // The target's directory is systemd-resolved's own here, and it is listed once, not twice.
  EXPECT_EQ(drift_watch_paths(node.os_dns()),
            (std::vector<fs::path>{etc, node.paths.resolved_dir}));
}

}  // namespace
}  // namespace qel::agent::os_dns
