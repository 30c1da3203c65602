// Routes the log output of gRPC and libprotobuf into the process logger (targets "grpc" and
// "protobuf"), so that they follow its filters and formats instead of writing to standard error.
#pragma once

namespace qel::agent {

// Call once, after the process logger is installed.
void bridge_library_logs();

}  // namespace qel::agent
