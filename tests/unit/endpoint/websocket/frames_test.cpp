/*
 * Tests a WebSocket frame reader and the functions that write frame headers, close frames and
 * accept keys. Byte strings are built by Frame and its short wrappers, pushed into a FrameReader
 * through prepare/commit or feed, and the events that next() yields are compared with expected
 * ones. A table of inputs runs at several chunk sizes, so the events must not depend on where
 * reads split the bytes. Event data is a view into the reader's memory, so Drain copies it into
 * Seen before going on. Separate tests cover buffer reuse, memory bounds and the exact bytes of
 * the encoders.
 */
#include "endpoint/websocket/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace switchboard::ws {
namespace {

using Kind = FrameEvent::Kind;

constexpr std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// The defaults describe a complete, masked text frame with an empty payload, so a test names just
// what differs. Nothing is validated, which is what lets the table express frames that break the
// protocol. Designated initializers must follow the field order here.
struct FrameSpec {
  bool fin = true;
  std::uint8_t opcode = 0x1;
  std::string payload = {};
  bool masked = true;
  std::uint8_t rsv = 0;                 // bits 4-6 of the first byte
  int length_form = 0;                  // 0: minimal, else 126 or 127
  std::uint64_t declared = UINT64_MAX;  // length to declare, if not the payload's
};

// Builds one client frame, masked with kKey unless told otherwise.
std::string Frame(const FrameSpec& f) {
  std::string out;
  // rsv holds three bits: 4 sets 0x40 and 1 sets 0x10. A value above 7 would spill into the fin
  // bit.
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv << 4) | f.opcode));
  // A declared length changes the header alone. The payload is still appended as it is, so a spec
  // with declared = 11 and no payload gives just a header and mask key.
  const std::uint64_t n = f.declared != UINT64_MAX ? f.declared : f.payload.size();
  int form = f.length_form;
  // Picks the shortest form: 125 goes in the second byte itself, 126 to 65535 take two extra
  // bytes, and 65536 and up take eight.
  if (form == 0) form = n < 126 ? 0 : n <= 0xFFFF ? 126 : 127;
  const char mask_bit = f.masked ? '\x80' : 0;
  // With form 0, n is below 126 and fits beside the mask bit. Where char is signed, mask_bit
  // widens to a negative number, and the cast keeps the low byte, which is the one wanted.
  out.push_back(static_cast<char>(mask_bit | (form == 0 ? n : form)));
  const int bytes = form == 126 ? 2 : form == 127 ? 8 : 0;
  // Most significant byte first, as the protocol wants: 300 in the 126 form gives 0x01, then 0x2c.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  if (!f.masked) return out + f.payload;
  out.append(reinterpret_cast<const char*>(kKey), 4);
  // The key index starts at 0 again in each frame, so fragments of one message are masked
  // independently of each other.
  for (std::size_t i = 0; i < f.payload.size(); ++i) out.push_back(f.payload[i] ^ kKey[i % 4]);
  return out;
}

std::string Text(std::string p, bool fin = true) { return Frame({.fin = fin, .payload = p}); }
std::string Binary(std::string p, bool fin = true) {
  return Frame({.fin = fin, .opcode = 0x2, .payload = p});
}
std::string Cont(std::string p, bool fin = true) {
  return Frame({.fin = fin, .opcode = 0x0, .payload = p});
}
std::string Ping(std::string p) { return Frame({.opcode = 0x9, .payload = p}); }
std::string Pong(std::string p) { return Frame({.opcode = 0xA, .payload = p}); }
std::string Close(std::string p) { return Frame({.opcode = 0x8, .payload = p}); }
std::string CloseWith(std::uint16_t code, std::string reason = "") {
  // The braces make a string of exactly two characters, the code in network byte order: 1000 is
  // 0x03e8 and gives 0x03, 0xe8. The reason follows directly.
  return Close(std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + reason);
}

