#include "rt/fresh_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qel::rt {
namespace {

// Linux 5.14 and later; an older kernel refuses it (EINVAL) and the pages fault in as written.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The bytes the kernel holds free in blocks of huge-page size or larger now (/proc/buddyinfo:
// free blocks by order, per zone); 0 when that cannot be read.
std::size_t huge_pages_free() {
  const std::size_t page = page_size();
  static const int order = [page] {
    std::size_t huge = std::size_t{2} << 20;
    const int fd = ::open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32] = {};
      if (::read(fd, text, sizeof text - 1) > 0) huge = std::strtoull(text, nullptr, 10);
      ::close(fd);
    }
    int k = 0;
    while (k < 20 && (page << k) < huge) ++k;
    return k;
  }();
  const int fd = ::open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  std::size_t free_bytes = 0;
  // "Node 0, zone   Normal   c0 c1 ... c10": after the zone's name, the free blocks of each order.
  for (char* line = text; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    char* at = std::strstr(line, "zone");
    if (at != nullptr) {
      at += 4;
      while (*at == ' ') ++at;
      while (*at != ' ' && *at != '\0') ++at;  // the zone's name
      for (int k = 0; *at != '\0'; ++k) {
        char* next = nullptr;
        const unsigned long long blocks = std::strtoull(at, &next, 10);
        if (next == at) break;
        if (k >= order) free_bytes += static_cast<std::size_t>(blocks) * (page << k);
        at = next;
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return free_bytes;
}

struct Pages {
  void* start = nullptr;
  std::size_t length = 0;
};

// The whole pages inside the block: advice applies to pages, and the partial ones at the ends
// may hold malloc's bookkeeping or a neighbour.
Pages whole_pages(void* data, std::size_t size) {
  const std::uintptr_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + size) & ~(page - 1);
  if (size < kFreshMemoryHintMin || end <= first) return {};
  return {reinterpret_cast<void*>(first), end - first};
}

// Hints as much of the block, from its start, as the kernel has huge pages free for: huge pages
// it must first compact memory for cost about as much as the small pages they replace, or more.
void advise_free_huge_pages(const Pages& pages) {
  const std::size_t hinted = std::min(pages.length, huge_pages_free()) & ~(page_size() - 1);
  if (hinted > 0) ::madvise(pages.start, hinted, MADV_HUGEPAGE);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
  const Pages pages = whole_pages(data, size);
  if (pages.length > 0) advise_free_huge_pages(pages);
}

void prefault_huge_pages(void* data, std::size_t size) {
  const Pages pages = whole_pages(data, size);
  if (pages.length == 0) return;
  advise_free_huge_pages(pages);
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
