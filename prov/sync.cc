/*
 * Sends the provider's inventory to the host and feeds the reply back into the same handler. Both
 * spawn functions wrap the one coroutine sync_inventory: one runs it once, the other loops over it
 * with a sleep before each pass. Handler and session travel as shared pointers held by value, so a
 * running task keeps both alive.
 */
#include "prov/sync.h"

#include <limits>
#include <utility>

#include "log/log.h"
#include "prov/messages.h"
#include "prov/plugin_session.h"
#include "rt/time.h"

namespace qel::prov {
namespace {

constexpr std::string_view kTarget = "qel_prov::runtime";

}  // namespace

std::int64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

std::int64_t unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

boost::asio::awaitable<void> sync_inventory(std::shared_ptr<ProviderHandler> handler,
                                            std::shared_ptr<PluginSession> session) {
  // Read before the handler is awaited, so a slow inventory is not stamped later than the moment
  // its collection began.
  const std::int64_t taken_at = unix_millis();
  std::optional<SyncParams> record = co_await handler->inventory();
  if (!record) co_return;
  // A time the handler set itself wins over the one taken above.
  if (!record->inventory_at_ms) record->inventory_at_ms = taken_at;
  auto result =
      co_await session->request(std::string(kMethodProviderSync), sync_params_to_value(*record));
  // Both branches below replace this value, so a failed request and an undecodable reply meet in
  // one logging path.
  RpcResult<SyncResult> decoded = std::unexpected(RpcCodecError::message(""));
  if (result) {
    decoded = sync_result_from_value(*result);
  } else {
    decoded = std::unexpected(std::move(result.error()));
  }
  if (!decoded) {
    QEL_WARN(kTarget, "provider inventory sync failed", {"error", decoded.error().display()});
    co_return;
  }
  co_await handler->apply_sync(std::move(*decoded));
}

void spawn_initial_sync(std::shared_ptr<ProviderHandler> handler,
                        std::shared_ptr<PluginSession> session) {
  // Taken before the session pointer is moved into the coroutine, since the moved-from pointer is
  // null.
  auto executor = session->executor();
  rt::spawn(std::move(executor), sync_inventory(std::move(handler), std::move(session)));
}

namespace {

boost::asio::awaitable<void> sync_periodically(std::shared_ptr<ProviderHandler> handler,
                                               std::shared_ptr<PluginSession> session) {
  for (;;) {
    co_await rt::sleep_for(session->options().sync_period);
    // Tested after the sleep, so a session stopped meanwhile gets no further pass, though the task
    // may linger for up to one period.
    if (session->is_stopped()) co_return;
    co_await sync_inventory(handler, session);
  }
}

}  // namespace

rt::TaskHandle<void> spawn_periodic_sync(std::shared_ptr<ProviderHandler> handler,
                                         std::shared_ptr<PluginSession> session) {
  auto executor = session->executor();
  return rt::spawn(std::move(executor), sync_periodically(std::move(handler), std::move(session)));
}

}  // namespace qel::prov
