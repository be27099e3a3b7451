#include "common/memory.hpp"

#include <malloc.h>

namespace switchboard {
namespace {

// Blocks from this size up are mapped on their own. A fixed value also stops
// the allocator from raising the threshold after each large block it frees,
// which would keep later large blocks in the heap, where freeing them seldom
// shrinks the process. Small, frequent allocations (envelopes, queue entries,
// relay frames) stay well below it.
constexpr int kOwnPagesFrom = 128 << 10;

// Free memory at the top of a heap is given back to the system only beyond
// this much. Fixing the mapping threshold above also fixes this one at its
// default of 128 KiB, and at that size nearly every free of a writer's batch
// buffer gave pages back (madvise), and the next batch faulted them in again:
// a sixth of the relay's CPU time, most of it in TLB shootdowns across cores.
// Per arena (about one per thread) this is the most a quiet process keeps.
constexpr int kKeepFreeUpTo = 2 << 20;

}  // namespace

void ConfigureAllocator() {
  mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  mallopt(M_TRIM_THRESHOLD, kKeepFreeUpTo);
}

}  // namespace switchboard
