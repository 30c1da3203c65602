// Builds the package of one directory (chunking off) and prints "seconds S" and "vmhwm_kib K":
// the build's wall time and the process's peak resident memory; with "touch BYTES", the time to
// write a fresh buffer of that size once, the part of the build that is memory alone.
// bench/package_bench.sh runs it beside `openssl dgst -sha256` of the payload.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "app/package/builder.h"

namespace {

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "touch") {
    // The cost of memory alone: a fresh buffer of that many bytes, written once.
    auto start = std::chrono::steady_clock::now();
    std::string buffer(std::stoull(argv[2]), '\x01');
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("seconds %.3f\nbyte %d\n", took.count(), buffer[buffer.size() / 2]);
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: package_bench DIR | package_bench touch BYTES\n";
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto package = qel::app::build_app_package_from_dir(argv[1]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!package) {
    std::cerr << package.error().message() << "\n";
    return 1;
  }
  std::printf("seconds %.3f\nvmhwm_kib %ld\nlayers %zu\n", took.count(), vm_hwm_kib(),
              package->layers.size());
  return 0;
}
