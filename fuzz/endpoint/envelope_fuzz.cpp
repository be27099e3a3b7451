// Decodes arbitrary bytes as an envelope. For every message that decodes,
// re-encoding and decoding again must give the same message, and the encoded
// form must be a fixed point of decode+encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "endpoint/envelope.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using switchboard::DecodeFailure;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const switchboard::DecodeResult first = switchboard::DecodeWSMsg(bytes);
  Check((first.failure == DecodeFailure::none) == first.error.empty());
  if (first.failure != DecodeFailure::none) return 0;

  const std::string encoded = switchboard::EncodeWSMsg(first.msg);
  const switchboard::DecodeResult second = switchboard::DecodeWSMsg(encoded);
  Check(second.failure == DecodeFailure::none);
  Check(second.msg.Mtype == first.msg.Mtype);
  Check(second.msg.ID == first.msg.ID);
  Check(second.msg.Payload == first.msg.Payload);
  Check(switchboard::EncodeWSMsg(second.msg) == encoded);
  return 0;
}
