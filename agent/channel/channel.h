// One lifetime of the OpenChannel stream: the outbound queue and its writer, the plugin hub
// attachment, the endpoint-status snapshot and log streamer side tasks, the dispatch of every
// server push to its owner, and the clean-up when the stream ends.
//
//   ChannelInputs inputs{client, log_buffer, node, heartbeat_wake};
//   auto ended = co_await run_channel(inputs);   // ok: the server ended it; else its status
//
// Every upstream frame goes through the one bounded outbound queue, in one of three ways
// fixed per frame kind: awaited (Pong, LogBatch, TermExit, PluginLine), a blocking send from
// an OS thread (TermOutput), or an attempt that drops the frame when the queue is full or
// closed (TermOpened, TermError, the detach PluginClosed).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/node_services/node_services.h"
#include "agent/server/call_status.h"
#include "agent/server/client.h"
#include "agent/server/outbound.h"

namespace qel::agent {

class LogBuffer;
struct TerminalMap;

inline constexpr std::size_t kOutboundCapacity = 512;

struct ChannelOptions {
  std::size_t outbound_capacity = kOutboundCapacity;
  // The log streamer's periodic flush.
  std::chrono::nanoseconds log_flush_interval = std::chrono::milliseconds(250);
  // The program terminal sessions run; empty: the pseudo-terminal facility's default shell.
  std::vector<std::string> terminal_shell{};
};

// Clones of the session's shared handles; the client carries the node id and the proof signer.
// Server pushes go to their owners among the node's services.
struct ChannelInputs {
  AgentServiceClient client;
  std::shared_ptr<LogBuffer> log_buffer;
  NodeServices node;
  // The session loop's heartbeat wait: one stored wake-up on a Terminate push.
  std::shared_ptr<rt::Notify> heartbeat_wake;
  ChannelOptions options = {};
};

// Opens the stream and serves it until it ends. Success when the server ended the stream or
// the outbound queue closed; the status when the call could not be made or the stream failed.
// Cancelling it (task abort) cancels the call and aborts the side tasks; the outbound queue is
// then closed and the terminal sessions are closed on the blocking pool, unawaited.
boost::asio::awaitable<CallResult<void>> run_channel(ChannelInputs inputs);

namespace v1 {
class ServerFrame;
}

// What the dispatch of one frame needs; lives on the channel's task.
struct DispatchContext {
  std::string node_id;
  OutboundSender out;
  NodeServices* node = nullptr;
  TerminalMap* terminals = nullptr;
  std::shared_ptr<rt::Notify> heartbeat_wake;
};

// Hands one server frame to its owner. False when the outbound queue is closed (the answer to
// a Ping could not be queued) and the channel must end; a Pong waits for room in the queue.
boost::asio::awaitable<bool> dispatch_server_frame(const v1::ServerFrame& frame,
                                                   DispatchContext& ctx);

}  // namespace qel::agent
