// The logging options of the command line.
#pragma once

#include <string>

namespace qel::log {

// Ordered from least to most verbose; a filter at level L passes every event at L or above it
// in this list.
enum class LogLevel { Error, Warn, Info, Debug, Trace };

enum class LogFormat { Text, Json };

struct LogOptions {
  std::string time_format = "%H:%M:%S%.3f";
  LogFormat format = LogFormat::Text;
  bool no_color = false;
  LogLevel level = LogLevel::Info;
};

}  // namespace qel::log
