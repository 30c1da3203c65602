/*
 * Relays one DNS question to a list of upstream servers and turns the first usable response into
 * an answer. forward_query encodes the question once, then runs forward_udp against each upstream
 * in turn, with forward_tcp as a second step when the UDP response is truncated. Both exchanges
 * wait without a limit of their own, so each runs inside bounded, which races it against a timer.
 * Socket and decoding errors travel as values and end up as an Attempt, whose outcome decides
 * whether the loop stops or moves on.
 */
#include "agent/resolver/forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include <array>

#include "dns/listen.h"
#include "log/log.h"

namespace qel::agent {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "qel_agent::resolver";
// Makes an asio operation yield its error code as a tuple element instead of throwing it, so each
// step can name itself in the error it returns.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Query IDs must be unguessable: an off-path attacker who guesses one can answer for the
// upstream.
Result<std::uint16_t> random_id() {
  std::array<unsigned char, 2> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail("no random query ID");
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// The question is optional in a decoded message, so its presence is tested before its fields are
// read.
bool answers_query(const dns::DnsMessage& m, const ForwardedQuery& q) {
  return m.qr && m.id == q.id && m.question && m.question->name == q.question.name &&
         m.question->type == q.question.type && m.question->rclass == q.question.rclass;
}

Error io_error(std::string_view step, const boost::system::error_code& ec) {
  return Error(std::string(step) + ": " + dns::io_error_text(ec));
}

enum class Outcome { Answered, TimedOut, Failed };

// `message` is set only when the outcome is Answered; the other two outcomes carry none.
struct Attempt {
  Outcome outcome = Outcome::Failed;
  std::optional<dns::DnsMessage> message;
};

// Runs one exchange under a time limit.
template <class Exchange>
asio::awaitable<Attempt> bounded(Exchange exchange, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to finish cancels the other. Index 0 is the exchange and index 1 the timer. An
  // exchange that returns an error value also counts as finished, so a refused connection ends the
  // wait at once instead of using up the limit.
  auto r = co_await (std::move(exchange) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return Attempt{Outcome::TimedOut, std::nullopt};
  auto& result = std::get<0>(r);
  if (!result) co_return Attempt{Outcome::Failed, std::nullopt};
  co_return Attempt{Outcome::Answered, std::move(*result)};
}

dns::DnsAnswer to_answer(dns::DnsMessage m, bool truncated) {
  dns::DnsAnswer a;
  a.answers = std::move(m.answers);
  a.authority = std::move(m.authority);
  a.additionals = std::move(m.additionals);  // OPT already left out by the decoder
  a.rcode = m.rcode;
  // The data comes from another server, so the answer never claims authority, even if the
  // upstream's response did.
  a.authoritative = false;
  a.truncated = truncated;
  return a;
}

}  // namespace

asio::awaitable<Result<dns::DnsMessage>> forward_udp(udp::endpoint upstream,
                                                     const ForwardedQuery& query) {
  udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The local address must be of the upstream's family for the connect to work; port 0 lets the
  // system pick a free port for this exchange.
  auto local = upstream.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  sock.open(local.protocol(), ec);
  if (!ec) sock.bind(local, ec);
  if (ec) co_return std::unexpected(io_error("bind UDP socket", ec));
  // Connecting a UDP socket sends nothing, but makes the kernel deliver only datagrams that come
  // from this upstream's address and port.
  if (auto [e] = co_await sock.async_connect(upstream, kTuple); e)
    co_return std::unexpected(io_error("connect UDP socket", e));
  if (auto [e, n] = co_await sock.async_send(asio::buffer(query.wire), kTuple); e)
    co_return std::unexpected(io_error("send query", e));
  // As large as the payload size that forward_query announces in the query, so a response that
  // respects it fits in one receive.
  std::array<std::uint8_t, kForwardEdnsPayload> buf{};
  while (true) {
    auto [e, n] = co_await sock.async_receive(asio::buffer(buf), kTuple);
    if (e) co_return std::unexpected(io_error("receive answer", e));
    auto m = dns::decode_message(std::span(buf.data(), n));
    if (!m) co_return std::unexpected(m.error().prefixed("decode answer"));
    if (answers_query(*m, query)) co_return std::move(*m);
    // Not the answer to this query (stale, or forged): keep waiting for the real one.
  }
}

asio::awaitable<Result<dns::DnsMessage>> forward_tcp(udp::endpoint upstream,
                                                     const ForwardedQuery& query) {
  if (query.wire.size() > 65535) co_return fail("query longer than 65535 bytes");
  tcp::socket sock(co_await asio::this_coro::executor);
  if (auto [e] = co_await sock.async_connect(tcp::endpoint(upstream.address(), upstream.port()), kTuple); e)
    co_return std::unexpected(io_error("connect", e));
  // The length goes out high byte first. A 300-byte query gives 1 and 44, since 300 = 1 * 256 +
  // 44; a longer query than 65535 bytes would not fit, hence the check above.
  std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(query.wire.size() >> 8),
                                  static_cast<std::uint8_t>(query.wire.size())};
  // Prefix and query are gathered into one write without copying; both must stay alive until it
  // completes, which `len` and the caller's `query` do.
  std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(query.wire)};
  if (auto [e, n] = co_await asio::async_write(sock, out, kTuple); e)
    co_return std::unexpected(io_error("send query", e));
  // `len` is reused for the reply's prefix now that the write has finished with it.
  if (auto [e, n] = co_await asio::async_read(sock, asio::buffer(len), kTuple); e)
    co_return std::unexpected(io_error("receive answer length", e));
  dns::Bytes body((std::size_t{len[0]} << 8) | len[1]);
  if (auto [e, n] = co_await asio::async_read(sock, asio::buffer(body), kTuple); e)
    co_return std::unexpected(io_error("receive answer", e));
  auto m = dns::decode_message(body);
  if (!m) co_return std::unexpected(m.error().prefixed("decode answer"));
  // Unlike over UDP, a mismatch ends the exchange: the connection was opened for this single
  // query, so there is no later reply to wait for.
  if (!answers_query(*m, query)) co_return fail("answer does not match the query");
  co_return std::move(*m);
}

