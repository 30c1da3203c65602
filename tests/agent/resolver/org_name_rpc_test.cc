/*
 * Drives OrgNames lookups through the signed ResolveOrgName call to a test server and back,
 * checking conversion, caching, call limits and the repeat after a clock skew refusal. Two kinds
 * of time are at work: the age of cached results follows now_, which a test moves by hand, while
 * the limit on a call passes in real time. A test sets the server's reply, looks names up, then
 * counts the calls the server received, which tells a cached or refused lookup from one that went
 * out. The node id comes from a file in the temporary directory and must be there before a call
 * can be made.
 */
#include "agent/resolver/org_name_rpc.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "agent/node/state.h"
#include "proto/agent.pb.h"
#include "tests/support/agent_server.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_recorder.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::Reply;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The signer's clock stands still at this second, so the skew test can expect an exact offset and
// proof time.
constexpr std::int64_t kNow = 1'700'000'000;
// The two failures differ in what is remembered: NotFound is cached for a second, Transient is not
// cached at all.
const OrgLookupResult kTransient = std::unexpected(OrgLookupError::Transient);
const OrgLookupResult kNotFound = std::unexpected(OrgLookupError::NotFound);

// Every field set, so that a field the conversion drops or swaps shows.
v1::ResolverState shop_state() {
  v1::ResolverState s;
  s.set_project("shop");
  s.set_revision(7);
  s.set_suffix("corp.internal");
  // The code and the base domain below are joined into the snapshot's public zone,
  // acme.example.com.
  s.set_org_code("acme");
  s.set_public_base_domain("example.com");
  s.set_serve_public_zone(true);
  auto* pool = s.add_pools();
  // The pool's own name becomes the first of its service names, ahead of "basket".
  pool->set_pool("cart");
  pool->add_service_names("basket");
  pool->set_serve_primary(true);
  auto* http = pool->add_endpoints();
  http->set_name("http");
  http->set_protocol("tcp");
  http->set_port(8080);
  http->set_declared_protocol("http");
  http->set_expose("public");
  http->set_service_name("web");
  http->set_app("cart-app");
  pool->add_endpoints()->set_name("admin");  // empty service name: absent
  auto* m = pool->add_members();
  m->set_slot(2);
  m->set_address("fd00::2");
  m->add_healthy_endpoints("http");
  m->set_online(true);
  return s;
}

Reply found_reply() {
  v1::ResolveOrgNameResponse r;
  *r.mutable_state() = shop_state();
  return Reply::ok(r);
}

// OrgNames over the real server call, against the test server, with a clock the test moves.
class OrgNameRpc : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so make_names finds the server,
  // directory and signer ready. The node id is written before a test can look anything up, and
  // from here on the server demands proofs made with this key.
  OrgNameRpc()
      : key_(test::signing_key(5)),
        signer_(key_, [] { return kNow; }),
        names_(make_names(3s)) {
    EXPECT_TRUE(write_node_id(dir_.path(), "node-7").has_value());
    server_.require_proofs(key_.public_key());
  }

  // With its own call limit and the test's clock.
  OrgNames make_names(Clock::duration call_limit, std::size_t max_calls = 64) {
    // The clock reads now_ through the fixture, so moving it affects instances that already exist,
    // and none of them may outlive the fixture.
    return OrgNames(org_name_resolver(AgentServiceClient(server_.channel(), signer_, ""), dir_.path()),
                    OrgNameLimits{.call = call_limit, .max_calls = max_calls}, [this] { return now_; });
  }

  // Blocks until the lookup has ended, so the call count can be read right after it.
  OrgLookupResult lookup(std::string project = "shop", std::string name = "cart") {
    return loop_.run(names_.lookup(std::move(project), std::move(name)));
  }
  std::size_t calls() const { return server_.calls("ResolveOrgName").size(); }

  test::LogRecorder logs_{"qel_agent=debug"};  // before the loop's threads start
  test::IoLoop loop_;
  test::AgentTestServer server_;
  test::TempDir dir_;
  SigningKey key_;
  ProofSigner signer_;
  // A plain field without a lock: tests change it only between lookups, never while one is
  // running.
  Clock::time_point now_ = Clock::time_point{} + 1h;
  OrgNames names_;
};

