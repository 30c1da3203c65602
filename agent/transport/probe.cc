#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/transport/connect_check.h"
#include "agent/transport/select.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<ProbeOutcome> attempt(const ServerTarget& target,
                                      std::shared_ptr<grpc::Channel> channel,
                                      const PingCall& ping) {
  if (auto checked = co_await check_connection(target); !checked) {
    co_return ProbeOutcome{ProbeOutcome::Kind::Unreachable, checked.error().message()};
  }
  co_return classify_ping(co_await ping(std::move(channel)));
}

asio::awaitable<void> sleep(std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<ProbeOutcome> probe_transport(const ServerTarget& target,
                                              std::chrono::nanoseconds limit,
                                              const PingCall& ping) {
  auto channel = build_channel(target, Transport::NativeGrpc);
  if (!channel) co_return ProbeOutcome{ProbeOutcome::Kind::Unreachable, channel.error().message()};
  auto result = co_await (attempt(target, std::move(*channel), ping) || sleep(limit));
  if (result.index() == 1) co_return no_reply_within(limit);
  co_return std::get<0>(std::move(result));
}

}  // namespace qel::agent
