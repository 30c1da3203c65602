/*
 * Passes gRPC and protobuf messages to the process logger under two fixed targets.
 * `bridge_library_logs` registers one callback per library; the callback maps the severity, asks
 * the logger's filter and emits the text with its file and line as fields. The gRPC threshold is
 * worked out from the filter at that moment, so the logger must be in place by then.
 */
#include "agent/logs/library_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include "log/log.h"

namespace qel::agent {
namespace {

constexpr std::string_view kGrpcTarget = "grpc";
constexpr std::string_view kProtobufTarget = "protobuf";

log::LogLevel grpc_level(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return log::LogLevel::Debug;
    case GPR_LOG_SEVERITY_INFO:
      return log::LogLevel::Info;
    default:
      return log::LogLevel::Error;
  }
}

void on_grpc_log(gpr_log_func_args* args) {
  const auto level = grpc_level(args->severity);
  if (!log::enabled(kGrpcTarget, level)) return;
  log::emit(kGrpcTarget, level, args->message ? args->message : "",
            {{"file", args->file ? args->file : ""}, {"line", args->line}});
}

void on_protobuf_log(google::protobuf::LogLevel severity, const char* file, int line,
                     const std::string& message) {
  // Stays Error for protobuf's error and fatal levels.
  log::LogLevel level = log::LogLevel::Error;
  if (severity == google::protobuf::LOGLEVEL_INFO) level = log::LogLevel::Info;
  if (severity == google::protobuf::LOGLEVEL_WARNING) level = log::LogLevel::Warn;
  if (!log::enabled(kProtobufTarget, level)) return;
  log::emit(kProtobufTarget, level, message, {{"file", file ? file : ""}, {"line", line}});
}

}  // namespace

void bridge_library_logs() {
  // gRPC checks its own minimum severity before formatting; let through only what a filter
  // could pass.
  gpr_log_severity min = GPR_LOG_SEVERITY_ERROR;
  // The later check wins: with Debug enabled the minimum ends at debug, whatever the Info check
  // gave.
  if (log::enabled(kGrpcTarget, log::LogLevel::Info)) min = GPR_LOG_SEVERITY_INFO;
  if (log::enabled(kGrpcTarget, log::LogLevel::Debug)) min = GPR_LOG_SEVERITY_DEBUG;
  gpr_set_log_verbosity(min);
  gpr_set_log_function(on_grpc_log);
  google::protobuf::SetLogHandler(on_protobuf_log);
}

}  // namespace qel::agent