TEST_F(OrgNameRpc, AFoundStateIsConvertedAndKeptForFiveSeconds) {
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return found_reply(); });
  auto r = lookup();
  ASSERT_TRUE(r.has_value());
  const ResolverSnapshot& s = **r;
  EXPECT_EQ(s.project, "shop");
  EXPECT_EQ(s.revision, 7u);
  EXPECT_EQ(s.suffix, "corp.internal");
  EXPECT_EQ(s.public_zone, "acme.example.com");
  ASSERT_EQ(s.pools.size(), 1u);
  const auto& pool = s.pools[0];
  // Order matters here: the pool name first, then the names the server listed.
  EXPECT_EQ(pool.service_names, (std::vector<std::string>{"cart", "basket"}));
  EXPECT_TRUE(pool.serve_primary);
  ASSERT_EQ(pool.endpoints.size(), 2u);
  const auto& http = pool.endpoints[0];
  EXPECT_EQ((std::vector<std::string>{http.name, http.protocol, http.declared_protocol, http.expose, http.app}),
            (std::vector<std::string>{"http", "tcp", "http", "public", "cart-app"}));
  EXPECT_EQ(http.port, 8080);
  EXPECT_EQ(http.service_name, "web");
  EXPECT_EQ(pool.endpoints[1].service_name, std::nullopt);
  EXPECT_EQ(pool.members, (std::vector<ResolverMember>{{2, "fd00::2", {"http"}, true}}));

  auto call = server_.calls("ResolveOrgName").at(0);
  EXPECT_EQ(call.header("x-qel-node-id"), "node-7");
  auto request = call.request_as<v1::ResolveOrgNameRequest>();
  EXPECT_EQ(request.project(), "shop");
  EXPECT_EQ(request.name(), "cart");

  // At 4999 ms the entry still counts, at 5000 ms it does not: the lifetime excludes its last
  // instant.
  now_ += 4999ms;
  EXPECT_EQ(lookup()->get(), r->get());  // the cached snapshot itself
  EXPECT_EQ(calls(), 1u);
  now_ += 1ms;
  EXPECT_TRUE(lookup().has_value());
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(logs_.take(), Lines{});
}

// Status 5 is gRPC's NOT_FOUND. The hit at 999 ms does not renew the entry, since one millisecond
// later, 1000 ms after the first answer, the server is asked again.
TEST_F(OrgNameRpc, NotFoundIsKeptForOneSecond) {
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return Reply::status(5, "no such name"); });
  EXPECT_EQ(lookup(), kNotFound);
  now_ += 999ms;
  EXPECT_EQ(lookup(), kNotFound);
  EXPECT_EQ(calls(), 1u);
  now_ += 1ms;
  EXPECT_EQ(lookup(), kNotFound);
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(logs_.take(), Lines{});
}

// Three ways to get no usable state: an error status, a success whose message lacks the state,
// which logs nothing, and bytes that do not parse. In "\xff\xff" both bytes announce a further
// varint byte that never comes.
TEST_F(OrgNameRpc, OtherFailuresAreTransientAndAskedAgain) {
  const struct {
    std::string what;
    Reply reply;
    Lines events;
  } cases[] = {
      {"unavailable", Reply::status(14, "server going away"),
       {"debug qel_agent::org_names org name lookup failed project=shop name=cart code=Unavailable "
        "error=server going away"}},
      {"no state", Reply::ok(v1::ResolveOrgNameResponse()), {}},
      {"not a message", Reply::bytes("\xff\xff"),
       {"debug qel_agent::org_names org name lookup failed project=shop name=cart code=Internal "
        "error=decode ResolveOrgNameResponse: ResolveOrgNameResponse: invalid varint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = calls();
    server_.on("ResolveOrgName", [&](const test::ReceivedCall&) { return c.reply; });
    EXPECT_EQ(lookup(), kTransient);
    EXPECT_EQ(lookup(), kTransient);
    EXPECT_EQ(calls(), before + 2);  // nothing cached
    auto events = c.events;
    // Each of the two lookups logs its own failure, so the expected line is doubled; the case
    // without a log line stays empty.
    if (!events.empty()) events.push_back(events[0]);
    EXPECT_EQ(logs_.take(), events);
  }
}

TEST_F(OrgNameRpc, ConcurrentMissesMakeOneCall) {
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return found_reply(); });
  // The operator starts both lookups before either has a result. The second joins the call of the
  // first, hence one call and the same snapshot object for both.
  auto [a, b] = loop_.run(names_.lookup("shop", "cart") && names_.lookup("shop", "cart"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(calls(), 1u);
}

// Two lookups share one call that never ends. Both must be released at the limit, with one log
// line for the call rather than one for each waiter.
TEST_F(OrgNameRpc, AHangingServerHitsTheLimit) {
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return Reply::never(); });
  auto names = make_names(1s);  // time for a loaded machine to deliver the call first
  auto [a, b] = loop_.run(names.lookup("shop", "cart") && names.lookup("shop", "cart"));
  EXPECT_EQ(a, kTransient);
  EXPECT_EQ(b, kTransient);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(logs_.take(), Lines{"debug qel_agent::org_names org name lookup timed out project=shop name=cart"});
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return found_reply(); });
  EXPECT_TRUE(loop_.run(names.lookup("shop", "cart")).has_value());  // nothing was cached
}

