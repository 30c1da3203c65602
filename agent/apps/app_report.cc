/*
 * Builds app status reports and sends them to the server. Each path ends in report_app_status,
 * which fills the protobuf request and returns the call's result: report_app_failed and
 * report_app_state go through send_unheeded, which drops that result, while AppReporter::status
 * hands it to its caller. AppReporter adds the client, node id and summary version it holds to
 * each report. Its methods are plain functions returning an awaitable, so nothing is sent until
 * the caller awaits it.
 */
#include "agent/apps/app_report.h"

#include "agent/server/client.h"
#include "agent/server/report_id.h"
#include "proto/agent.pb.h"
#include "rt/utf8.h"

namespace qel::agent {

std::string_view app_status_name(AppStatus status) {
  // No default case, so a compiler that checks enum switches can point out a new status without a
  // name. The return after the switch serves only a value outside the enumerators.
  switch (status) {
    case AppStatus::Failed:
      return "failed";
    case AppStatus::Completed:
      return "completed";
    case AppStatus::Ready:
      return "ready";
    case AppStatus::Rebooting:
      return "rebooting";
    case AppStatus::Stopped:
      return "stopped";
  }
  return "failed";
}

std::string_view failure_reason_name(FailureReason reason) {
  switch (reason) {
    case FailureReason::ConfigInvalid:
      return "config-invalid";
    case FailureReason::PrepareFailed:
      return "prepare-failed";
    case FailureReason::InstallFailed:
      return "install-failed";
    case FailureReason::StartFailed:
      return "start-failed";
    case FailureReason::ExitError:
      return "exit-error";
  }
  return "";
}

boost::asio::awaitable<CallResult<void>> report_app_status(AgentServiceClient client,
                                                           std::string node_id,
                                                           AppStatusReport report) {
  v1::ReportAppStatusRequest request;
  // Drawn once per call, before the request is handed over, so a resend by the client carries the
  // same id, while a second call with an equal report gets a new one.
  request.set_report_id(random_report_id());
  // The server reads these as protobuf strings, which must be UTF-8; a detail can carry an
  // app's own output or a file name.
  request.set_app(rt::lossy_utf8(report.app));
  // Needs no UTF-8 repair, unlike the app and the detail: the names are fixed ASCII literals.
  request.set_status(std::string(app_status_name(report.status)));
  request.set_detail(rt::lossy_utf8(report.detail));
  request.set_exit_code(report.exit_code);
  request.set_summary_version(report.summary_version);
  // Left unset when the report has no reason, so the field is not filled with a made-up name.
  if (report.reason) request.set_reason(std::string(failure_reason_name(*report.reason)));
  // The client sends the serialised request again, unchanged, after a clock-skew refusal.
  const auto sender = client.with_node_id(std::move(node_id));
  auto reply = co_await sender.report_app_status(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CallResult<void>{};
}

namespace {

// A report of `status` for the app in the summary of `summary_version`.
AppStatusReport status_report(std::string app, AppStatus status, std::string detail,
                              std::uint64_t summary_version) {
  // The reason and exit code keep their initial values here; report_app_failed is the one caller
  // that fills them in.
  AppStatusReport report;
  report.app = std::move(app);
  report.status = status;
  report.detail = std::move(detail);
  report.summary_version = summary_version;
  return report;
}

// The parameters are taken by value because the coroutine starts only when awaited, after
// report_app_failed or report_app_state has returned. References to their locals would dangle by
// then.
boost::asio::awaitable<void> send_unheeded(AgentServiceClient client, std::string node_id,
                                           AppStatusReport report) {
  // Awaited to its end, so the caller still waits for the call to finish; only the outcome is
  // ignored.
  auto sent = co_await report_app_status(std::move(client), std::move(node_id), std::move(report));
  static_cast<void>(sent);  // fire-and-forget: a failed report is neither logged nor retried
}

}  // namespace

boost::asio::awaitable<void> report_app_failed(AgentServiceClient client, std::string node_id,
                                               std::uint64_t summary_version, std::string app,
                                               FailureReason reason, std::string detail,
                                               std::int32_t exit_code) {
  auto report =
      status_report(std::move(app), AppStatus::Failed, std::move(detail), summary_version);
  report.reason = reason;
  report.exit_code = exit_code;
  return send_unheeded(std::move(client), std::move(node_id), std::move(report));
}

boost::asio::awaitable<void> report_app_state(AgentServiceClient client, std::string node_id,
                                              std::uint64_t summary_version, std::string app,
                                              AppStatus status, std::string detail) {
  return send_unheeded(std::move(client), std::move(node_id),
                       status_report(std::move(app), status, std::move(detail), summary_version));
}

boost::asio::awaitable<void> AppReporter::failed(std::string app, FailureReason reason,
                                                 std::string detail, std::int32_t exit_code) const {
  // The members are copied into the call rather than moved, so the reporter can send further
  // reports, and the awaitable does not depend on the reporter still existing when it runs.
  return report_app_failed(client_, node_id_, summary_version_, std::move(app), reason,
                           std::move(detail), exit_code);
}

boost::asio::awaitable<void> AppReporter::state(std::string app, AppStatus status,
                                                std::string detail) const {
  return report_app_state(client_, node_id_, summary_version_, std::move(app), status,
                          std::move(detail));
}

boost::asio::awaitable<CallResult<void>> AppReporter::status(std::string app,
                                                             AppStatus status) const {
  // Bypasses send_unheeded so that the caller can see a failed call and act on it. The detail is
  // empty and no reason is set, whatever the status.
  return report_app_status(client_, node_id_,
                           status_report(std::move(app), status, {}, summary_version_));
}

}  // namespace qel::agent
