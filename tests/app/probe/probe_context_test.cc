#include "app/probe/probe_context.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

using Texts = std::vector<std::string>;

TEST(ProbeTargets, HostFirstThenDeliveredAddressesWithoutRepeats) {
  const struct {
    const char* name;
    std::optional<std::string> host;
    std::optional<Texts> delivered;  // none: no delivered_on
    Texts targets;
  } cases[] = {
      {"no host", std::nullopt, std::nullopt, {"127.0.0.1"}},
      {"node address", "10.1.2.3", std::nullopt, {"10.1.2.3"}},
      {"delivered after the default", std::nullopt, Texts{"127.0.0.1", "10.0.0.5"},
       {"127.0.0.1", "10.0.0.5"}},
      {"delivered after the host", "10.1.2.3", Texts{"203.0.113.7", "10.1.2.3", "203.0.113.7"},
       {"10.1.2.3", "203.0.113.7"}},
      {"nothing delivered", "::1", Texts{}, {"::1"}},
      // Texts are compared as written, not as addresses.
      {"same address, other text", "::1", Texts{"0:0::1"}, {"::1", "0:0::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeContext context;
    context.host = c.host;
    // An empty list still sets the callback, so "nothing delivered" differs from having no
    // callback at all.
    if (c.delivered) {
      context.delivered_on = [delivered = *c.delivered](const std::string& endpoint) {
        EXPECT_EQ(endpoint, "web");
        return delivered;
      };
    }
    EXPECT_EQ(probe_targets(context, "web"), c.targets);
  }
}

TEST(ProbeTargets, DeliveredAddressesAreAskedForEachCheck) {
  int calls = 0;
  ProbeContext context;
  context.delivered_on = [&calls](const std::string&) {
    ++calls;
    return calls == 1 ? Texts{} : Texts{"10.0.0.9"};
  };
  EXPECT_EQ(probe_targets(context, "web"), Texts{"127.0.0.1"});
  EXPECT_EQ(probe_targets(context, "web"), (Texts{"127.0.0.1", "10.0.0.9"}));
}

}  // namespace
}  // namespace qel::app
