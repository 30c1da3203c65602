#include "rt/fresh_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qel::rt {
namespace {

// Linux 5.14 and later; an older kernel refuses it (EINVAL) and the pages fault in as written.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

struct Pages {
  void* start = nullptr;
  std::size_t length = 0;
};

// The whole pages inside the block: advice applies to pages, and the partial ones at the ends
// may hold malloc's bookkeeping or a neighbour.
Pages whole_pages(void* data, std::size_t size) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + size) & ~(page - 1);
  if (size < kFreshMemoryHintMin || end <= first) return {};
  return {reinterpret_cast<void*>(first), end - first};
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
  const Pages pages = whole_pages(data, size);
  if (pages.length > 0) ::madvise(pages.start, pages.length, MADV_HUGEPAGE);
}

void prefault_huge_pages(void* data, std::size_t size) {
  const Pages pages = whole_pages(data, size);
  if (pages.length == 0) return;
  ::madvise(pages.start, pages.length, MADV_HUGEPAGE);
  ::madvise(pages.start, pages.length, kPopulateWrite);
}

void reserve_fresh(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  // At least doubled, as the string's own growth does, so that growing step by step copies
  // the content a bounded number of times.
  capacity = std::max(capacity, std::min(2 * s.capacity(), s.max_size()));
  if (capacity < kFreshMemoryHintMin) {
    s.reserve(capacity);
    return;
  }
  std::string grown;
  grown.reserve(capacity);
  advise_huge_pages(grown.data(), capacity);
  grown.resize_and_overwrite(s.size(), [&s](char* data, std::size_t) {
    std::memcpy(data, s.data(), s.size());
    return s.size();
  });
  s.swap(grown);
}

}  // namespace qel::rt
