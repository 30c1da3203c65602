/*
 * Runs one probe attempt as a race between the real work and a timer. The work is a connection
 * check followed by a Ping, and whichever side finishes first decides the outcome.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/server/client.h"
#include "agent/server/transport/connect_check.h"
#include "agent/server/transport/select.h"
#include "proto/agent.pb.h"
#include "rt/time.h"

namespace qel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<ProbeOutcome> attempt(const ServerTarget& target,
                                      std::shared_ptr<grpc::Channel> channel) {
  // Must come before the Ping: classify_ping reads a failed call on the understanding that a
  // connection could be made.
  if (auto checked = co_await check_connection(target); !checked) {
    co_return ProbeOutcome{ProbeOutcome::Kind::Unreachable, checked.error().message()};
  }
  AgentServiceClient client(std::move(channel));
  auto reply = co_await client.ping(v1::PingRequest());
  if (!reply) co_return classify_ping(std::unexpected(std::move(reply.error())));
  co_return classify_ping(reply->pong());
}

}  // namespace

asio::awaitable<ProbeOutcome> probe_transport(const ServerTarget& target,
                                              std::chrono::nanoseconds limit) {
  auto channel = build_channel(target, Transport::NativeGrpc);
  if (!channel) co_return ProbeOutcome{ProbeOutcome::Kind::Unreachable, channel.error().message()};
  // The operator cancels the losing side and waits for it to end, so the attempt's reference to
  // the target stays valid. Index 0 is the attempt, 1 the timer.
  auto result = co_await (attempt(target, std::move(*channel)) || rt::sleep_for(limit));
  if (result.index() == 1) co_return no_reply_within(limit);
  co_return std::get<0>(std::move(result));
}

}  // namespace qel::agent