// A lookup that gives up at its limit ends its server call, as one whose DNS request went away
// does: a server that never answers holds no call of the agent's.
TEST_F(OrgNameRpc, ALookupThatGivesUpEndsItsCall) {
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return Reply::never(); });
  auto names = make_names(1s);  // time for a loaded machine to deliver the call first
  // Different names, so no lookup can share another's call: three calls, each given up after its
  // own second.
  for (std::string name : {"a", "b", "c"}) EXPECT_EQ(loop_.run(names.lookup("shop", name)), kTransient);
  EXPECT_EQ(calls(), 3u);
  // The server learns of a cancelled call a little later than the lookup returns, so the count is
  // awaited and not read at once.
  EXPECT_TRUE(server_.wait_open_calls_at_most("ResolveOrgName", 0, 5s))
      << server_.open_calls("ResolveOrgName") << " calls still open";

  // Abandoned by its caller, once the server holds the call and long before the limit: the
  // call ends too.
  auto patient = make_names(60s);
  loop_.run([](OrgNames& names, const test::AgentTestServer& server) -> asio::awaitable<void> {
    auto until_the_server_holds_it = [](const test::AgentTestServer& server) -> asio::awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      // Three calls came from the loop above, so the fourth is the one for "d".
      while (server.calls("ResolveOrgName").size() < 4) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    // The first side to finish cancels the other. When the server holds the call, the lookup is
    // abandoned; its limit of 60 s is far beyond the 5 s waited below, so only the abandonment can
    // explain a call that ends in time.
    co_await (names.lookup("shop", "d") || until_the_server_holds_it(server));
  }(patient, server_));
  EXPECT_EQ(calls(), 4u);
  EXPECT_TRUE(server_.wait_open_calls_at_most("ResolveOrgName", 0, 5s));
}

// Past the calls allowed at once, a lookup is a failed one at once, without a call; the bound
// frees as calls end.
TEST_F(OrgNameRpc, CallsUnderWayAreBounded) {
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return Reply::never(); });
  auto names = make_names(2s, 4);
  std::vector<std::future<OrgLookupResult>> started;
  // Distinct names prevent sharing, and a strand for each lookup lets them run side by side on the
  // loop.
  for (int i = 0; i < 20; ++i) {
    started.push_back(asio::co_spawn(asio::make_strand(loop_.executor()),
                                     names.lookup("shop", "name-" + std::to_string(i)), asio::use_future));
  }
  std::vector<OrgLookupResult> results;
  for (auto& f : started) results.push_back(f.get());
  // All fail alike, but for two reasons: 4 hold a call until the 2 s limit, the other 16 find no
  // place and never reach the server.
  EXPECT_EQ(std::ranges::count(results, kTransient), 20);
  EXPECT_EQ(calls(), 4u);
  EXPECT_EQ(server_.peak_open_calls("ResolveOrgName"), 4u);
  // Lets the abandoned calls end first, so that the lookup below tests places that were freed.
  ASSERT_TRUE(server_.wait_open_calls_at_most("ResolveOrgName", 0, 5s));
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return found_reply(); });
  EXPECT_TRUE(loop_.run(names.lookup("shop", "cart")).has_value());
}