// i * 7 alone would repeat after 256 bytes. Adding i / 251 makes neighbouring blocks differ, so
// data that is lost, repeated or shifted by a block shows up. Byte i depends on i alone, so a
// shorter pattern is a prefix of a longer one.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// An event with its data copied, for comparing sequences.
struct Seen {
  Kind kind;
  std::string data;
  bool binary = false;
  // Drain copies the code and the binary flag from every event, so comparing with these defaults
  // also checks that pings, errors and text messages carry no stray code or flag.
  std::uint16_t code = kNoStatusCode;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints a Seen through this when a comparison fails. The data is cut to 40 bytes to
// keep the 70000-byte cases readable, while the size shown is the full one.
std::ostream& operator<<(std::ostream& os, const Seen& e) {
  os << "{kind " << static_cast<int>(e.kind) << ", " << e.data.size() << " bytes \""
     << e.data.substr(0, 40) << "\"";
  if (e.kind == Kind::message) os << (e.binary ? ", binary" : ", text");
  if (e.kind == Kind::close) os << ", code " << e.code;
  return os << "}";
}

Seen Msg(std::string data, bool binary = false) { return {Kind::message, data, binary}; }
Seen PingEv(std::string data) { return {Kind::ping, data}; }
Seen PongEv(std::string data) { return {Kind::pong, data}; }
Seen CloseEv(std::uint16_t code, std::string reason = "") {
  return {Kind::close, reason, false, code};
}
Seen Err(std::string text) { return {Kind::protocol_error, text}; }
Seen TooBig() { return {Kind::too_big, ""}; }

// After one of these the reader repeats the same event and does not return to need_more, so a loop
// that waits for need_more has to stop here.
bool Terminal(Kind k) {
  return k == Kind::close || k == Kind::protocol_error || k == Kind::too_big;
}

// Feeds `input` in chunks of `chunk` bytes, alternating prepare/commit with
// feed(), draining events after each chunk; stops at a terminal event.
std::vector<Seen> Drain(const std::string& input, std::size_t chunk, std::size_t limit) {
  FrameReader reader(limit);
  std::vector<Seen> seen;
  for (std::size_t pos = 0, i = 0; pos < input.size(); pos += chunk, ++i) {
    // substr shortens the last chunk to what is left, so a chunk size beyond the input delivers it
    // all in one pass.
    const std::string_view part = std::string_view(input).substr(pos, chunk);
    // feed() gets its turn from the second chunk on. An input that fits in one chunk goes through
    // prepare/commit alone.
    if (i % 2 == 0) {
      std::memcpy(reader.prepare(part.size()), part.data(), part.size());
      reader.commit(part.size());
    } else {
      reader.feed(part);
    }
    for (FrameEvent e = reader.next(); e.kind != Kind::need_more; e = reader.next()) {
      // The copy has to be made before the next call on the reader, which may reuse the memory
      // that e.data points to.
      seen.push_back({e.kind, std::string(e.data), e.binary, e.close_code});
      if (Terminal(e.kind)) return seen;
    }
  }
  return seen;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<Seen> expected;
  // The limit applies to a message's joined payload, not to its frames: with a limit of 10,
  // fragments of 5 and 5 pass, while 6 followed by a declared 5 makes 11 and gives too_big.
  std::size_t limit = 1 << 20;
};

// Expected events are in order of completion, so a ping between two fragments comes before the
// message they form. Input that ends in the middle of a message adds no event.
std::vector<Case> Cases() {
  const std::string big = Pattern(70000);
  return {
      {"rfc_example_hello",
       std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11),
       {Msg("Hello")}},
      {"text", Text("hi there"), {Msg("hi there")}},
      {"binary", Binary(std::string("\0\1\2\xff", 4)), {Msg(std::string("\0\1\2\xff", 4), true)}},
      {"text_not_checked_for_utf8", Text("\xff\xfe"), {Msg("\xff\xfe")}},
      {"empty_message", Text(""), {Msg("")}},
      {"length_16_bit", Binary(Pattern(300)), {Msg(Pattern(300), true)}},
      {"length_64_bit", Text(big), {Msg(big)}},
      {"non_minimal_lengths",
       Frame({.payload = "abc", .length_form = 126}) + Frame({.payload = "de", .length_form = 127}),
       {Msg("abc"), Msg("de")}},
      {"two_messages_one_buffer", Text("a") + Binary("b"), {Msg("a"), Msg("b", true)}},
      {"ping_pong",
       Ping("p1") + Pong("") + Ping(std::string(125, 'x')),
       {PingEv("p1"), PongEv(""), PingEv(std::string(125, 'x'))}},
      {"fragmented_with_control_between",
       Text("Hel", false) + Ping("p") + Cont("lo ", false) + Pong("q") + Cont("world"),
       {PingEv("p"), PongEv("q"), Msg("Hello world")}},
      {"fragmented_binary_big",
       Binary(big.substr(0, 40000), false) + Cont("", false) + Cont(big.substr(40000)) + Text("x"),
       {Msg(big, true), Msg("x")}},
      {"fragmented_empty", Text("", false) + Cont(""), {Msg("")}},
      {"two_fragmented_messages",
       Text("a", false) + Cont("b") + Binary("c", false) + Cont("d"),
       {Msg("ab"), Msg("cd", true)}},
      {"at_limit",
       Text(Pattern(10)) + Text("12345", false) + Cont("67890"),
       {Msg(Pattern(10)), Msg("1234567890")},
       10},

      {"unmasked", Frame({.payload = "x", .masked = false}), {Err("unmasked client frame")}},
      {"rsv1", Frame({.payload = "x", .rsv = 4}), {Err("reserved bits set")}},
      {"rsv3", Frame({.payload = "x", .rsv = 1}), {Err("reserved bits set")}},
      {"opcode_3", Frame({.opcode = 0x3}), {Err("unknown opcode 3")}},
      {"opcode_7", Frame({.opcode = 0x7}), {Err("unknown opcode 7")}},
      {"opcode_b", Frame({.opcode = 0xB}), {Err("unknown opcode 11")}},
      {"opcode_f", Frame({.opcode = 0xF}), {Err("unknown opcode 15")}},
      {"fragmented_ping", Frame({.fin = false, .opcode = 0x9}), {Err("fragmented control frame")}},
      {"fragmented_close", Frame({.fin = false, .opcode = 0x8}), {Err("fragmented control frame")}},
      {"control_too_long", Ping(std::string(126, 'x')), {Err("control frame too long")}},
      {"control_126_form_short",
       Frame({.opcode = 0x9, .payload = "x", .length_form = 126}),
       {Err("control frame too long")}},
      {"continuation_without_message",
       Text("a") + Cont("b"),
       {Msg("a"), Err("continuation frame without a message")}},
      {"new_message_mid_fragment",
       Text("a", false) + Binary("b"),
       {Err("new message before the last one ended")}},
      {"length_msb_set",
       Frame({.length_form = 127, .declared = 1ull << 63}),
       {Err("invalid length")}},
      {"error_ends_stream", Frame({.opcode = 0x3}) + Text("after"), {Err("unknown opcode 3")}},

      // Only headers: too_big must come before any payload arrives.
      {"declared_too_big", Frame({.declared = 11}), {TooBig()}, 10},
      {"declared_huge", Frame({.length_form = 127, .declared = 1ull << 40}), {TooBig()}, 10},
      {"joined_too_big",
       Text("123456", false) + Frame({.opcode = 0, .declared = 5}),
       {TooBig()},
       10},
      {"control_exempt_from_limit", Ping(std::string(20, 'p')), {PingEv(std::string(20, 'p'))}, 10},

      {"close_with_code_and_reason",
       CloseWith(1000, "bye \xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"),
       {CloseEv(1000, "bye \xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80")}},
      {"close_empty", Close(""), {CloseEv(kNoStatusCode)}},
      {"close_edge_codes_ok", CloseWith(4999), {CloseEv(4999)}},
      {"close_1014_ok", CloseWith(1014), {CloseEv(1014)}},
      {"close_3000_ok", CloseWith(3000), {CloseEv(3000)}},
      {"close_length_1", Close("\x03"), {Err("close frame with a 1-byte payload")}},
      {"close_code_999", CloseWith(999), {Err("invalid close code 999")}},
      {"close_code_1004", CloseWith(1004), {Err("invalid close code 1004")}},
      {"close_code_1005", CloseWith(1005), {Err("invalid close code 1005")}},
      {"close_code_1006", CloseWith(1006), {Err("invalid close code 1006")}},
      {"close_code_1015", CloseWith(1015), {Err("invalid close code 1015")}},
      {"close_code_2999", CloseWith(2999), {Err("invalid close code 2999")}},
      {"close_code_5000", CloseWith(5000), {Err("invalid close code 5000")}},
      {"close_reason_bad_byte", CloseWith(1000, "a\xff"), {Err("invalid UTF-8 in close reason")}},
      {"close_reason_overlong",
       CloseWith(1000, "\xc0\xaf"),
       {Err("invalid UTF-8 in close reason")}},
      {"close_reason_surrogate",
       CloseWith(1000, "\xed\xa0\x80"),
       {Err("invalid UTF-8 in close reason")}},
      {"close_reason_truncated",
       CloseWith(1000, "\xe2\x82"),
       {Err("invalid UTF-8 in close reason")}},
      {"close_reason_above_max",
       CloseWith(1000, "\xf4\x90\x80\x80"),
       {Err("invalid UTF-8 in close reason")}},
      {"close_mid_fragment_ends_stream",
       Text("a", false) + CloseWith(1001) + Cont("b"),
       {CloseEv(1001)}},
  };
}

class FrameReaderTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameReaderTable, EveryCaseInEveryChunking) {
  const std::size_t chunk = GetParam();
  for (const Case& c : Cases()) {
    EXPECT_EQ(Drain(c.input, chunk, c.limit), c.expected) << c.name << ", chunk " << chunk;
  }
}

// A chunk of 1 splits headers, length fields and mask keys at every byte. 2, 3 and 7 shift the
// cuts against the field boundaries, 4096 cuts just the long inputs, and the last value exceeds
// every input in the table.
INSTANTIATE_TEST_SUITE_P(Chunks, FrameReaderTable,
                         ::testing::Values(1, 2, 3, 7, 4096, std::size_t{1} << 30));

// Feeds bytes through prepare/commit and returns the next event.
FrameEvent FeedAndNext(FrameReader& reader, std::string_view bytes) {
  // The returned event may point into the reader, so callers use its data before they feed the
  // reader again, unless the reader has finished.
  std::memcpy(reader.prepare(bytes.size()), bytes.data(), bytes.size());
  reader.commit(bytes.size());
  return reader.next();
}

TEST(FrameReader, SingleFrameMessageIsAViewIntoTheBuffer) {
  FrameReader reader(1 << 20);
  const std::string frame = Text(Pattern(1000));
  // Asks for more room than it fills: the frame takes 1008 of the 4096 bytes, and commit counts
  // just those.
  char* room = reader.prepare(4096);
  std::memcpy(room, frame.data(), frame.size());
  reader.commit(frame.size());
  const FrameEvent e = reader.next();
  ASSERT_EQ(e.kind, Kind::message);
  EXPECT_EQ(e.data.data(), room + 8);  // 4 header bytes + 4 mask bytes
  // The masked bytes were written at this same address, so the payload has been unmasked in place.
  EXPECT_EQ(e.data, Pattern(1000));
}

