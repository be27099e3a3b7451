#include "signalling/cluster/events.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace switchboard {
namespace {

// Splits off at most `fields` fields; the last takes the rest of the text.
std::vector<std::string_view> Fields(std::string_view text, std::size_t fields) {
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

bool Number(std::string_view text, std::int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool Count(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<LobbyEvent> ParseLobbyEvent(std::string_view text) {
  const auto f = Fields(text, 7);
  LobbyEvent e;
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

std::optional<LobbyEvent> ParseRoomEvent(std::string_view text) {
  const std::size_t bar = text.rfind('|');
  std::int64_t prev = 0;
  if (bar == std::string_view::npos || !Number(text.substr(bar + 1), prev) || prev < 0)
    return std::nullopt;
  std::optional<LobbyEvent> event = ParseLobbyEvent(text.substr(0, bar));
  if (event) event->prev = prev;
  return event;
}

std::string EncodeRelay(char type, std::int64_t target, std::string_view holder,
                        std::string_view from, std::uint64_t seq, std::uint64_t bytes,
                        std::string_view payload) {
  std::string out;
  out.reserve(holder.size() + from.size() + payload.size() + 64);
  out += type;
  out += '|';
  out += std::to_string(target);
  out += '|';
  out += holder;
  out += '|';
  out += from;
  out += '|';
  out += std::to_string(seq);
  out += '|';
  out += std::to_string(bytes);
  out += '|';
  out += payload;
  return out;
}

std::string EncodeRelay(const RelayRecord& record) {
  return EncodeRelay(record.type, record.target, record.holder, record.from, record.seq,
                     record.bytes, record.payload);
}

std::optional<RelayRecord> ParseRelay(std::string_view text) {
  const auto f = Fields(text, 8);
  RelayRecord r;
  if (f.size() != 8 || f[0].size() != 1 || !Number(f[1], r.target) || f[2].empty() ||
      f[3].empty() || f[4].empty() || !Count(f[5], r.seq) || !Count(f[6], r.bytes))
    return std::nullopt;
  r.type = f[0][0];
  if (r.type != 'O' && r.type != 'A' && r.type != 'C') return std::nullopt;
  r.holder = f[2];
  r.from.reserve(f[3].size() + 1 + f[4].size());
  r.from.append(f[3]).append(1, '|').append(f[4]);
  r.payload = f[7];
  return r;
}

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

}  // namespace switchboard
