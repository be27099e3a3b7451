#pragma once
// The server side of RFC 6455 framing, without I/O: a reader that turns the
// bytes a client sent into whole messages and control frames, and encoders
// for the frames the server sends (always final and unmasked).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

 private:
  // Layout is the implementer's; see frames.cpp.
  std::size_t max_message_size_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
  std::string fragments_;  // data of a fragmented message being joined
  bool in_fragmented_message_ = false;
  bool fragmented_binary_ = false;
  bool finished_ = false;
  FrameEvent final_event_;
};

// Appends the header of one final, unmasked server frame.
void AppendFrameHeader(std::string& out, Opcode opcode, std::size_t payload_size);
// Appends a whole close frame; kNoStatusCode gives an empty close frame.
void AppendCloseFrame(std::string& out, std::uint16_t code);
// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key value.
std::string AcceptKey(std::string_view client_key);

}  // namespace switchboard::ws
