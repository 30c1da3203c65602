#include "agent/logs/library_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "log/dispatch.h"
#include "log/filter.h"

namespace qel::agent {
namespace {

struct Recorder : log::Layer {
  std::vector<std::string> seen;
  void on_event(const log::Event& e) override {
    seen.push_back(std::string(e.target) + " " + std::string(log::level_name(e.level)) + " " +
                   std::string(e.message));
  }
};

// The libraries' own lines become events of the targets "grpc" and "protobuf" and follow the
// filter: nothing of theirs reaches standard error directly.
TEST(LibraryLogs, GrpcAndProtobufLinesBecomeFilteredEvents) {
  auto recorder = std::make_shared<Recorder>();
  auto dispatch = std::make_shared<log::Dispatch>();
  dispatch->add_layer(*log::parse_filter("off,grpc=info,protobuf=warn"), recorder);
  log::ScopedDispatch scope(dispatch);
  bridge_library_logs();

  gpr_log(GPR_ERROR, "connect failed: %d", 7);
  gpr_log(GPR_INFO, "subchannel ready");
  gpr_log(GPR_DEBUG, "too verbose");
  GOOGLE_LOG(WARNING) << "unknown field";
  GOOGLE_LOG(INFO) << "below the filter";

  EXPECT_EQ(recorder->seen,
            (std::vector<std::string>{"grpc error connect failed: 7", "grpc info subchannel ready",
                                      "protobuf warn unknown field"}));
}

}  // namespace
}  // namespace qel::agent