// The arguments are taken by value because the coroutine reads them after it has been suspended,
// when the caller's own objects may be gone.
asio::awaitable<dns::DnsAnswer> forward_query(std::vector<udp::endpoint> upstreams, dns::DnsName name,
                                              std::uint16_t type, ForwardLimits limits) {
  if (upstreams.empty()) co_return dns::answer_code(dns::Rcode::Refused);
  auto id = random_id();
  if (!id) co_return dns::answer_code(dns::Rcode::ServFail);
  auto wire = dns::encode_query(*id, name, type, kForwardEdnsPayload);
  if (!wire) co_return dns::answer_code(dns::Rcode::ServFail);
  // Lives in this coroutine's frame for the whole loop, since both exchanges hold it by reference.
  // The same ID and bytes go to each upstream and to the TCP repeat.
  ForwardedQuery query{*id, dns::Question{name, type, dns::rrclass::kIn}, std::move(*wire)};
  // The limits apply per exchange, so waits add up: with the default 2 seconds, three silent
  // upstreams take about 6 seconds before SERVFAIL. A response with an error code still counts as
  // answered and stops the loop.
  for (const auto& upstream : upstreams) {
    auto udp_try = co_await bounded(forward_udp(upstream, query), limits.udp);
    if (udp_try.outcome == Outcome::TimedOut) {
      QEL_DEBUG(kTarget, "forwarded query timed out", {"upstream", dns::endpoint_text(upstream)});
      continue;
    }
    if (udp_try.outcome == Outcome::Failed) continue;
    if (!udp_try.message->tc) co_return to_answer(std::move(*udp_try.message), false);
    auto tcp_try = co_await bounded(forward_tcp(upstream, query), limits.tcp);
    if (tcp_try.outcome == Outcome::Answered) co_return to_answer(std::move(*tcp_try.message), false);
    // The TCP repeat failed, so the shortened UDP response is passed on marked as truncated. It is
    // still intact, because the move above happens only when `tc` is clear. Later upstreams are
    // not asked.
    co_return to_answer(std::move(*udp_try.message), true);
  }
  QEL_DEBUG(kTarget, "no upstream answered a forwarded query", {"name", name.to_text()});
  co_return dns::answer_code(dns::Rcode::ServFail);
}

}  // namespace qel::agent
