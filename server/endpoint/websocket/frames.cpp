#include "endpoint/websocket/frames.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "common/error.hpp"
#include "endpoint/json/utf8.hpp"

namespace switchboard::ws {
namespace {

using Kind = FrameEvent::Kind;

// Buffers up to this size are kept between messages; larger ones (grown for
// one big frame) are freed as soon as they drain.
constexpr std::size_t kRetainedCapacity = 256 * 1024;
constexpr std::uint64_t kMaxControlPayload = 125;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool IsControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

bool IsKnownOpcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// Whether a frame carries part of a fragmented message (its payload is
// streamed into the joined message instead of being buffered whole).
bool IsFragment(bool fin, Opcode op) {
  return op == Opcode::continuation || (!IsControl(op) && !fin);
}

// XORs `n` payload bytes with the masking key; `offset` is how far into the
// payload `data` starts. Works 8 bytes at a time.
void Unmask(char* data, std::size_t n, const std::uint8_t key[4], std::size_t offset) {
  std::uint8_t k[8];
  for (std::size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  std::uint64_t word_mask;
  std::memcpy(&word_mask, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= word_mask;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ k[i % 4]);
}

// Codes a peer may send (RFC 6455 section 7.4): 1004-1006 and 1015 are
// reserved for local use, 0-999 and 1016-2999 are unassigned.
bool IsReceivableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::uint64_t ReadBigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

FrameReader::FrameReader(std::size_t max_message_size) : max_message_size_(max_message_size) {}

char* FrameReader::prepare(std::size_t n) {
  drop_spent_fragments();
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ - end_ >= n) return buffer_.get() + end_;
  const std::size_t live = end_ - begin_;
  std::size_t wanted = live + n;
  // Grow geometrically towards the size of an incomplete frame, so a big
  // frame arriving in small reads is copied O(1) times per byte.
  if (pending_frame_size_ > 0) {
    wanted = std::max(wanted, std::min(2 * capacity_, pending_frame_size_ + n));
  }
  if (wanted <= capacity_) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, live);
    begin_ = 0;
    end_ = live;
  } else {
    grow(wanted);
  }
  return buffer_.get() + end_;
}

void FrameReader::commit(std::size_t used) { end_ += std::min(used, capacity_ - end_); }

void FrameReader::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

FrameEvent FrameReader::next() {
  if (finished_) return final_event();
  drop_spent_fragments();
  for (;;) {
    if (streaming_) {
      if (auto event = stream_fragment()) return *event;
      continue;
    }
    Header h;
    if (auto stop = parse_header(h)) return *stop;
    if (IsFragment(h.fin, h.opcode)) {
      start_fragment(h);
      continue;
    }
    if (end_ - begin_ - h.header_size < h.payload_size) {
      pending_frame_size_ = h.header_size + h.payload_size;
      return need_more();
    }
    return whole_frame(h);
  }
}

// Reads and checks the header at begin_. Returns the event to report when
// the frame cannot be handled yet (need_more) or at all (an error).
std::optional<FrameEvent> FrameReader::parse_header(Header& h) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.get() + begin_);
  const std::size_t available = end_ - begin_;
  if (available < 2) return need_more();
  h.fin = (p[0] & 0x80) != 0;
  if ((p[0] & 0x70) != 0) return finish(Kind::protocol_error, "reserved bits set");
  const std::uint8_t op = p[0] & 0x0F;
  if (!IsKnownOpcode(op)) {
    return finish(Kind::protocol_error, "unknown opcode " + std::to_string(op));
  }
  h.opcode = static_cast<Opcode>(op);
  if (Error e = check_sequence(h)) return finish(Kind::protocol_error, e.text());
  if ((p[1] & 0x80) == 0) return finish(Kind::protocol_error, "unmasked client frame");
  const std::uint8_t length7 = p[1] & 0x7F;
  if (IsControl(h.opcode) && length7 > kMaxControlPayload) {
    return finish(Kind::protocol_error, "control frame too long");
  }
  const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  h.header_size = 2 + extended + 4;
  if (available < h.header_size) return need_more();
  h.payload_size = extended == 0 ? length7 : ReadBigEndian(p + 2, extended);
  if (h.payload_size >> 63) return finish(Kind::protocol_error, "invalid length");
  std::memcpy(h.mask, p + 2 + extended, 4);
  if (too_big(h)) return finish(Kind::too_big, {});
  return std::nullopt;
}

// Checks that the frame's FIN bit and opcode fit the message in progress.
Error FrameReader::check_sequence(const Header& h) const {
  if (IsControl(h.opcode)) {
    return h.fin ? Error() : Error::Make("fragmented control frame");
  }
  if (h.opcode == Opcode::continuation && !in_fragmented_message_) {
    return Error::Make("continuation frame without a message");
  }
  if (h.opcode != Opcode::continuation && in_fragmented_message_) {
    return Error::Make("new message before the last one ended");
  }
  return Error();
}

bool FrameReader::too_big(const Header& h) const {
  if (IsControl(h.opcode)) return false;
  const std::size_t joined = in_fragmented_message_ ? fragments_.size() : 0;
  return h.payload_size > max_message_size_ - joined;
}

// Handles a complete, unfragmented frame, unmasked in place in the buffer.
FrameEvent FrameReader::whole_frame(const Header& h) {
  char* payload = buffer_.get() + begin_ + h.header_size;
  const auto size = static_cast<std::size_t>(h.payload_size);
  Unmask(payload, size, h.mask, 0);
  begin_ += h.header_size + size;
  pending_frame_size_ = 0;
  const std::string_view data(payload, size);
  switch (h.opcode) {
    case Opcode::ping:
      return {.kind = Kind::ping, .data = data};
    case Opcode::pong:
      return {.kind = Kind::pong, .data = data};
    case Opcode::close:
      return close_event(data);
    default:
      return {.kind = Kind::message, .data = data, .binary = h.opcode == Opcode::binary};
  }
}