TEST(FrameReader, FinishedReaderRepeatsItsEvent) {
  for (const std::string& input : {CloseWith(1000, "done"), Frame({.opcode = 0x3})}) {
    FrameReader reader(1 << 20);
    const FrameEvent first = FeedAndNext(reader, input + Text("later"));
    // first.data is still read after this feed and the next() below, so a finished reader must
    // leave the event's bytes alone.
    reader.feed(Text("more"));
    const FrameEvent again = reader.next();
    EXPECT_NE(first.kind, Kind::need_more);
    EXPECT_EQ(again.kind, first.kind);
    EXPECT_EQ(again.close_code, first.close_code);
    EXPECT_EQ(again.data, first.data);
  }
  // Five bytes against a limit of 4 cover the third way to finish, where there is no data to
  // compare.
  FrameReader reader(4);
  EXPECT_EQ(FeedAndNext(reader, Text("12345")).kind, Kind::too_big);
  EXPECT_EQ(reader.next().kind, Kind::too_big);
}

TEST(FrameReader, ReleaseIfIdleFreesOnlyWhenNothingIsHeld) {
  FrameReader reader(1 << 20);
  EXPECT_EQ(FeedAndNext(reader, Text("one")).data, "one");
  // The message just returned is a view into the buffer. Asking for the next event ends its use,
  // and after that the reader may count as idle.
  EXPECT_EQ(reader.next().kind, Kind::need_more);
  EXPECT_TRUE(reader.idle());
  reader.release_if_idle();
  EXPECT_EQ(reader.memory_held(), 0u);

  // A partial frame is kept.
  const std::string frame = Text("two");
  // The frame is 9 bytes: 2 of header, 4 of mask key and 3 of payload. The cut after 5 falls
  // inside the mask key.
  EXPECT_EQ(FeedAndNext(reader, frame.substr(0, 5)).kind, Kind::need_more);
  EXPECT_FALSE(reader.idle());
  reader.release_if_idle();
  EXPECT_EQ(FeedAndNext(reader, frame.substr(5)).data, "two");

  // So is a fragmented message in progress, even with no bytes buffered.
  EXPECT_EQ(FeedAndNext(reader, Binary(Pattern(500), false)).kind, Kind::need_more);
  EXPECT_FALSE(reader.idle());
  reader.release_if_idle();
  const FrameEvent joined = FeedAndNext(reader, Cont("end"));
  EXPECT_EQ(joined.data, Pattern(500) + "end");
  // A continuation frame has opcode 0, so the type can come only from the first fragment, which
  // was fed before release_if_idle.
  EXPECT_TRUE(joined.binary);
  reader.next();
  reader.release_if_idle();
  EXPECT_EQ(reader.memory_held(), 0u);
}

