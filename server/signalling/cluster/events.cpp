/*
 * Turns the cluster's messages into '|'-separated text and back. Lobby and room events are only
 * parsed here, while relay batches, acknowledgements, acknowledgement requests and polls have both
 * directions. The first letter tells the record's kind, and each parser accepts its own kinds and
 * returns nullopt for anything malformed, never a partly filled result. Writer and reader of a
 * record must agree on the order of its fields, as nothing in the text names them. No field is
 * escaped, so only a relay's payload, which carries its length, may contain a '|'.
 */
#include "signalling/cluster/events.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace switchboard {
namespace {

// Splits off at most `fields` fields; the last takes the rest of the text.
std::vector<std::string_view> Fields(std::string_view text, std::size_t fields) {
  // There is always at least one field, so an empty text gives one empty field. Passing npos as
  // `fields` splits at every bar, and the reserve is capped because of such calls.
  std::vector<std::string_view> out;
  out.reserve(std::min<std::size_t>(fields, 16));
  while (out.size() + 1 < fields) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) break;
    out.push_back(text.substr(0, bar));
    text.remove_prefix(bar + 1);
  }
  out.push_back(text);
  return out;
}

// The whole text must be one decimal number: "12x", "+5", an empty text and a value beyond 64 bits
// are all refused. A leading minus is accepted here, unlike in Count.
bool Number(std::string_view text, std::int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// As Number, but unsigned, for which from_chars takes no minus sign: "-1" is refused rather than
// wrapped to a huge count.
bool Count(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<LobbyEvent> ParseLobbyEvent(std::string_view text) {
  // Seven is the longest form, J's. A shorter kind with a field too many still shows it in
  // f.size() and is refused; a surplus on J stays inside f[6], where Number fails on the bar.
  const auto f = Fields(text, 7);
  LobbyEvent e;
  // The size test comes first, since the checks after it and the cases below index up to f[3]
  // without looking again.
  if (f.size() < 4 || f[0].size() != 1 || !Number(f[1], e.seq) || !Number(f[2], e.id))
    return std::nullopt;
  switch (f[0][0]) {
    case 'J':
      if (f.size() != 7 || !Number(f[5], e.open) || !Number(f[6], e.size)) return std::nullopt;
      e.kind = LobbyEvent::join;
      e.node = f[3];
      e.token = f[4];
      return e;
    case 'D':
      if (f.size() != 4) return std::nullopt;
      e.kind = LobbyEvent::release;
      e.releaser = f[3];
      return e;
    case 'M':
      if (f.size() != 6) return std::nullopt;
      e.kind = LobbyEvent::move;
      e.node = f[3];
      e.token = f[4];
      e.releaser = f[5];
      return e;
    case 'R':
      if (f.size() != 5) return std::nullopt;
      e.kind = LobbyEvent::hold;
      e.node = f[3];
      e.token = f[4];
      return e;
    default:
      return std::nullopt;
  }
}

// A room event is a lobby event with one more number at its end, so it is cut at the last bar.
// "D|12|3|c1|11" gives prev 11, and "D|12|3|c1" is parsed as seq 12, id 3, releaser c1.
std::optional<LobbyEvent> ParseRoomEvent(std::string_view text) {
  const std::size_t bar = text.rfind('|');
  std::int64_t prev = 0;
  if (bar == std::string_view::npos || !Number(text.substr(bar + 1), prev) || prev < 0)
    return std::nullopt;
  std::optional<LobbyEvent> event = ParseLobbyEvent(text.substr(0, bar));
  if (event) event->prev = prev;
  return event;
}

// Writes no bar after the node, because each AppendRelay starts with its own. A batch without
// relays is therefore refused by ParseRelayBatch.
void StartRelayBatch(std::string& out, std::string_view node) {
  out += "B|";
  out += node;
}

void AppendRelay(std::string& out, const RelayEntry& relay) {
  // One row per number, as the views returned by `text` point into these rows until the fields are
  // appended. The longest 64-bit value takes 20 characters, sign included, so 24 suffice and
  // to_chars cannot fail.
  char digits[4][24];
  auto text = [&digits](int i, auto value) {
    return std::string_view(digits[i], std::to_chars(digits[i], digits[i] + 24, value).ptr);
  };
  const std::string_view target = text(0, relay.target), seq = text(1, relay.seq),
                         bytes = text(2, relay.bytes), length = text(3, relay.payload.size());
  // The 10 is nine bars and the one-character type.
  out.reserve(out.size() + relay.room.size() + relay.holder.size() + relay.token.size() +
              relay.payload.size() + target.size() + seq.size() + bytes.size() + length.size() +
              10);
  // ReadRelay takes the fields in this same order. A payload "a|b|c" goes out as
  // "|r1|O|7|c9|t1|3|120|5|a|b|c": the 5 says where it ends, whatever bars it holds.
  for (std::string_view field : {relay.room, std::string_view(&relay.type, 1), target, relay.holder,
                                 relay.token, seq, bytes, length}) {
    out += '|';
    out += field;
  }
  out += '|';
  out += relay.payload;
}

namespace {

// The text up to the next '|', which it takes off `rest`; none without one.
std::optional<std::string_view> Field(std::string_view& rest) {
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(0, bar);
  rest.remove_prefix(bar + 1);
  return field;
}

// One relay of a batch, after its leading '|'.
bool ReadRelay(std::string_view& rest, RelayEntry& r) {
  // The declarators are evaluated left to right, so each Field call continues where the one before
  // stopped.
  std::optional<std::string_view> room = Field(rest), type = Field(rest), target = Field(rest),
                                  holder = Field(rest), token = Field(rest), seq = Field(rest),
                                  bytes = Field(rest), length = Field(rest);
  std::uint64_t size = 0;
  // Testing `length` alone covers all eight: once a bar is missing, Field leaves `rest` as it is
  // and every later call fails too. The size is checked against what is left, as substr would
  // silently shorten the payload.
  if (!length || room->empty() || type->size() != 1 || !Number(*target, r.target) ||
      holder->empty() || token->empty() || !Count(*seq, r.seq) || !Count(*bytes, r.bytes) ||
      !Count(*length, size) || size > rest.size())
    return false;
  r.type = (*type)[0];
  if (r.type != 'O' && r.type != 'A' && r.type != 'C') return false;
  r.room = *room;
  r.holder = *holder;
  r.token = *token;
  r.payload = rest.substr(0, size);
  rest.remove_prefix(size);
  return true;
}

}  // namespace

std::optional<RelayBatch> ParseRelayBatch(std::string_view text) {
  if (!text.starts_with("B|")) return std::nullopt;
  text.remove_prefix(2);
  RelayBatch batch;
  const auto bar = text.find('|');
  batch.node = text.substr(0, bar);
  if (batch.node.empty() || bar == std::string_view::npos) return std::nullopt;
  // The bar itself stays, so that the first relay begins with one like those after it.
  text.remove_prefix(bar);
  while (!text.empty()) {
    text.remove_prefix(1);  // the '|' before each relay
    // One bad relay refuses the whole batch, including those already read, since without a sound
    // length the start of the next is unknown.
    if (!ReadRelay(text, batch.relays.emplace_back())) return std::nullopt;
    // A payload must end at a bar or at the end of the text, which catches a length that does not
    // fit.
    if (!text.empty() && text[0] != '|') return std::nullopt;
  }
  return batch;
}

// Five fields per connection after the two of the head: "K|n2|t1|9|900|12|1200" says that of t1's
// relays those up to 9 (900 bytes) are taken and those up to 12 (1200 bytes) received.
std::string EncodeRelayAck(const RelayAck& ack) {
  std::string out = "K|" + ack.node;
  for (const RelayTaken& t : ack.taken) {
    out += '|';
    out += t.token;
    out += '|';
    out += std::to_string(t.seq);
    out += '|';
    out += std::to_string(t.bytes);
    out += '|';
    out += std::to_string(t.received);
    out += '|';
    out += std::to_string(t.received_bytes);
  }
  return out;
}

std::optional<RelayAck> ParseRelayAck(std::string_view text) {
  const auto f = Fields(text, std::string_view::npos);
  constexpr std::size_t kPerConnection = 5;
  // The size test guards the subtraction, which would wrap for a single field. Two fields alone
  // are valid and give an empty list.
  if (f.size() < 2 || f[0] != "K" || f[1].empty() || (f.size() - 2) % kPerConnection != 0)
    return std::nullopt;
  RelayAck ack{std::string(f[1]), {}};
  ack.taken.reserve((f.size() - 2) / kPerConnection);
  for (std::size_t i = 2; i < f.size(); i += kPerConnection) {
    RelayTaken t{std::string(f[i])};
    if (t.token.empty() || !Count(f[i + 1], t.seq) || !Count(f[i + 2], t.bytes) ||
        !Count(f[i + 3], t.received) || !Count(f[i + 4], t.received_bytes))
      return std::nullopt;
    ack.taken.push_back(std::move(t));
  }
  return ack;
}

std::string EncodeAckRequest(const AckRequest& request) {
  std::string out = "Q|" + request.node;
  for (const AskedRelays& a : request.asked) {
    out += '|';
    out += a.token;
    // ParseAckRequest reads the four numbers in this order; swapped ones would still parse, with
    // the wrong meaning.
    for (std::uint64_t n : {a.received, a.received_bytes, a.handed, a.handed_bytes}) {
      out += '|';
      out += std::to_string(n);
    }
  }
  return out;
}

std::optional<AckRequest> ParseAckRequest(std::string_view text) {
  const auto f = Fields(text, std::string_view::npos);
  constexpr std::size_t kPerConnection = 5;
  if (f.size() < 2 || f[0] != "Q" || f[1].empty() || (f.size() - 2) % kPerConnection != 0)
    return std::nullopt;
  AckRequest request{std::string(f[1]), {}};
  for (std::size_t i = 2; i < f.size(); i += kPerConnection) {
    AskedRelays a{std::string(f[i])};
    if (a.token.empty() || !Count(f[i + 1], a.received) || !Count(f[i + 2], a.received_bytes) ||
        !Count(f[i + 3], a.handed) || !Count(f[i + 4], a.handed_bytes))
      return std::nullopt;
    request.asked.push_back(std::move(a));
  }
  return request;
}

std::string EncodeRelayPoll(std::string_view node) { return "P|" + std::string(node); }

std::optional<std::string> ParseRelayPoll(std::string_view text) {
  if (!text.starts_with("P|")) return std::nullopt;
  text.remove_prefix(2);
  // A poll carries nothing but the node's name, so a further bar means another or a damaged
  // record.
  if (text.empty() || text.find('|') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace switchboard
