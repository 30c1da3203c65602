// What the session loop works with: the session runtime's share of the agent's runtime state,
// and the neighbours it calls (enrollment, the channel supervisor, the baking power-off)
// behind callables.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/apps/converge_loop.h"
#include "agent/apps/node_summary.h"
#include "agent/logs/log_buffer.h"
#include "agent/node_services/node_services.h"
#include "agent/session/agent_error.h"
#include "rt/backoff.h"
#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/result.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace qel::agent {

// The running converge loop: its summary feed, its own token and its task.
struct ConvergeHandle {
  rt::WatchSender<std::optional<NodeSummary>> summaries;
  rt::CancellationToken token;
  rt::TaskHandle<void> task;
};

// Converge loops that were told to stop, kept so that the process can wait for them to stop
// their apps before it exits.
class StoppedConvergeLoops {
 public:
  void add(rt::TaskHandle<void> task);
  // Waits for every loop added so far to end.
  boost::asio::awaitable<void> join_all();

 private:
  std::mutex mu_;
  std::vector<rt::TaskHandle<void>> tasks_;
};

// The loop's fixed durations. Tests shrink them; the server still names its interval in
// whole seconds. A beat is limited to the interval or `beat_limit`, whichever is less, each
// second of it `limit_second` long: a test can beat often and still give each beat long.
struct SessionTimings {
  std::chrono::nanoseconds second = std::chrono::seconds(1);  // one second of the interval
  std::chrono::nanoseconds limit_second = std::chrono::seconds(1);
  std::chrono::nanoseconds beat_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds disconnect_limit = std::chrono::seconds(5);
};

// Owned by the session loop while it runs; used by one task at a time.
struct SessionContext {
  boost::asio::any_io_executor executor{};  // where the converge loop is spawned
  std::string server_url{};               // HTTP form of the server URL
  std::optional<std::string> token{};     // registration token
  rt::Backoff backoff = rt::runtime_backoff();
  NodeServices node{};  // its client must carry the node's ProofSigner
  std::shared_ptr<LogBuffer> log_buffer{};
  std::optional<ConvergeHandle> converge{};
  bool baking = false;  // from the latest well-formed summary
  SessionTimings timings{};
  // Given to the converge loop; see ConvergeInputs::make_apps.
  std::function<std::shared_ptr<ConvergeApps>(const NodeServices&)> converge_apps{};
  ConvergeTimings converge_timings{};
  std::shared_ptr<StoppedConvergeLoops> stopped_loops = std::make_shared<StoppedConvergeLoops>();
};

struct SessionHooks {
  // Enrolls the node (the refused id as `previous_id` when re-enrolling), stores the new id
  // and returns it; AgentError::Cancelled when the token fired during its waits.
  std::function<boost::asio::awaitable<EnrollResult>(SessionContext&,
                                                     std::optional<std::string> previous_id)>
      enroll;
  // Spawns the channel supervisor of one session. It signals `heartbeat_wake` when the server
  // terminates the node. The loop never awaits the task; it aborts it when the session ends.
  std::function<rt::TaskHandle<void>(SessionContext&, std::string node_id,
                                     std::shared_ptr<rt::Notify> heartbeat_wake)>
      start_channel_supervisor;
  // Powers off a terminated baking node. The production hook ends the process.
  std::function<boost::asio::awaitable<void>()> power_off;
};

}  // namespace qel::agent
