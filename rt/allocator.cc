/*
 * Hands the arena cap unchanged to glibc's mallopt as M_ARENA_MAX.
 */
#include "rt/allocator.h"

#include <malloc.h>

namespace qel::rt {

void limit_malloc_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

}  // namespace qel::rt
