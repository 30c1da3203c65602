// Process-wide settings of the C library's memory allocator.
#pragma once

namespace qel::rt {

// Caps the number of malloc arenas for the rest of the process. glibc gives a thread that
// meets another in malloc an arena of its own, up to eight per core, and each arena keeps the
// pages of what was freed in it as long as a live allocation remains among them. A process
// whose thread pool takes turns at a growing burst of short-lived allocations (the log
// backlog a reopened channel sends) around small long-lived ones (the captured log records)
// then holds that burst once per arena. Call before threads start; later calls only change
// how many arenas may still be made.
void limit_malloc_arenas(int arenas);

}  // namespace qel::rt
