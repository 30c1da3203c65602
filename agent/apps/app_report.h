// App status reports: what became of each assigned app, sent with ReportAppStatus. One
// function per kind of report, and a reporter that binds the client, the node id and the
// summary's version once for the apps of one summary. Failures and plain states are
// fire-and-forget: their outcome never changes the sender's course. Only the reboot
// announcement looks at the outcome.
//
//   const AppReporter reports(client, summary.node_id, summary.version);
//   co_await reports.failed("web", FailureReason::StartFailed, "start: spawn: " + error);
//   co_await reports.state("web", AppStatus::Ready);
//   auto sent = co_await reports.status("web", AppStatus::Rebooting);
//   if (!sent) QEL_WARN(..., "could not announce the reboot; restarting anyway", ...);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/server/call_status.h"
#include "agent/server/client.h"

namespace qel::agent {

enum class AppStatus {
  Failed,     // preparing, installing or starting failed, or the process exited non-zero
  Completed,  // no start command, or the process exited with 0
  Ready,      // the process started, or the provider app is attached to the plugin hub
  Rebooting,  // the install phase asked for a reboot and the node restarts now
  Stopped,    // on a baking node: installed and not started
};

// "failed", "completed", "ready", "rebooting", "stopped".
std::string_view app_status_name(AppStatus status);

// Why an app failed; reports of AppStatus::Failed only.
enum class FailureReason {
  ConfigInvalid,  // the assignment or the configuration document is not valid data
  PrepareFailed,  // resolving the artifact or the app's parameters failed
  InstallFailed,  // fetching the artifact or running the install phase failed
  StartFailed,    // starting the app failed
  ExitError,      // the process exited with a non-zero code
};

// "config-invalid", "prepare-failed", "install-failed", "start-failed", "exit-error".
std::string_view failure_reason_name(FailureReason reason);

// What a "failed" report says of an app: why, and the detail.
struct AppFailure {
  FailureReason reason = FailureReason::InstallFailed;
  std::string detail{};

  friend bool operator==(const AppFailure&, const AppFailure&) = default;
};

struct AppStatusReport {
  std::string app{};  // the app's unique name; for a malformed assignment, the entry's label
  AppStatus status = AppStatus::Ready;
  std::string detail{};                   // often empty
  std::optional<FailureReason> reason{};  // with AppStatus::Failed
  std::int32_t exit_code = 0;             // the process's code with FailureReason::ExitError
  std::uint64_t summary_version = 0;      // the summary the report belongs to
};

// Sends one report under a fresh report id, with the node id and the request proof. A
// clock-skew refusal corrects the shared proof clock and the same bytes (same report id) go
// out once more. Empty texts and zeros are left off the wire; malformed UTF-8 in the texts is
// sent as U+FFFD. Bounded by the client's call limit (and its stop); logs nothing. The outcome
// is the last attempt's.
boost::asio::awaitable<CallResult<void>> report_app_status(AgentServiceClient client,
                                                           std::string node_id,
                                                           AppStatusReport report);

// Status "failed" with the reason, the detail and the exit code (with FailureReason::ExitError
// only). Fire-and-forget: a failed report is neither logged nor retried.
boost::asio::awaitable<void> report_app_failed(AgentServiceClient client, std::string node_id,
                                               std::uint64_t summary_version, std::string app,
                                               FailureReason reason, std::string detail,
                                               std::int32_t exit_code = 0);

// A status without a reason (ready, completed, stopped) and an optional detail.
// Fire-and-forget, as report_app_failed.
boost::asio::awaitable<void> report_app_state(AgentServiceClient client, std::string node_id,
                                              std::uint64_t summary_version, std::string app,
                                              AppStatus status, std::string detail = {});

// The reports of the apps of one summary, with the client, the node id and the summary's
// version bound once. Each call copies what it binds into the awaitable it returns, so the
// reporter need not outlive a report.
class AppReporter {
 public:
  AppReporter() = default;  // reports nothing until assigned
  AppReporter(AgentServiceClient client, std::string node_id, std::uint64_t summary_version)
      : client_(std::move(client)),
        node_id_(std::move(node_id)),
        summary_version_(summary_version) {}

  // report_app_failed.
  boost::asio::awaitable<void> failed(std::string app, FailureReason reason, std::string detail,
                                      std::int32_t exit_code = 0) const;
  // report_app_state.
  boost::asio::awaitable<void> state(std::string app, AppStatus status,
                                     std::string detail = {}) const;
  // A status without a reason or detail whose outcome the caller looks at (report_app_status).
  boost::asio::awaitable<CallResult<void>> status(std::string app, AppStatus status) const;

 private:
  AgentServiceClient client_{nullptr};
  std::string node_id_;
  std::uint64_t summary_version_ = 0;
};

}  // namespace qel::agent