void FrameReader::start_fragment(const Header& h) {
  if (h.opcode != Opcode::continuation) {
    in_fragmented_message_ = true;
    fragmented_binary_ = h.opcode == Opcode::binary;
    fragments_.clear();
  }
  begin_ += h.header_size;
  streaming_ = true;
  streaming_fin_ = h.fin;
  std::memcpy(streaming_mask_, h.mask, 4);
  streaming_left_ = h.payload_size;
  streaming_offset_ = 0;
}

// Moves the buffered part of the current fragment's payload into the joined
// message. Returns nothing when the frame ended but the message goes on.
std::optional<FrameEvent> FrameReader::stream_fragment() {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(streaming_left_, end_ - begin_));
  reserve_fragments(fragments_.size() + n);
  const std::size_t old_size = fragments_.size();
  fragments_.append(buffer_.get() + begin_, n);
  Unmask(fragments_.data() + old_size, n, streaming_mask_, streaming_offset_);
  begin_ += n;
  streaming_left_ -= n;
  streaming_offset_ += n;
  if (streaming_left_ > 0) return need_more();
  streaming_ = false;
  if (!streaming_fin_) return std::nullopt;
  in_fragmented_message_ = false;
  return FrameEvent{.kind = Kind::message, .data = fragments_, .binary = fragmented_binary_};
}

// Grows the joined message geometrically, but never past the size limit.
void FrameReader::reserve_fragments(std::size_t size) {
  if (size <= fragments_.capacity()) return;
  // A fresh string, as reserve() on this one may round up past the limit.
  std::string grown;
  grown.reserve(std::min(std::max(size, 2 * fragments_.capacity()), max_message_size_));
  grown.append(fragments_);
  fragments_.swap(grown);
}

FrameEvent FrameReader::close_event(std::string_view payload) {
  if (payload.empty()) return finish(Kind::close, {}, kNoStatusCode);
  if (payload.size() == 1) return finish(Kind::protocol_error, "close frame with a 1-byte payload");
  const auto code = static_cast<std::uint16_t>(
      ReadBigEndian(reinterpret_cast<const std::uint8_t*>(payload.data()), 2));
  if (!IsReceivableCloseCode(code)) {
    return finish(Kind::protocol_error, "invalid close code " + std::to_string(code));
  }
  const std::string_view reason = payload.substr(2);
  if (!json::IsValidUtf8(reason))
    return finish(Kind::protocol_error, "invalid UTF-8 in close reason");
  return finish(Kind::close, reason, code);
}

// Every buffered byte is used: rewinds an empty buffer, and frees it if it
// grew large for one frame.
FrameEvent FrameReader::need_more() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (capacity_ > kRetainedCapacity) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  return {};
}

// A finished reader joins no more fragments: the final text takes their place.
FrameEvent FrameReader::finish(Kind kind, std::string_view text, std::uint16_t code) {
  finished_ = true;
  final_kind_ = kind;
  final_code_ = code;
  std::string(text).swap(fragments_);
  return final_event();
}

FrameEvent FrameReader::final_event() const {
  return {.kind = final_kind_, .data = fragments_, .close_code = final_code_};
}

// Frees a large joined message once it has been reported.
void FrameReader::drop_spent_fragments() {
  if (!in_fragmented_message_ && fragments_.capacity() > kRetainedCapacity) {
    std::string().swap(fragments_);
  }
}

// Moves the unconsumed bytes into a new buffer of `capacity` bytes.
void FrameReader::grow(std::size_t capacity) {
  auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
  const std::size_t live = end_ - begin_;
  if (live > 0) std::memcpy(fresh.get(), buffer_.get() + begin_, live);
  buffer_ = std::move(fresh);
  capacity_ = capacity;
  begin_ = 0;
  end_ = live;
}

bool FrameReader::idle() const { return begin_ == end_ && !in_fragmented_message_; }

void FrameReader::release_if_idle() {
  if (!idle() || finished_) return;
  buffer_.reset();
  capacity_ = begin_ = end_ = pending_frame_size_ = 0;
  std::string().swap(fragments_);
}

std::size_t FrameReader::memory_held() const {
  const bool heap_fragments = fragments_.capacity() > std::string().capacity();
  return capacity_ + (heap_fragments ? fragments_.capacity() : 0);
}

void AppendFrameHeader(std::string& out, Opcode opcode, std::size_t payload_size) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (payload_size < 126) {
    out.push_back(static_cast<char>(payload_size));
    return;
  }
  const int bytes = payload_size <= 0xFFFF ? 2 : 8;
  out.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
  const auto size = static_cast<std::uint64_t>(payload_size);
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
}

void AppendCloseFrame(std::string& out, std::uint16_t code, std::string_view reason) {
  if (code == kNoStatusCode) {
    AppendFrameHeader(out, Opcode::close, 0);
    return;
  }
  AppendFrameHeader(out, Opcode::close, 2 + reason.size());
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
}

// Empty only if OpenSSL fails to hash, which leaves nothing valid to send.
std::string AcceptKey(std::string_view client_key) {
  std::string input;
  input.reserve(client_key.size() + kAcceptGuid.size());
  input.append(client_key).append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace switchboard::ws
