/*
 * Checks the path from directive text to a filter's decision. Single directives are parsed first,
 * then comma-separated lists, where the longest matching target decides. The last tests cover the
 * console's filter, which lays the directives of an optional variable over a set of defaults.
 * Those defaults keep some targets switched off until the variable names them.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include "log/directives.h"

namespace qel::log {
namespace {

using L = LogLevel;

// A lone word is a level if it reads as one, otherwise a target at trace: "debug" gives an empty
// target, "qel_dns" gives trace. Level names ignore case, and a digit works too, 3 being info.
TEST(ParseDirective, AcceptsTheDirectiveForms) {
  const struct {
    std::string_view text;
    bool ok;
    std::string_view target;
    // No value means off; it is not compared for rejected text.
    std::optional<LogLevel> level;
  } cases[] = {
      {"debug", true, "", L::Debug},
      {"WARN", true, "", L::Warn},
      {"off", true, "", std::nullopt},
      {"qel_agent=trace", true, "qel_agent", L::Trace},
      {"qel_agent::runtime=Info", true, "qel_agent::runtime", L::Info},
      {"qel_dns=off", true, "qel_dns", std::nullopt},
      {"qel_dns=3", true, "qel_dns", L::Info},
      {"qel_dns", true, "qel_dns", L::Trace},
      {"qel_dns=verbose", false, "", std::nullopt},
      {"=info", false, "", std::nullopt},
      {"a=b=c", false, "", std::nullopt},
      {"qel dns=info", false, "", std::nullopt},
      {"qel_dns[span=info", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parse_directive(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    // A rejected directive holds no value, so the checks below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ(d->target, c.target);
    EXPECT_EQ(d->level, c.level);
  }
}

TEST(Filter, LongestMatchingTargetWinsAndLaterDirectiveReplaces) {
  // Blanks around a directive and the empty item between two commas are tolerated.
  auto f =
      parse_filter("warn, qel_agent=info ,qel_agent::runtime=trace,noisy=off,,qel_agent=debug");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  const struct {
    std::string_view target;
    LogLevel level;
    bool enabled;
  } cases[] = {
      {"qel_agent", L::Debug, true},  // replaced info by debug
      {"qel_agent", L::Trace, false},
      {"qel_agent::state", L::Debug, true},
      {"qel_agent::runtime", L::Trace, true},
      {"qel_agent::runtimes", L::Trace, true},  // plain text prefix
      {"qel_agentx", L::Debug, true},
      {"other", L::Warn, true},
      {"other", L::Info, false},
      {"noisy", L::Error, false},
      {"noisy::sub", L::Error, false},
  };
  // Targets match as plain prefixes: "qel_agent::runtimes" fits both qel_agent and
  // qel_agent::runtime, and the longer one gives trace, while "qel_agentx" fits only qel_agent and
  // gets debug.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(level_name(c.level)));
    EXPECT_EQ(f->enabled(c.target, c.level), c.enabled);
  }
  // The most verbose level among the directives, here that of qel_agent::runtime, not the bare
  // warn.
  EXPECT_EQ(f->max_level(), L::Trace);
}

TEST(Filter, NothingMatchingIsOff) {
  auto f = parse_filter("qel_agent=info");
  ASSERT_TRUE(f.has_value());
  // Without a bare level there is no fallback, and qel_agent is not a prefix of qel_app, so even
  // errors are dropped.
  EXPECT_FALSE(f->enabled("qel_app", L::Error));
  // One bad directive fails the whole list here, whereas console_filter skips it and goes on.
  EXPECT_FALSE(parse_filter("warn,bogus=loud").has_value());
}

TEST(DefaultDirectives, ComponentTargetsAtLevelAndSwitchedOffTargets) {
  const std::string base =
      "warn,qel_server=info,qel_ctl=info,qel_gateway=info,qel_store=info,"
      "qel_sched=info,qel_relay=info,qel_agent=info,qel_app=info,qel_web=info";
  // A target loses its "off" entry when the variable names it or a parent of it, so
  // "consensus=trace" removes all three. A span in brackets does not hinder the match.
  const std::string all_off =
      ",consensus::replication=off,consensus::election=off,consensus::storage=off";
  const struct {
    std::optional<std::string_view> variable;
    std::string expected;
  } cases[] = {
      {std::nullopt, base + all_off},
      {"qel_agent=debug", base + all_off},
      {"Debug", base},  // a level alone names them all
      {"consensus=trace", base},
      {"consensus::election", base + ",consensus::replication=off,consensus::storage=off"},
      {"consensus::elect=debug", base + all_off},     // not followed by "::"
      {"consensus::election=bogus", base + all_off},  // invalid directives name nothing
      {"consensus::election[raft]=debug",
       base + ",consensus::replication=off,consensus::storage=off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    // The variable only decides which "off" entries stay: "Debug" removes them, yet the component
    // targets keep the info passed in.
    EXPECT_EQ(default_directives(L::Info, c.variable), c.expected);
  }
}

TEST(ConsoleFilter, DefaultsAndVariableOverrides) {
  struct Check {
    std::string_view target;
    LogLevel level;
    bool printed;
  };
  // A blank variable acts like an unset one. A bare "debug" replaces only the fallback warn, so
  // qel_dns prints debug while qel_agent keeps its own, longer directive at info.
  const struct {
    std::optional<std::string_view> variable;
    std::vector<Check> checks;
  } cases[] = {
      {std::nullopt,
       {{"qel_agent::runtime", L::Info, true},
        {"qel_agent::runtime", L::Debug, false},
        {"qel_dns", L::Warn, true},
        {"qel_dns", L::Info, false},
        {"consensus::storage::wal", L::Error, false}}},
      {"  \t ", {{"qel_agent", L::Info, true}, {"consensus::storage", L::Error, false}}},
      {"qel_agent=debug",
       {{"qel_agent::runtime", L::Debug, true}, {"consensus::election", L::Error, false}}},
      {"debug",
       {{"consensus::election", L::Debug, true},
        {"qel_dns", L::Debug, true},
        {"qel_agent", L::Debug, false}}},  // the component targets keep --log-level
      {"qel_app=off,qel_dns=error", {{"qel_app", L::Error, false}, {"qel_dns", L::Warn, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    auto f = console_filter(L::Info, c.variable);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->complaints.empty());
    for (const auto& check : c.checks) {
      SCOPED_TRACE(std::string(check.target) + " " + std::string(level_name(check.level)));
      EXPECT_EQ(f->filter.enabled(check.target, check.level), check.printed);
    }
  }
}

TEST(ConsoleFilter, InvalidDirectiveIsSkippedWithOneComplaint) {
  auto f = console_filter(L::Info, "qel_dns=debug, qel_app=loud");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->filter.enabled("qel_dns", L::Debug));
  // The skipped directive leaves the default qel_app=info in force.
  EXPECT_TRUE(f->filter.enabled("qel_app", L::Info));
  ASSERT_EQ(f->complaints.size(), 1u);
  // The complaint quotes the directive without the blank that followed the comma.
  EXPECT_EQ(f->complaints[0],
            "ignoring invalid QEL_LOG directive \"qel_app=loud\": expected one of off, error, "
            "warn, info, debug, trace");
}

}  // namespace
}  // namespace qel::log