TEST(FrameReader, ManySmallMessagesKeepTheBufferSmall) {
  FrameReader reader(1 << 20);
  std::string stream;
  // Payloads of 0 to 149 bytes use both the 7-bit and the 16-bit length form, and their frames
  // drift against the 4096-byte reads, so many reads end within a frame.
  for (int i = 0; i < 20000; ++i) stream += Text(Pattern(i % 150));
  std::size_t messages = 0;
  for (std::size_t pos = 0; pos < stream.size(); pos += 4096) {
    const std::string_view part = std::string_view(stream).substr(pos, 4096);
    std::memcpy(reader.prepare(4096), part.data(), part.size());
    reader.commit(part.size());
    for (FrameEvent e = reader.next(); e.kind != Kind::need_more; e = reader.next()) {
      // The running count tells which payload is due, so a lost, repeated or reordered message
      // fails here.
      ASSERT_EQ(e.data, Pattern(messages++ % 150));
    }
    // After draining, at most part of one small frame is left over, so memory must not grow with
    // the stream.
    ASSERT_LE(reader.memory_held(), 2 * 4096u);
  }
  EXPECT_EQ(messages, 20000u);
}

// A message at the size limit, sent whole or in fragments, in 4 KiB reads:
// memory stays near the limit plus a read, and is freed once it drains.
TEST(FrameReader, BigMessagesStayWithinTheLimit) {
  constexpr std::size_t kLimit = 4 << 20, kRead = 4096;
  const std::string payload = Pattern(kLimit);
  std::string fragmented = Binary(payload.substr(0, 1000), false);
  for (std::size_t pos = 1000; pos < kLimit; pos += 100000) {
    // The fragments after the first hold 100000 bytes each, except the last. It starts at 4101000,
    // holds the remaining 93304 and is the one with fin set.
    fragmented += Cont(payload.substr(pos, 100000), pos + 100000 >= kLimit);
  }
  for (const std::string& stream : {Text(payload), fragmented}) {
    FrameReader reader(kLimit);
    std::size_t peak = 0, messages = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += kRead) {
      const std::string_view part = std::string_view(stream).substr(pos, kRead);
      std::memcpy(reader.prepare(kRead), part.data(), part.size());
      reader.commit(part.size());
      for (FrameEvent e = reader.next(); e.kind != Kind::need_more; e = reader.next()) {
        ASSERT_EQ(e.kind, Kind::message);
        // A plain comparison keeps a failure from printing two 4 MiB strings.
        EXPECT_TRUE(e.data == payload);
        ++messages;
      }
      peak = std::max(peak, reader.memory_held());
    }
    EXPECT_EQ(messages, 1u);
    // The slack is two reads and 64 bytes, so joining fragments may not hold a second copy of the
    // message.
    EXPECT_LE(peak, kLimit + 2 * kRead + 64) << stream.size();
    // No release_if_idle is called here: the reader has to give up the large buffer by itself once
    // the message is consumed.
    EXPECT_LE(reader.memory_held(), 256u * 1024);
  }
}

