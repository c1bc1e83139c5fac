// The heap's arenas, limited once per process.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quastel {

// glibc gives each thread that allocates an arena of its own (up to 8 per
// core), and keeps what a freed block leaves in it. A delta update against
// a server of single ranges fetches on up to six threads beside the copier
// threads and the extraction's workers, each of which then holds its own
// arena's pages: 51.7 MB at the peak instead of 47 MB on the install
// benchmark, with no time gained (two arenas: 0.214 / 0.237 s for the
// update of several / single ranges; eight per core: 0.204 / 0.235 s).
// Windows' heap is one per process: nothing to do. Called at the start of
// main, before any other thread starts.
inline void limitHeapArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace quastel
