#pragma once
// The server side of RFC 6455 framing, without I/O: a reader that turns the
// bytes a client sent into whole messages and control frames, and encoders
// for the frames the server sends (always final and unmasked).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace switchboard::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Close code meaning "the client sent a close frame without a code".
inline constexpr std::uint16_t kNoStatusCode = 1005;
inline constexpr std::uint16_t kProtocolErrorCode = 1002;
inline constexpr std::uint16_t kTooBigCode = 1009;

struct FrameEvent {
  enum class Kind {
    need_more,       // every buffered byte is used; read more and call next() again
    message,         // data: a whole data message, fragments joined
    ping,            // data: the ping's payload
    pong,            // data: the pong's payload
    close,           // close_code (kNoStatusCode when absent) and data: the reason
    protocol_error,  // data: what was wrong; answer with a 1002 close
    too_big,         // the message exceeds the size limit; answer with a 1009 close
  };
  Kind kind = Kind::need_more;
  std::string_view data;  // valid until the next call on the reader
  bool binary = false;    // for message: the first frame's opcode was binary
  std::uint16_t close_code = kNoStatusCode;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message_size);

  // Room for at least `n` more bytes at the end of the buffer, for a read to
  // fill; commit() then makes the first `used` of them part of the input.
  char* prepare(std::size_t n);
  void commit(std::size_t used);
  // Copies bytes into the input (for bytes already read past the handshake).
  void feed(std::string_view bytes);

  // The next event from the buffered bytes. After protocol_error, too_big or
  // close the reader is finished: further calls repeat that event.
  FrameEvent next();

  // Frees the buffer while no unread bytes or partial message are held, so
  // an idle connection keeps no buffer.
  void release_if_idle();
  bool idle() const;
  // Bytes of heap memory the reader holds (buffer and joined fragments).
  std::size_t memory_held() const;

 private:
  struct Header {
    bool fin = false;
    Opcode opcode = Opcode::continuation;
    std::uint8_t mask[4] = {};
    std::size_t header_size = 0;
    std::uint64_t payload_size = 0;
  };

  std::optional<FrameEvent> parse_header(Header& h);
  Error check_sequence(const Header& h) const;
  bool too_big(const Header& h) const;
  FrameEvent whole_frame(const Header& h);
  void start_fragment(const Header& h);
  std::optional<FrameEvent> stream_fragment();
  void reserve_fragments(std::size_t size);
  FrameEvent close_event(std::string_view payload);
  FrameEvent need_more();
  FrameEvent finish(FrameEvent::Kind kind, std::string_view text,
                    std::uint16_t code = kNoStatusCode);
  FrameEvent final_event() const;
  void drop_spent_fragments();
  void grow(std::size_t capacity);

  std::size_t max_message_size_;
  // Received bytes live in [begin_, end_) of buffer_, which has capacity_ bytes.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Size of the whole frame at begin_ while it is incomplete, else 0; lets
  // prepare() allocate room for all of it at once.
  std::size_t pending_frame_size_ = 0;

  // Frames of a fragmented message are unmasked straight into fragments_ as
  // their bytes arrive, so the buffer never holds more than one read of them.
  // Once the reader is finished it holds the final event's text instead.
  std::string fragments_;
  bool in_fragmented_message_ = false;
  bool fragmented_binary_ = false;
  bool streaming_ = false;  // inside the payload of a fragment frame
  bool streaming_fin_ = false;
  std::uint8_t streaming_mask_[4] = {};
  std::uint64_t streaming_left_ = 0;
  std::size_t streaming_offset_ = 0;  // payload bytes unmasked so far

  bool finished_ = false;
  std::uint16_t final_code_ = kNoStatusCode;
  FrameEvent::Kind final_kind_ = FrameEvent::Kind::need_more;
};

// Appends the header of one final, unmasked server frame.
void AppendFrameHeader(std::string& out, Opcode opcode, std::size_t payload_size);
// Appends a whole close frame; kNoStatusCode gives an empty close frame.
// A reason (at most 123 bytes of UTF-8) follows the code.
void AppendCloseFrame(std::string& out, std::uint16_t code, std::string_view reason = {});
// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key value.
std::string AcceptKey(std::string_view client_key);

}  // namespace switchboard::ws
