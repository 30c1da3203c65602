// Large buffers of fresh memory. The first write to each new page costs a page fault, which
// some machines make dearer than the work done on the page (about 0.85 s for 1 GiB of 4 KiB
// pages); huge pages, where the kernel has them to give, take 512 times fewer faults.
#pragma once

#include <cstddef>
#include <string>

namespace qel::rt {

// Blocks of at least this size are hinted. Smaller ones may come from malloc's heap, whose
// pages outlive the block and serve small allocations later.
inline constexpr std::size_t kFreshMemoryHintMin = std::size_t{32} << 20;

// Asks the kernel to back the not yet written block [data, data + size) with huge pages, as
// much of it (from its start) as it has huge pages free for right now: ones it would first have
// to compact memory for cost as much as the small pages they replace, or more. Nothing for a
// block under kFreshMemoryHintMin. Advice only: the memory behaves the same whatever backs it.
void advise_huge_pages(void* data, std::size_t size);

// The same, and faults the whole block in with one system call rather than one fault per
// page (cheaper for small pages as well), for a block that is about to be written whole.
void prefault_huge_pages(void* data, std::size_t size);

// Grows the capacity of `s` to at least `capacity` and at least twice what it was, as the
// string's own growth does, keeping its content; a block of at least kFreshMemoryHintMin is
// hinted for huge pages before the content is copied into it. The pages past the content are
// left unwritten.
void reserve_fresh(std::string& s, std::size_t capacity);

}  // namespace qel::rt
