#include "agent/channel/channel.h"

#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <span>

#include "agent/apps/endpoint_report.h"
#include "agent/channel/log_stream.h"
#include "agent/channel/terminal.h"
#include "agent/logs/log_buffer.h"
#include "agent/plugins/plugin_hub.h"
#include "agent/pool_loopback/pool_addresses.h"
#include "agent/resolver/resolver_state_proto.h"
#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/blocking.h"
#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/task.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::channel";

std::span<const std::byte> as_bytes(const std::string& data) {
  return std::as_bytes(std::span(data.data(), data.size()));
}

std::string joined(const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

using OutboundFrames = std::shared_ptr<rt::QueueReceiver<v1::ClientFrame>>;

// The request side of the call: the queued frames, written one at a time in queue order.
// When the call is over the writer ends and closes the queue for every producer.
boost::asio::awaitable<void> write_outbound(std::shared_ptr<ChannelStream> stream,
                                            OutboundFrames frames) {
  while (auto frame = co_await frames->recv()) {
    if (!co_await stream->write(*frame)) {
      frames->close();
      co_return;
    }
  }
  co_await stream->writes_done();
}

// Closing joins the sessions' threads: off the I/O threads, and owned by the job so that an
// abort of the channel meanwhile cannot free them under it. Not a coroutine, so that the job's
// capture is written in no co_await expression (g++ 12 coroutine rule 2, ARCHITECTURE.md).
boost::asio::awaitable<void> close_terminals(std::shared_ptr<TerminalMap> terminals) {
  return rt::spawn_blocking([terminals] { close_all_terminals(*terminals); });
}

// The channel's terminals, closed however the channel's task ends. The outbound queue is
// closed first: a reader thread waiting for room in it returns at once instead of waiting for
// a writer that may be stuck behind the server's flow control. On an abort the sessions are
// handed to the blocking pool unawaited, so no I/O thread waits for their threads.
struct ChannelTerminals {
  OutboundFrames frames;
  std::shared_ptr<TerminalMap> map;

  ChannelTerminals(OutboundFrames f, std::shared_ptr<TerminalMap> m)
      : frames(std::move(f)), map(std::move(m)) {}
  ChannelTerminals(const ChannelTerminals&) = delete;
  ChannelTerminals& operator=(const ChannelTerminals&) = delete;
  ~ChannelTerminals() {
    if (!map) return;
    frames->close();
    // Nobody waits for the job, which may outlive the runtime: it must hold none of its
    // executors (the exit forwarders are started no more).
    map->executor = boost::asio::any_io_executor();
    rt::spawn_blocking_detached([map = std::move(map)] { close_all_terminals(*map); });
  }

  // The normal end: the queue closed, then every session closed while the caller waits.
  boost::asio::awaitable<void> close() {
    frames->close();
    return close_terminals(std::move(map));
  }
};

}  // namespace

boost::asio::awaitable<bool> dispatch_server_frame(const v1::ServerFrame& frame,
                                                   DispatchContext& ctx) {
  NodeServices& node = *ctx.node;
  const std::string& node_id = ctx.node_id;
  switch (frame.kind_case()) {
    case v1::ServerFrame::kTermOpen: {
      const auto& m = frame.term_open();
      QEL_DEBUG(kTarget, "term open", {"node_id", node_id}, {"session_id", m.session_id()},
                {"cols", m.cols()}, {"rows", m.rows()});
      open_terminal(*ctx.terminals, ctx.out, m.session_id(), m.cols(), m.rows());
      break;
    }
    case v1::ServerFrame::kTermInput:
      write_terminal_input(*ctx.terminals, ctx.out, frame.term_input().session_id(),
                           as_bytes(frame.term_input().data()));
      break;
    case v1::ServerFrame::kTermCtrl: {
      const auto& m = frame.term_ctrl();
      QEL_DEBUG(kTarget, "term ctrl", {"node_id", node_id}, {"session_id", m.session_id()},
                {"op", m.op()});
      handle_term_ctrl(*ctx.terminals, ctx.out, m.session_id(), m.op(), m.cols(), m.rows(),
                       m.signal());
      break;
    }
    case v1::ServerFrame::kPing: {
      v1::ClientFrame pong;
      pong.mutable_pong()->set_nonce(frame.ping().nonce());
      if (!co_await ctx.out.send(std::move(pong))) {
        QEL_DEBUG(kTarget, "outbound channel closed; ending channel loop", {"node_id", node_id});
        co_return false;
      }
      break;
    }
    case v1::ServerFrame::kTerminate:
      QEL_DEBUG(kTarget, "terminate pushed by server; heartbeating now", {"node_id", node_id});
      if (ctx.heartbeat_wake) ctx.heartbeat_wake->notify_one();
      break;
    case v1::ServerFrame::kPluginLine:
      if (node.plugin_hub) {
        node.plugin_hub->route_host_line(frame.plugin_line().app(), frame.plugin_line().data());
      }
      break;
    case v1::ServerFrame::kPluginClose:
      if (node.plugin_hub) node.plugin_hub->reannounce_later(frame.plugin_close().app());
      break;
    case v1::ServerFrame::kResolverState: {
      const auto& state = frame.resolver_state();
      const auto applied = node.resolver_store.apply(resolver_state_from_proto(state));
      QEL_DEBUG(kTarget,
                applied == ResolverStore::Applied::yes ? "resolver state applied"
                                                       : "stale resolver state ignored",
                {"node_id", node_id}, {"project", state.project()}, {"revision", state.revision()});
      break;
    }
    case v1::ServerFrame::kMemberAddresses: {
      const auto& push = frame.member_addresses();
      if (!node.pool_addresses) break;
      const bool applied = node.pool_addresses->publish(push);
      QEL_DEBUG(kTarget, applied ? "pool addresses applied" : "stale pool addresses ignored",
                {"node_id", node_id}, {"revision", push.revision()},
                {"held", static_cast<std::uint64_t>(push.addresses_size())});
      break;
    }
    case v1::ServerFrame::kCertificatesIssued:
      QEL_INFO(kTarget, "public certificates issued; re-converging apps", {"node_id", node_id},
               {"services", joined(frame.certificates_issued().names())});
      if (node.certificates_issued) node.certificates_issued->notify_waiters();
      break;
    case v1::ServerFrame::KIND_NOT_SET:
      break;
  }
  co_return true;
}

