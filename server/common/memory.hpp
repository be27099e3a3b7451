#pragma once
// How the process's allocator is set up at start-up.

namespace switchboard {

// Large blocks (message buffers, decoded payloads, encoded replies) get pages
// of their own, given back to the system as soon as they are freed, so that
// a burst of large messages leaves no lasting growth of the resident size.
// Call before any thread is started.
void ConfigureAllocator();

}  // namespace switchboard
