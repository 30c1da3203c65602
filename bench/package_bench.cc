// Builds the package of one directory (chunking off) and prints "seconds S", "vmhwm_kib K" and
// "anon_huge_kib H": the build's wall time, the process's peak resident memory and how much of
// its anonymous memory the kernel gave as huge pages; with "touch BYTES [plain|huge]", the time
// to write a fresh buffer of that size once, the part of the build that is memory alone: as it
// comes (plain), or faulted in at once with the huge-page hint the builder gives its payloads.
// bench/package_bench.sh runs it beside `openssl dgst -sha256` of the payload.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "app/package/builder.h"
#include "rt/fresh_memory.h"

namespace {

long kib_field(const char* file, std::string_view name) {
  std::ifstream status(file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "touch") {
    const bool huge = argc == 4 && std::string_view(argv[3]) == "huge";
    auto start = std::chrono::steady_clock::now();
    std::string buffer;
    buffer.resize_and_overwrite(std::stoull(argv[2]), [huge](char* data, std::size_t size) {
      if (huge) qel::rt::prefault_huge_pages(data, size);
      std::memset(data, 1, size);
      return size;
    });
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("seconds %.3f\nanon_huge_kib %ld\nbyte %d\n", took.count(),
                kib_field("/proc/self/smaps_rollup", "AnonHugePages:"), buffer[buffer.size() / 2]);
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: package_bench DIR | package_bench touch BYTES [plain|huge]\n";
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto package = qel::app::build_app_package_from_dir(argv[1]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!package) {
    std::cerr << package.error().message() << "\n";
    return 1;
  }
  std::printf("seconds %.3f\nvmhwm_kib %ld\nanon_huge_kib %ld\nlayers %zu\n", took.count(),
              kib_field("/proc/self/status", "VmHWM:"), kib_field("/proc/self/smaps_rollup", "AnonHugePages:"),
              package->layers.size());
  return 0;
}
