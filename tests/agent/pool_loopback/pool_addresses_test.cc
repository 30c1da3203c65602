/*
 * Checks how pushed address texts become a sorted list and how a watch hands the latest list to
 * its receivers. to_pool_addresses parses the texts, drops unreadable and repeated ones and orders
 * the rest; value() pairs that list with a revision for publish. The watch takes a first push,
 * refuses a lower revision than the one it holds and wakes receivers when it stores a value. A
 * protobuf push goes through the same steps.
 */
#include "agent/pool_loopback/pool_addresses.h"

#include <gtest/gtest.h>

#include "proto/agent.pb.h"
#include "rt/runtime.h"

namespace qel::agent {
namespace {

// Leaves out the MACs, so tests that care about them look at the entries directly.
std::vector<std::string> addresses(const std::vector<PoolAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.pool + " " + a.address.to_string());
  return out;
}

TEST(PoolAddresses, PushIsSortedDeduplicatedAndCleaned) {
  const PushedAddress pushed[] = {
      {"p", "2001:db8::10", "", ""},
      {"p", "10.0.0.2", "", ""},
      {"first", "10.0.0.10", "AA:BB:CC:DD:EE:FF", "00:11:22:AA:BB:CC"},
      {"p", "2001:db8::9", "", ""},
      {"second", "10.0.0.10", "", ""},  // same address: the first pushed stays
      {"p", "9.255.255.255", "", ""},
      {"p", "::ffff:1.2.3.4", "", ""},
  };
  auto list = to_pool_addresses(pushed);
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"p 9.255.255.255", "p 10.0.0.2",
                                                       "first 10.0.0.10", "p ::ffff:1.2.3.4",
                                                       "p 2001:db8::9", "p 2001:db8::10"}));
  // Entry 2 is 10.0.0.10. Its MACs are lowercased, and the later duplicate with empty MACs has not
  // overwritten them.
  EXPECT_EQ(list[2].nic_mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(list[2].gateway_mac, "00:11:22:aa:bb:cc");
}

TEST(PoolAddresses, UnreadableAddressesAreSkipped) {
  for (std::string_view text : {"", "host.example", "10.0.0.1/32", "[2001:db8::1]",
                                "fe80::1%lo", "10.0.0", "10.0.0.256", " 10.0.0.1"}) {
    SCOPED_TRACE(text);
    // The good address beside the bad one shows that an unreadable text costs its own entry, not
    // the whole push.
    const PushedAddress pushed[] = {{"p", text, "", ""}, {"p", "10.0.0.1", "", ""}};
    EXPECT_EQ(addresses(to_pool_addresses(pushed)), (std::vector<std::string>{"p 10.0.0.1"}));
  }
}

PoolAddresses value(std::uint64_t revision, std::vector<std::string_view> texts) {
  std::vector<PushedAddress> pushed;
  for (auto t : texts) pushed.push_back({"p", t, "", ""});
  return {to_pool_addresses(pushed), revision};
}

TEST(PoolAddressWatch, RevisionRuleDecidesWhatIsStoredAndWhoIsWoken) {
  auto watch = PoolAddressWatch::channel();
  auto rx = watch->subscribe();
  EXPECT_FALSE(watch->current());

  EXPECT_TRUE(watch->publish(value(5, {"10.0.0.1"})));  // the first push, whatever its revision
  EXPECT_TRUE(rx.has_changed());
  // Marks the value as seen; without this, has_changed() below would still be true because of the
  // first push.
  rx.borrow_and_update();

  // 4 is below the held 5, so the push is refused, nobody is woken and the old list stays.
  EXPECT_FALSE(watch->publish(value(4, {"10.0.0.2"})));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(watch->current(), value(5, {"10.0.0.1"}));

  EXPECT_TRUE(watch->publish(value(5, {})));  // equal revision: replaced, receivers woken
  EXPECT_TRUE(rx.has_changed());
  // An empty list is a value like any other: it replaces the addresses held before.
  EXPECT_EQ(rx.borrow_and_update(), value(5, {}));

  auto late = watch->subscribe();  // counts the held value as seen
  EXPECT_FALSE(late.has_changed());
}

TEST(PoolAddressWatch, PublishesThePushedMessage) {
  v1::MemberAddresses push;
  push.set_revision(3);
  for (const char* text : {"2001:db8::1", "not an address", "10.0.0.1"}) {
    auto* a = push.add_addresses();
    a->set_pool("edge");
    a->set_address(text);
    a->set_nic_mac("02:AB:CD:00:00:01");
    a->set_gateway_mac("02:EF:00:00:00:FE");
  }
  auto watch = PoolAddressWatch::channel();
  EXPECT_TRUE(watch->publish(push));
  auto held = watch->current();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->revision, 3u);
  EXPECT_EQ(addresses(held->entries),
            (std::vector<std::string>{"edge 10.0.0.1", "edge 2001:db8::1"}));
  EXPECT_EQ(held->entries[0].nic_mac, "02:ab:cd:00:00:01");
  EXPECT_EQ(held->entries[0].gateway_mac, "02:ef:00:00:00:fe");

  // The content is unchanged, but 2 is below the held 3.
  push.set_revision(2);
  EXPECT_FALSE(watch->publish(push));
}

TEST(PoolAddressWatch, FirstPushMayHaveRevisionZero) {
  auto watch = PoolAddressWatch::channel();
  // Zero is accepted because nothing is held yet, not because it is higher than some starting
  // revision.
  EXPECT_TRUE(watch->publish(value(0, {"10.0.0.1"})));
  EXPECT_EQ(watch->current()->revision, 0u);
}

TEST(PoolAddressWatch, ReceiversSeeTheWatchCloseWhenItsOwnersAreGone) {
  rt::Runtime runtime(2);
  auto watch = PoolAddressWatch::channel();
  auto rx = watch->subscribe();
  // Drops the sole owner. changed() must then finish with false instead of waiting for a push that
  // cannot come.
  watch.reset();
  EXPECT_FALSE(runtime.block_on(rx.changed()));
}

}  // namespace
}  // namespace qel::agent