TEST(FrameEncoders, HeaderUsesTheMinimalLengthForm) {
  struct Row {
    Opcode opcode;
    // Just the number goes into the header. No payload is built, so sizes far beyond memory can be
    // tested.
    std::size_t size;
    std::string expected;
  };
  // Expected strings with a zero byte pass their length, since a plain literal would end at the
  // first zero. The mask bit stays clear in each second byte.
  const Row rows[] = {
      {Opcode::text, 0, std::string("\x81\x00", 2)},
      {Opcode::binary, 125, "\x82\x7d"},
      {Opcode::text, 126, std::string("\x81\x7e\x00\x7e", 4)},
      {Opcode::pong, 65535, "\x8a\x7e\xff\xff"},
      {Opcode::binary, 65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {Opcode::binary, 0x123456789a, std::string("\x82\x7f\x00\x00\x00\x12\x34\x56\x78\x9a", 10)},
  };
  for (const Row& r : rows) {
    // Existing content shows that the header is appended and that what is already in the string is
    // kept.
    std::string out = "prefix";
    AppendFrameHeader(out, r.opcode, r.size);
    EXPECT_EQ(out, "prefix" + r.expected) << r.size;
  }
}

TEST(FrameEncoders, CloseFrame) {
  std::string out;
  AppendCloseFrame(out, kNoStatusCode);
  EXPECT_EQ(out, std::string("\x88\x00", 2));
  out.clear();
  AppendCloseFrame(out, kTooBigCode);
  EXPECT_EQ(out, "\x88\x02\x03\xf1");
  // out is not cleared first, so the second close frame must follow the first. 4999 is 0x1387.
  AppendCloseFrame(out, 4999);
  EXPECT_EQ(out, "\x88\x02\x03\xf1\x88\x02\x13\x87");
}

TEST(AcceptKey, MatchesKnownValues) {
  // The sample key and answer from RFC 6455.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(AcceptKey(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
  EXPECT_EQ(AcceptKey(" x "), "lRmTHKheLZfem605mMp9hjsby5I=");  // not trimmed
}

}  // namespace
}  // namespace switchboard::ws