// Protocol strings are UTF-8: a name that is not is never sent, and no server knows it.
TEST_F(OrgNameRpc, ANameThatIsNotUtf8IsNotFoundWithoutACall) {
  // The server would find any name, so a NotFound below can only have been decided on the agent's
  // side.
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return found_reply(); });
  // Covers a bad name, a project cut off inside a two-byte character, and a bad name with an empty
  // project.
  for (auto [project, name] : {std::pair<std::string, std::string>{"shop", "\xff"},
                               {"sh\xc3", "cart"}, {"", "caf\xe9"}}) {
    EXPECT_EQ(lookup(project, name), kNotFound);
    // The immediate form must give the same verdict as the awaited one.
    EXPECT_EQ(names_.lookup_now(OrgNameKeyView{project, name}), kNotFound);
  }
  EXPECT_EQ(calls(), 0u);
  EXPECT_TRUE(lookup("shop", "caf\xc3\xa9").has_value());  // valid UTF-8 goes out
  EXPECT_EQ(calls(), 1u);
}

TEST_F(OrgNameRpc, AClockSkewRefusalIsRepeatedOnce) {
  const std::string skew_warning =
      "warn qel_agent::proof clock skew detected; offsetting proof timestamps offset_secs=100";
  // The single reply is used up by the first call, and the repeat gets the standing one. Status 9
  // is FAILED_PRECONDITION; the server time is 100 s ahead of the signer's clock, which is the
  // offset in the warning.
  server_.reply_once("ResolveOrgName", Reply::status(9, "clock skew").server_time(kNow + 100));
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return found_reply(); });
  EXPECT_TRUE(lookup().has_value());
  auto sent = server_.calls("ResolveOrgName");
  ASSERT_EQ(sent.size(), 2u);
  // The repeat must carry a newly signed proof with the corrected time, not the refused one again.
  EXPECT_EQ(test::verify_proof("/qel.agent.v1.AgentService/ResolveOrgName",
                               *sent[1].header("x-qel-proof"), key_.public_key()),
            kNow + 100);
  EXPECT_EQ(sent[1].header("x-qel-node-id"), "node-7");
  EXPECT_EQ(logs_.take(), Lines{skew_warning});

  // Refused twice: no third attempt.
  server_.reply_once("ResolveOrgName", Reply::status(9, "clock skew").server_time(kNow + 100));
  server_.reply_once("ResolveOrgName", Reply::status(9, "clock skew").server_time(kNow + 100));
  EXPECT_EQ(lookup("shop", "orders"), kTransient);
  // Two calls from the first lookup and two from this one.
  EXPECT_EQ(calls(), 4u);
  // Both warnings say 100: the offset is measured from the signer's own clock and does not add up
  // over refusals.
  EXPECT_EQ(logs_.take(),
            (Lines{skew_warning, skew_warning,
                   "debug qel_agent::org_names org name lookup failed project=shop name=orders "
                   "code=FailedPrecondition error=clock skew"}));
}

TEST_F(OrgNameRpc, WithoutANodeIdNothingIsSent) {
  server_.on("ResolveOrgName", [](const test::ReceivedCall&) { return found_reply(); });
  // Takes away the id that the constructor stored. The failure is transient and so not cached,
  // which is why the same name goes out below without moving the clock.
  ASSERT_TRUE(remove_node_id(dir_.path()).has_value());
  EXPECT_EQ(lookup(), kTransient);
  EXPECT_EQ(calls(), 0u);
  EXPECT_EQ(logs_.take(), Lines{});
  // The id is read at each call: once stored, the next lookup goes out.
  ASSERT_TRUE(write_node_id(dir_.path(), "node-8").has_value());
  EXPECT_TRUE(lookup().has_value());
  EXPECT_EQ(server_.calls("ResolveOrgName").at(0).header("x-qel-node-id"), "node-8");
}

}  // namespace
}  // namespace qel::agent
