// Feeds random bytes to a FrameReader in random chunk sizes, through both
// prepare/commit and feed, sometimes releasing the buffer between reads.
// Checks that events are well formed and memory stays near the size limit.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "endpoint/websocket/frames.hpp"

namespace {

using switchboard::ws::FrameEvent;
using switchboard::ws::FrameReader;
using Kind = FrameEvent::Kind;

constexpr std::size_t kMaxRead = 8192;
constexpr std::size_t kRetained = 256 * 1024;  // what the reader may keep when idle

void Check(bool ok) {
  if (!ok) std::abort();
}

// Drains events; returns false once the reader has finished.
bool Drain(FrameReader& reader, std::size_t limit) {
  for (;;) {
    const FrameEvent e = reader.next();
    switch (e.kind) {
      case Kind::need_more:
        return true;
      case Kind::message:
        Check(e.data.size() <= limit);
        break;
      case Kind::ping:
      case Kind::pong:
        Check(e.data.size() <= 125);
        break;
      default: {
        const FrameEvent again = reader.next();
        Check(again.kind == e.kind && again.close_code == e.close_code);
        return false;
      }
    }
    // Touch every byte so a dangling view shows up under ASan.
    volatile char sink = 0;
    for (char c : e.data) sink = sink ^ c;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 1 << 16);
  FrameReader reader(limit);
  while (input.remaining_bytes() > 0) {
    const auto chunk = input.ConsumeIntegralInRange<std::size_t>(1, kMaxRead);
    const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(chunk);
    if (input.ConsumeBool()) {
      reader.feed({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    } else {
      std::memcpy(reader.prepare(chunk), bytes.data(), bytes.size());
      reader.commit(bytes.size());
    }
    if (!Drain(reader, limit)) break;
    // One frame or joined message, a small buffer kept between messages, a read.
    Check(reader.memory_held() <= limit + std::min(limit, kRetained) + 2 * kMaxRead + 64);
    if (input.ConsumeBool()) reader.release_if_idle();
  }
  return 0;
}
