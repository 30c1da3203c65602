// What g++ 12 gets wrong with temporaries in coroutines, measured: each form counts the
// constructions and destructions of a type with a destructor but no memory, so a temporary
// destroyed twice shows as one destruction too many instead of corrupting the heap. The forms
// the g++ 12 coroutine rules of ARCHITECTURE.md forbid destroy one twice on g++ 12 (and none on
// a compiler without the fault); the forms they allow are balanced.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/runtime.h"

namespace qel::rt {
namespace {

using boost::asio::awaitable;

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr int kExtraDestructions = 1;
#else
constexpr int kExtraDestructions = 0;
#endif

std::atomic<int> made{0};
std::atomic<int> gone{0};

struct Counted {
  int value = 1;
  Counted() { ++made; }
  Counted(const Counted& o) : value(o.value) { ++made; }
  Counted(Counted&& o) noexcept : value(o.value) { ++made; }
  ~Counted() { ++gone; }
};

struct Aggregate {
  Counted counted;
  int extra = 1;
};

// An aggregate whose member with a destructor is left to its default initialiser.
struct WithDefault {
  Counted counted{};
  bool flag = false;
};

// Really suspends, so the temporaries live across a suspension as they do in the agent.
awaitable<void> suspend() { co_await boost::asio::post(boost::asio::use_awaitable); }

template <class T>
awaitable<int> take(T t) {
  co_await suspend();
  if constexpr (std::is_invocable_v<T&>) {
    co_return t();
  } else {
    co_return 1;
  }
}

awaitable<Counted> make_counted() {
  co_await suspend();
  co_return Counted();
}

awaitable<bool> yes() {
  co_await suspend();
  co_return true;
}

// A receiver whose wait is a member coroutine, used as a coroutine parameter.
struct Receiver {
  Counted counted;
  awaitable<bool> changed() {
    co_await suspend();
    co_return counted.value == 1;
  }
  awaitable<std::optional<Counted>> recv() {
    co_await suspend();
    co_return std::nullopt;
  }
};

// ---- Forms g++ 12 miscompiles ----

awaitable<int> braced_aggregate() { co_return co_await take(Aggregate{}); }
awaitable<int> designated_aggregate() {
  co_return co_await take(Aggregate{.counted = Counted(), .extra = 2});
}
awaitable<int> parenthesised_aggregate() {
  Counted named;
  co_return co_await take(Aggregate(named, 2));
}
awaitable<int> lambda_capturing_a_value() {
  co_return co_await take([c = Counted()] { return c.value; });
}
awaitable<int> aggregate_beside_the_await() {
  Counted named;
  co_return co_await take(named) + Aggregate{}.extra;
}
awaitable<int> named_aggregate_whose_braces_hold_the_await() {
  // The defaulted member is destroyed at the statement's end and again with `w`.
  WithDefault w{.flag = co_await yes()};
  co_return w.counted.value + w.flag;
}
awaitable<int> class_typed_conditional(bool up) {
  Counted c = up ? co_await make_counted() : Counted();
  co_return c.value;
}

// ---- Forms compiled correctly ----

awaitable<int> if_condition_on_a_parameter(Receiver rx) {
  int n = 0;
  if (!co_await rx.changed()) n = -1;
  if (co_await take(Counted()) == 1) ++n;
  if (auto v = co_await rx.recv(); !v) ++n;
  co_return n;
}
awaitable<int> while_and_switch_conditions(Receiver rx) {
  int n = 0;
  while (auto v = co_await rx.recv()) ++n;
  switch (co_await take(Counted())) {
    case 1:
      ++n;
      break;
    default:
      break;
  }
  co_return n;
}
awaitable<int> scalar_conditional(bool up) {
  Counted named;
  const bool a = up ? co_await yes() : co_await yes();
  const int b = up ? co_await take(named) : co_await take(Counted());
  co_return a + b;
}
awaitable<int> constructed_temporaries() {
  co_return co_await take(Counted()) + co_await take(Aggregate()) +
      co_await take(std::make_pair(Counted(), 1));
}
awaitable<int> named_then_moved() {
  Aggregate a{};
  auto f = [c = Counted()] { return c.value; };
  co_return co_await take(std::move(a)) + co_await take(std::move(f));
}
awaitable<int> aggregate_with_defaults_in_a_statement_without_await() {
  WithDefault w{.flag = true};
  co_await suspend();
  co_return w.counted.value + w.flag;
}
awaitable<int> lambda_capturing_references() {
  Counted named;
  co_return co_await take([&named] { return named.value; });
}

TEST(CoroutineTemporaries, OnlyTheFormsTheRulesForbidDestroyATemporaryTwice) {
  Runtime rt(2);
  const struct {
    const char* name;
    std::function<awaitable<int>()> form;
    bool forbidden;
  } cases[] = {
      {"braced aggregate", braced_aggregate, true},
      {"designated aggregate", designated_aggregate, true},
      {"parenthesised aggregate", parenthesised_aggregate, true},
      {"lambda capturing a value", lambda_capturing_a_value, true},
      {"aggregate beside the await", aggregate_beside_the_await, true},
      {"named aggregate whose braces hold the await", named_aggregate_whose_braces_hold_the_await,
       true},
      {"class-typed conditional, awaited side", [] { return class_typed_conditional(true); },
       true},
      {"class-typed conditional, other side", [] { return class_typed_conditional(false); },
       true},
      {"if condition on a parameter", [] { return if_condition_on_a_parameter(Receiver()); },
       false},
      {"while and switch conditions", [] { return while_and_switch_conditions(Receiver()); },
       false},
      {"scalar conditional, first side", [] { return scalar_conditional(true); }, false},
      {"scalar conditional, second side", [] { return scalar_conditional(false); }, false},
      {"constructed temporaries", constructed_temporaries, false},
      {"named, then moved", named_then_moved, false},
      {"lambda capturing references", lambda_capturing_references, false},
      {"aggregate with defaults in a statement without await",
       aggregate_with_defaults_in_a_statement_without_await, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made = 0;
    gone = 0;
    (void)rt.block_on(c.form());
    EXPECT_EQ(gone - made, c.forbidden ? kExtraDestructions : 0)
        << made << " made, " << gone << " destroyed";
  }
}

}  // namespace
}  // namespace qel::rt
