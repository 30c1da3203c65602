// The request path under random and mutated inputs, a bounded run of what the libFuzzer
// target (fuzz/dns_request) explores without bound.
#include <gtest/gtest.h>

#include <random>

#include "tests/dns/request_path.h"

namespace qel::dns {
namespace {

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (auto type : {rrtype::kA, rrtype::kAaaa, rrtype::kSrv, rrtype::kAny, std::uint16_t{252}})
    out.push_back(*encode_query(0x1234, *DnsName::from_text("Api.Web.corp.internal"), type, 1232));
  auto q = out.front();
  q[2] |= 0x20;  // OPCODE NOTIFY
  out.push_back(q);
  q = out.front();
  q[5] = 2;  // two questions announced
  out.push_back(q);
  out.push_back(Bytes{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1});  // self pointer
  // Without EDNS, and with EDNS options (a cookie, then padding too).
  q = out.front();
  q.resize(q.size() - 11);
  q[11] = 0;
  out.push_back(q);
  q = out.front();
  const Bytes cookie{0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes padding{0, 12, 0, 3, 0, 0, 0};
  q[q.size() - 1] = static_cast<std::uint8_t>(cookie.size());
  q.insert(q.end(), cookie.begin(), cookie.end());
  out.push_back(q);
  q[q.size() - cookie.size() - 1] = static_cast<std::uint8_t>(cookie.size() + padding.size());
  q.insert(q.end(), padding.begin(), padding.end());
  out.push_back(q);
  out.push_back(Bytes{0x12, 0x34, 0x01});
  return out;
}

Bytes mutate(Bytes in, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  switch (pick(4)) {
    case 0:  // flip bytes
      for (std::size_t i = 0, n = 1 + pick(3); i < n && !in.empty(); ++i)
        in[pick(in.size() - 1)] = static_cast<std::uint8_t>(rng());
      break;
    case 1:  // cut short
      in.resize(pick(in.size()));
      break;
    case 2:  // insert bytes
      for (std::size_t i = 0, n = 1 + pick(8); i < n; ++i)
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())), static_cast<std::uint8_t>(rng()));
      break;
    case 3:  // repeat a slice (long names, many records)
      if (!in.empty()) {
        auto from = pick(in.size() - 1);
        auto len = pick(in.size() - from);
        Bytes slice(in.begin() + static_cast<std::ptrdiff_t>(from),
                    in.begin() + static_cast<std::ptrdiff_t>(from + len));
        in.insert(in.end(), slice.begin(), slice.end());
      }
      break;
    default:  // random bytes with a plausible header
      in.assign(12 + pick(300), 0);
      for (auto& b : in) b = static_cast<std::uint8_t>(rng());
      in[2] &= 0x7f;
      break;
  }
  return in;
}

TEST(RequestPath, HoldsItsRulesForMutatedInputs) {
  std::mt19937 rng(20240611);  // fixed: a failure replays
  auto corpus = seeds();
  for (const auto& s : corpus) {
    auto broken = fuzz::exercise_request_path(s);
    ASSERT_FALSE(broken.has_value()) << *broken;
  }
  for (int i = 0; i < 4000; ++i) {
    auto input = mutate(corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(rng)], rng);
    auto broken = fuzz::exercise_request_path(input);
    ASSERT_FALSE(broken.has_value()) << *broken << " at input " << i;
    if (i % 16 == 0 && input.size() < 2000) corpus.push_back(std::move(input));
  }
}

}  // namespace
}  // namespace qel::dns