boost::asio::awaitable<CallResult<void>> run_channel(ChannelInputs inputs) {
  NodeServices& node = inputs.node;
  const std::string node_id = inputs.client.node_id();
  auto [out, receiver] = rt::queue_channel<v1::ClientFrame>(inputs.options.outbound_capacity);
  auto frames = std::make_shared<rt::QueueReceiver<v1::ClientFrame>>(std::move(receiver));

  QEL_DEBUG(kTarget, "opening bidirectional channel", {"node_id", node_id});
  // No repeat after a clock-skew refusal: the supervisor's next attempt signs afresh.
  auto opened = co_await inputs.client.open_channel();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto stream = std::make_shared<ChannelStream>(std::move(*opened));
  QEL_DEBUG(kTarget, "bidirectional channel open", {"node_id", node_id});

  auto executor = co_await boost::asio::this_coro::executor;
  rt::AbortOnDrop<void> writer(rt::spawn(executor, write_outbound(stream, frames)));

  std::uint64_t generation = 0;
  if (node.plugin_hub) {
    // Attached before any first message is replayed, so a provider registering meanwhile is
    // announced by the hub itself.
    auto attached = node.plugin_hub->set_sender(out);
    generation = attached.generation;
    auto announcing =
        announce_first_messages(node.plugin_hub, out, std::move(attached.first_messages));
    co_await std::move(announcing);
  }

  rt::AbortOnDrop<void> snapshot;
  if (node.endpoint_store) {
    snapshot.reset(rt::spawn(
        executor, reassert_endpoint_statuses(inputs.client, node_id, node.endpoint_store)));
  }

  rt::CancellationToken stop_streamer;
  rt::AbortOnDrop<void> streamer;
  if (inputs.log_buffer) {
    streamer.reset(rt::spawn(executor, stream_logs(node_id, inputs.log_buffer, out, stop_streamer,
                                                   inputs.options.log_flush_interval)));
  }

  ChannelTerminals terminals{
      frames, std::make_shared<TerminalMap>(
                  TerminalMap{.executor = executor, .shell = inputs.options.terminal_shell})};

  DispatchContext ctx{node_id, out, &inputs.node, terminals.map.get(), inputs.heartbeat_wake};
  CallResult<void> result;
  for (;;) {
    auto next = co_await stream->read();
    if (!next) {
      QEL_DEBUG(kTarget, "channel stream error", {"node_id", node_id},
                {"code", code_name(next.error().code)}, {"error", next.error().message});
      result = std::unexpected(std::move(next.error()));
      break;
    }
    if (!*next) {
      QEL_DEBUG(kTarget, "server closed the channel stream", {"node_id", node_id});
      break;
    }
    if (!co_await dispatch_server_frame(**next, ctx)) break;
  }

  auto closing = terminals.close();
  co_await std::move(closing);
  if (node.plugin_hub) node.plugin_hub->clear_sender(generation);
  stop_streamer.cancel();
  if (auto handle = streamer.take()) {
    (void)co_await handle->join();  // a failure of the streamer ends nothing more
  }
  snapshot.reset();
  co_return result;
}

}  // namespace qel::agent
