/*
 * Checks how events logged through the QEL macros reach the layers of the installed dispatch.
 * Recording layers, each behind its own filter, are installed for the length of a scope, and what
 * they kept is compared afterwards. Further tests count field conversions, look for stale cached
 * answers and try a second global install.
 */
#include "log/dispatch.h"

#include <gtest/gtest.h>

namespace qel::log {
namespace {

using L = LogLevel;

// Flattens an event to "target message name=value" and copies it, so the text outlives the event.
// It takes no lock, so events must come from one thread.
struct Recorder : Layer {
  std::vector<std::string> seen;
  void on_event(const Event& e) override {
    std::string line = std::string(e.target) + " " + std::string(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value.to_text();
    seen.push_back(line);
  }
};

// Counts how often it is turned into a field value.
struct Observed {
  // Points at the test's own counter, since the macros are handed temporaries.
  int* conversions;
  operator Value() const {
    ++*conversions;
    return Value(1);
  }
};

// For qel_dns the first layer takes nothing and the second takes warnings and errors; for
// qel_agent they start at debug and info.
std::shared_ptr<Dispatch> two_layers(std::shared_ptr<Recorder> a, std::shared_ptr<Recorder> b) {
  auto d = std::make_shared<Dispatch>();
  d->add_layer(*parse_filter("off,qel_agent=debug"), a);
  d->add_layer(*parse_filter("warn,qel_agent=info"), b);
  return d;
}

TEST(Dispatch, EachLayerSeesWhatItsFilterPasses) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  ScopedDispatch scope(two_layers(a, b));
  QEL_DEBUG("qel_agent::runtime", "d", {"n", 1});
  QEL_INFO("qel_agent", "i");
  QEL_WARN("qel_dns", "w");
  QEL_TRACE("qel_agent", "t");
  EXPECT_EQ(a->seen, (std::vector<std::string>{"qel_agent::runtime d n=1", "qel_agent i"}));
  EXPECT_EQ(b->seen, (std::vector<std::string>{"qel_agent i", "qel_dns w"}));
  // One willing layer is enough: only the first takes debug here.
  EXPECT_TRUE(enabled("qel_agent", L::Debug));
  EXPECT_FALSE(enabled("qel_dns", L::Info));
  EXPECT_FALSE(enabled("qel_agent", L::Trace));
}

TEST(Dispatch, FilteredOutEventsBuildNoFieldValues) {
  int conversions = 0;
  const auto emit_all = [&] {
    QEL_TRACE("qel_agent", "below every filter", {"x", Observed{&conversions}});
    QEL_INFO("qel_dns", "target filtered", {"x", Observed{&conversions}});
    QEL_ERROR("qel_dns", "passes", {"x", Observed{&conversions}});
  };
  emit_all();  // nothing installed
  EXPECT_EQ(conversions, 0);
  {
    auto a = std::make_shared<Recorder>();
    ScopedDispatch scope(two_layers(a, std::make_shared<Recorder>()));
    emit_all();
    emit_all();  // the second round is served from the per-thread cache
  }
  // One conversion per round, from the error event that the second layer's warn level lets
  // through.
  EXPECT_EQ(conversions, 2);
}

TEST(Dispatch, ReplacedDispatchDoesNotServeStaleCacheEntries) {
  auto a = std::make_shared<Recorder>();
  {
    ScopedDispatch scope(two_layers(a, std::make_shared<Recorder>()));
    // Gives the per-thread cache a refusal for this target and level, which the next dispatch must
    // not inherit.
    EXPECT_FALSE(enabled("qel_dns", L::Info));
  }
  auto d = std::make_shared<Dispatch>();
  d->add_layer(*parse_filter("qel_dns=info"), a);
  ScopedDispatch scope(d);
  EXPECT_TRUE(enabled("qel_dns", L::Info));
  EXPECT_EQ(d->max_level(), L::Info);
}

TEST(Dispatch, SecondGlobalInstallFails) {
  // Holds only if nothing earlier in this process has installed a global default.
  ASSERT_TRUE(set_global_default(std::make_shared<Dispatch>()).has_value());
  auto second = set_global_default(std::make_shared<Dispatch>());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "a global default logger has already been set");
}

}  // namespace
}  // namespace qel::log
