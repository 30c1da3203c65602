#include "agent/session/session_opened.h"

#include "agent/apps/converge_loop.h"
#include "agent/node/state.h"
#include "log/log.h"
#include "proto/agent.pb.h"
#include "rt/blocking.h"

namespace qel::agent {

namespace {

constexpr std::string_view kTarget = "qel_agent::runtime";

// A plain function, so that the job's capture is written in no co_await expression (g++ 12
// coroutine rule 2, ARCHITECTURE.md).
boost::asio::awaitable<void> write_interval_off_thread(const std::filesystem::path& dir,
                                                       std::uint64_t seconds) {
  return rt::spawn_blocking([dir, seconds] { write_heartbeat_interval(dir, seconds); });
}

}  // namespace

boost::asio::awaitable<std::uint64_t> handle_session_opened(SessionContext& ctx,
                                                            const v1::ConnectResponse& response,
                                                            const std::string& node_id) {
  auto document = SummaryDocument::read(response.summary_json());
  if (!document) {
    QEL_ERROR(kTarget, "malformed Connect summary JSON; skipping converge push (session kept)",
              {"node_id", node_id});
    co_return 0;
  }
  const std::uint64_t interval = response.heartbeat_interval_secs();
  QEL_INFO(kTarget, "runtime session opened", {"pool", string_member(document->value(), "pool")},
           {"node_name", string_member(document->value(), "node_name")},
           {"heartbeat_interval_secs", interval});
  if (interval != 0) co_await write_interval_off_thread(ctx.node.data_dir, interval);

  NodeSummary summary = build_node_summary(*document, node_id, ctx.server_url);
  const std::uint64_t version = summary.version;
  ctx.baking = summary.baking;

  if (ctx.converge) {
    // A loop that has ended is not restarted; its summary is dropped.
    if (ctx.converge->summaries.receiver_count() > 0) {
      ctx.converge->summaries.send(std::move(summary));
    }
    co_return version;
  }
  auto [sender, receiver] = rt::watch_channel<std::optional<NodeSummary>>(std::nullopt);
  rt::CancellationToken converge_token;
  ConvergeInputs inputs{.summaries = std::move(receiver),
                        .node = ctx.node,
                        .converge = converge_token,
                        .make_apps = ctx.converge_apps,
                        .timings = ctx.converge_timings};
  // Not awaited: the loop ends through its token or when the feed is dropped.
  auto task = rt::spawn(ctx.executor, converge_loop(std::move(inputs)));
  sender.send(std::move(summary));
  ctx.converge.emplace(
      ConvergeHandle{std::move(sender), std::move(converge_token), std::move(task)});
  co_return version;
}

void stop_converge_loop(SessionContext& ctx) {
  if (!ctx.converge) return;
  ConvergeHandle handle = std::move(*ctx.converge);
  ctx.converge.reset();
  handle.token.cancel();
  ctx.stopped_loops->add(std::move(handle.task));
  // `handle` goes out of scope here, dropping the summary sender after the cancellation.
}

void StoppedConvergeLoops::add(rt::TaskHandle<void> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
}

boost::asio::awaitable<void> StoppedConvergeLoops::join_all() {
  std::vector<rt::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (const auto& task : tasks) (void)co_await task.join();
}

}  // namespace qel::agent
