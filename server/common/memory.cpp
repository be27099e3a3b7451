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

}  // namespace

void ConfigureAllocator() { mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom); }

}  // namespace switchboard
