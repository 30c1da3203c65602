// libFuzzer entry: every input goes through the listener's request handling and the upstream
// response decoder; a broken response rule aborts with its text.
#include <cstdio>
#include <cstdlib>

#include "tests/dns/request_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto broken = qel::dns::fuzz::exercise_request_path({data, size})) {
    std::fprintf(stderr, "request path: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
