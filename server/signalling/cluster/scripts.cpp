/*
 * Supplies the Lua texts and channel names through which nodes share one table of ids per room in
 * Redis. Nothing here contacts Redis: a caller fetches a text and runs it with its values in ARGV.
 * A node registers or resumes first, since joining and beating check the epoch and the node's
 * heartbeat key that those steps write. After that, beats keep the key alive, and the beat of one
 * node clears out others whose key has lapsed. Each change goes through shared Lua helpers that
 * update the id hash together with its per-node and per-connection sets and publish an event.
 */
#include "signalling/cluster/scripts.hpp"

#include "endpoint/default_room.hpp"

namespace switchboard {
namespace {

// Shared by the scripts that change the table.
constexpr std::string_view kPrelude = R"lua(
-- The room a step works in, by the prefix of its keys: 'sb:' for the
-- default room (the keys of a lobby without rooms), 'sb:{NAME}:' for a named
-- one, so that all of a room's keys share one hash slot.
local P = 'sb:'
local function named() return P ~= 'sb:' end
local function publish(kind, rest)
  if not named() then
    local seq = redis.call('INCR', 'sb:seq')
    redis.call('PUBLISH', 'sb:lobby', kind .. '|' .. seq .. '|' .. rest)
    return seq
  end
  -- A named room numbers its own events, each naming the one before it (0:
  -- the first since the room was empty). An empty room keeps no counter; it
  -- starts again from the clock's microseconds, above every number it had.
  local prev = tonumber(redis.call('GET', P .. 'seq') or '0')
  local seq
  if prev == 0 then
    local now = redis.call('TIME')
    seq = tonumber(now[1]) * 1000000 + tonumber(now[2])
    redis.call('SET', P .. 'seq', string.format('%d', seq))
  else
    seq = redis.call('INCR', P .. 'seq')
  end
  redis.call('PUBLISH', P .. 'lobby', kind .. '|' .. string.format('%d', seq) .. '|' .. rest ..
    '|' .. string.format('%d', prev))
  return seq
end
local function node_of(holder)
  return string.match(holder, '^([^|]*)|')
end
-- A holder is "node|token"; <room>conn:<holder> is the set of its ids. A
-- node's named rooms are listed in sb:node:<node>:rooms, for its reap.
local function hold(id, holder)
  redis.call('HSET', P .. 'ids', id, holder)
  redis.call('SADD', P .. 'node:' .. node_of(holder) .. ':ids', id)
  redis.call('SADD', P .. 'conn:' .. holder, id)
  if named() then redis.call('SADD', 'sb:node:' .. node_of(holder) .. ':rooms', P) end
end
local function unhold(id, holder)
  redis.call('HDEL', P .. 'ids', id)
  redis.call('SREM', P .. 'node:' .. node_of(holder) .. ':ids', id)
  redis.call('SREM', P .. 'conn:' .. holder, id)
end
local function release(id, releaser)
  unhold(id, redis.call('HGET', P .. 'ids', id))
  publish('D', id .. '|' .. releaser)
end
-- A named room leaves no key behind once empty, and leaves a node's list
-- once the node holds none of its ids.
local function tidy(node)
  if not named() then return end
  if redis.call('EXISTS', P .. 'node:' .. node .. ':ids') == 0 then
    redis.call('SREM', 'sb:node:' .. node .. ':rooms', P)
  end
  if redis.call('EXISTS', P .. 'ids') == 0 then redis.call('DEL', P .. 'seq', P .. 'conns') end
end
local function by_number(a, b) return tonumber(a) < tonumber(b) end
-- A node's heartbeat key holds the epoch and the time of its last renewal, so
-- that another node can see it renewed since it last looked.
local function stamp(epoch)
  local now = redis.call('TIME')
  return epoch .. '|' .. now[1] .. string.format('%06d', tonumber(now[2]))
end
-- <room>conns holds the open connections of live nodes only: a count written
-- late by a node already counted out would stay in every later sum.
local function count_open(node, count)
  if redis.call('EXISTS', 'sb:alive:' .. node) == 1 then
    redis.call('HSET', P .. 'conns', node, count)
  end
end
-- The open connections in the whole room, counting live nodes only; the
-- counts of the others are dropped.
local function open_in_lobby()
  local open = 0
  local counts = redis.call('HGETALL', P .. 'conns')
  for i = 1, #counts, 2 do
    if redis.call('EXISTS', 'sb:alive:' .. counts[i]) == 1 then
      open = open + (tonumber(counts[i + 1]) or 0)
    else
      redis.call('HDEL', P .. 'conns', counts[i])
    end
  end
  return open
end
-- Id 1 is kept held: its lowest other holder on a live node moves onto it.
local function move_onto_1(releaser)
  if redis.call('HEXISTS', P .. 'ids', '1') == 1 then return end
  local all = redis.call('HGETALL', P .. 'ids')
  local alive = {}
  local best, best_holder = nil, nil
  for i = 1, #all, 2 do
    local id, node = tonumber(all[i]), node_of(all[i + 1])
    if alive[node] == nil then
      alive[node] = redis.call('EXISTS', 'sb:alive:' .. node) == 1
    end
    if alive[node] and (best == nil or id < best) then best, best_holder = id, all[i + 1] end
  end
  if best == nil then return end
  unhold(best, best_holder)
  hold('1', best_holder)
  publish('M', best .. '|' .. best_holder .. '|' .. releaser)
end
-- Every id of the node in the room P.
local function reap_room(node, releaser)
  local ids = redis.call('SMEMBERS', P .. 'node:' .. node .. ':ids')
  table.sort(ids, by_number)
  local freed1 = false
  for _, id in ipairs(ids) do
    local holder = redis.call('HGET', P .. 'ids', id)
    if holder and node_of(holder) == node then
      release(id, releaser)
      redis.call('DEL', P .. 'conn:' .. holder)
      if id == '1' then freed1 = true end
    end
  end
  redis.call('DEL', P .. 'node:' .. node .. ':ids')
  redis.call('HDEL', P .. 'conns', node)
  if freed1 then move_onto_1(releaser) end
  tidy(node)
end
-- Every id of the node in every room, then the node itself.
local function reap(node, releaser)
  local rooms = redis.call('SMEMBERS', 'sb:node:' .. node .. ':rooms')
  P = 'sb:'
  redis.call('DEL', 'sb:alive:' .. node)
  reap_room(node, releaser)
  for _, room in ipairs(rooms) do
    P = room
    reap_room(node, releaser)
  end
  P = 'sb:'
  redis.call('DEL', 'sb:node:' .. node .. ':rooms')
  redis.call('SREM', 'sb:nodes', node)
end
)lua";

// Joining the texts makes one Lua chunk, so a body can use the prelude's locals. P is one of them,
// and the helpers read it when called: a body must set it before calling one, and changing it
// moves them all to another room. Each run starts again at 'sb:'. An event reads 'D|8|3|n1' in the
// default room and 'D|8|3|n1|7' in a named one, 7 being the number before it. Since node_of cuts a
// holder at its first '|', a node's name must not contain that character.
std::string WithPrelude(std::string_view body) { return std::string(kPrelude) + std::string(body); }

}  // namespace

// Redis Cluster hashes only what stands between the braces, so "sb:{red}:ids" and "sb:{red}:seq"
// land in the same slot. The scripts append key names directly to this prefix, which is why it
// ends in a colon.
std::string RoomKeyPrefix(std::string_view room) {
  if (room == kDefaultRoom) return "sb:";
  return "sb:{" + std::string(room) + "}:";
}

// ParseChannel reverses this, and publish in the Lua prelude builds the same name as P .. 'lobby';
// the three must change together.
std::string RoomLobbyChannel(std::string_view room) {
  if (room == kDefaultRoom) return std::string(kLobbyChannel);
  return RoomKeyPrefix(room) + "lobby";
}

// An empty room tells the caller that the channel is not a room's event channel, as for a node's
// relay channel "sb:relay:n1".
ChannelOf ParseChannel(std::string_view channel) {
  if (channel == kLobbyChannel) return {std::string(kDefaultRoom)};
  if (!channel.starts_with("sb:{") || !channel.ends_with("}:lobby")) return {};
  // The search starts after the four characters of "sb:{" and must succeed, because the suffix
  // checked above contains "}:".
  const std::size_t close = channel.find("}:", 4);
  // The first "}:" has to be the one that opens the seven characters "}:lobby". For
  // "sb:{ab}:lobby" close is 6 and the size 13, so the room is "ab". For "sb:{a}:b}:lobby" close
  // is 5 but the size 15, so a name that itself contains "}:" is refused rather than cut short.
  if (close + 7 != channel.size()) return {};
  return {std::string(channel.substr(4, close - 4))};
}

// Runs without the prelude, so it spells out the heartbeat value that stamp builds elsewhere; the
// two formats must stay alike. SET with NX lets just the first node's proposed epoch win, and the
// reply tells the others which one holds. With a ttl of 10000 ms, a node from another epoch starts
// the settling if the present one is 4000 ms old, but not at 12000. NX on sb:settling keeps later
// arrivals from prolonging it. PTTL is negative for a missing key, hence the max with 0. The table
// returned is the default room's; Join hands out those of named rooms.
const std::string& LobbyScripts::Hello() {
  static const std::string text = R"lua(
local node = ARGV[1]
local now = redis.call('TIME')
local now_ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
if redis.call('SET', 'sb:epoch', ARGV[3], 'NX') then redis.call('SET', 'sb:epoch:since', now_ms) end
local epoch = redis.call('GET', 'sb:epoch')
-- A node that was in another epoch finds Redis emptied since then: nodes
-- that have not noticed may go on serving the ids they held until their
-- leases lapse, so the lobby settles for a key's life before any id is given.
-- Not once the epoch is older than that: every lease of the one before,
-- renewed last before it began, has lapsed.
local since = tonumber(redis.call('GET', 'sb:epoch:since') or '0')
if ARGV[5] ~= '' and ARGV[5] ~= epoch and now_ms - since < tonumber(ARGV[2]) then
  redis.call('SET', 'sb:settling', epoch, 'PX', ARGV[2], 'NX')
end
redis.call('SADD', 'sb:nodes', node)
redis.call('SET', 'sb:alive:' .. node, epoch .. '|' .. now[1] .. string.format('%06d', tonumber(now[2])), 'PX', ARGV[2])
redis.call('HSET', 'sb:conns', node, ARGV[4])
local settling = math.max(redis.call('PTTL', 'sb:settling'), 0)
return {epoch, redis.call('GET', 'sb:seq') or '0', redis.call('HGETALL', 'sb:ids'), settling}
)lua";
  return text;
}

// The choice follows the single process's rules: id 1 if free, or if at
// most one connection is open in the whole lobby (the joiner takes id 1
// over); else the lowest free id from 2 up.
const std::string& LobbyScripts::Join() {
  // The refusals come before any write, so a failed join changes nothing. The open count is stored
  // before open_in_lobby sums the room, so the sum uses this node's new figure. With ids 1, 2 and
  // 4 held and two connections open, the joiner gets 3; with one open, it takes 1 from its holder.
  // That takeover sends no 'D', so whoever reads a 'J' for id 1 must drop the former holder. An
  // open of -1 in the event means id 1 was free and nothing was counted; size is the number of ids
  // before the join. The earlier table and number must be read before hold and publish change
  // them.
  static const std::string text = WithPrelude(R"lua(
local node, token = ARGV[1], ARGV[2]
if ARGV[5] then P = ARGV[5] end
-- Redis lost the lobby's data (see the beat): the node takes the table again.
if redis.call('GET', 'sb:epoch') ~= ARGV[4] or
    (redis.call('EXISTS', 'sb:alive:' .. node) == 0 and redis.call('EXISTS', 'sb:settling') == 1) then
  return redis.error_reply('the lobby was emptied')
end
if redis.call('EXISTS', 'sb:alive:' .. node) == 0 then
  return redis.error_reply('node presumed dead')
end
if redis.call('EXISTS', 'sb:settling') == 1 then
  return redis.error_reply('the lobby is settling')
end
redis.call('HSET', P .. 'conns', node, ARGV[3])
-- A node's first join into a room takes the room's table as it stood before
-- the join, and the number of its last event, to start its view from.
local before
if ARGV[6] == '1' then before = {redis.call('HGETALL', P .. 'ids'), redis.call('GET', P .. 'seq') or '0'} end
local size = redis.call('HLEN', P .. 'ids')
local id, open = 1, -1
local holder1 = redis.call('HGET', P .. 'ids', '1')
if holder1 then
  open = open_in_lobby()
  if open >= 2 then
    id = 2
    while redis.call('HEXISTS', P .. 'ids', tostring(id)) == 1 do id = id + 1 end
  else
    unhold('1', holder1)
  end
end
hold(tostring(id), node .. '|' .. token)
local seq = publish('J', id .. '|' .. node .. '|' .. token .. '|' .. open .. '|' .. size)
if before then return {id, seq, before[1], before[2]} end
return {id, seq}
)lua");
  return text;
}

const std::string& LobbyScripts::Release() {
  // Id 1 is refilled only after the last token is done, so it cannot go to a connection that this
  // same call is closing. If the closed ones held 1 and 2 and a live node's connection holds 5,
  // the events are 'D' for 1, 'D' for 2, then 'M' moving 5 to 1. The tidy comes last because it
  // may delete the counter that publish uses. Ids are sorted as numbers, since as text '10' would
  // precede '9'. A token that holds nothing, or is repeated, yields 0. A first token beginning
  // with 'sb:' would be read as a key prefix.
  static const std::string text = WithPrelude(R"lua(
local node = ARGV[1]
-- The tokens may follow the prefix of a named room's keys.
local first = 3
if ARGV[3] and string.sub(ARGV[3], 1, 3) == 'sb:' then P, first = ARGV[3], 4 end
count_open(node, ARGV[2])
local released, freed1 = {}, false
for i = first, #ARGV do
  local holder = node .. '|' .. ARGV[i]
  local ids = redis.call('SMEMBERS', P .. 'conn:' .. holder)
  table.sort(ids, by_number)
  for _, id in ipairs(ids) do
    release(id, node)
    if id == '1' then freed1 = true end
  end
  released[#released + 1] = #ids
end
if freed1 then move_onto_1(node) end
tidy(node)
return released
)lua");
  return text;
}

const std::string& LobbyScripts::Beat() {
  // Every answer but 'ok' returns before the first write, so a node told 'behind' has not had its
  // heartbeat renewed. That check uses the default room's counter: a node that applied event 42 is
  // behind at 41 but not at 42. The node's own key is renewed before the loop over sb:nodes, which
  // therefore cannot reap the caller. A reaped node leaves that set within the same step, so the
  // next beat of another node does not release its ids again.
  static const std::string text = WithPrelude(R"lua(
local node = ARGV[1]
-- Another epoch, or none: Redis lost the lobby's data. So it did, within a
-- key's life, when the lobby settles and this node's heartbeat is gone.
local settling = redis.call('EXISTS', 'sb:settling') == 1
if redis.call('GET', 'sb:epoch') ~= ARGV[3] then return 'emptied' end
if redis.call('EXISTS', 'sb:alive:' .. node) == 0 then
  if settling then return 'emptied' end
  return 'lost'
end
-- The node has applied events up to ARGV[5]: a lower counter went back.
if tonumber(redis.call('GET', 'sb:seq') or '0') < tonumber(ARGV[5]) then return 'behind' end
redis.call('SET', 'sb:alive:' .. node, stamp(ARGV[3]), 'PX', ARGV[2])
redis.call('HSET', 'sb:conns', node, ARGV[4])
-- While the lobby settles a node without its key may be on its way back.
if settling then return 'ok' end
for _, other in ipairs(redis.call('SMEMBERS', 'sb:nodes')) do
  if redis.call('EXISTS', 'sb:alive:' .. other) == 0 then reap(other, node) end
end
return 'ok'
)lua");
  return text;
}

// A node back from a lost connection (a fail-over, a restart) says what its
// live connections hold, room by room, and keeps every session: a pair the
// table has is kept, one whose id is free is held again, one whose id another
// connection holds meanwhile takes the lowest id that is free and that the
// node's clients do not know another connection to hold. The node's
// other entries are released. A Redis without the lobby's epoch was emptied:
// the node puts its epoch back and the lobby settles for a key's life, since
// nodes not back yet hold ids the table has lost. In the same epoch without
// this node's heartbeat (and not settling), the node was counted out: it
// must not come back.
const std::string& LobbyScripts::Resume() {
  // The index i walks ARGV across rooms of varying length, so the caller's counts must match what
  // follows them. In each room stale entries go first, which frees their ids for the claims.
  // Clashes wait until the other claims are held, so a displaced connection cannot take an id that
  // a sibling is about to reclaim. With 2 and 3 held and 1 to avoid, a clash on 3 gets 4. A pair
  // still in the table is held again without an event, which restores its set entries. The second
  // reply value is 1 for an emptied Redis, 2 for older data and 0 otherwise.
  static const std::string text = WithPrelude(R"lua(
local node, ttl, old = ARGV[1], ARGV[2], ARGV[3]
local emptied = redis.call('SET', 'sb:epoch', old, 'NX') ~= false
if emptied then
  local now = redis.call('TIME')
  redis.call('SET', 'sb:epoch:since', tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000))
end
local epoch = redis.call('GET', 'sb:epoch')
emptied = emptied or epoch ~= old
-- Without its heartbeat the node was counted out, unless Redis lost its data
-- within a key's life (it settles that long): then no node is counted out
-- yet, and this one's key went with the rest. A node still listed was not
-- counted out (that takes it off the list): its lease holds, so its key did
-- not run out on its own, and Redis is back with older data (a snapshot, a
-- replica that lagged), the others' keys perhaps gone too: it settles.
local listed = redis.call('SISMEMBER', 'sb:nodes', node) == 1
local keyless = redis.call('EXISTS', 'sb:alive:' .. node) == 0
if not emptied and keyless and not listed and redis.call('EXISTS', 'sb:settling') == 0 then
  return {'lost'}
end
local older = not emptied and keyless and listed
if emptied or older then redis.call('SET', 'sb:settling', epoch, 'PX', ttl, 'NX') end
redis.call('SADD', 'sb:nodes', node)
redis.call('SET', 'sb:alive:' .. node, stamp(epoch), 'PX', ttl)
-- Not an id the node's clients know another connection holds: that one's
-- node may not be back yet.
local function lowest_free(avoid)
  local id = 1
  while avoid[tostring(id)] or redis.call('HEXISTS', P .. 'ids', tostring(id)) == 1 do id = id + 1 end
  return tostring(id)
end
local rooms, i, out = tonumber(ARGV[4]), 5, {}
for _ = 1, rooms do
  P = ARGV[i]
  local open, n = ARGV[i + 1], tonumber(ARGV[i + 2])
  i = i + 3
  redis.call('HSET', P .. 'conns', node, open)
  local claims, listed = {}, {}
  for k = 1, n do
    claims[k] = {ARGV[i], node .. '|' .. ARGV[i + 1]}
    listed[ARGV[i] .. '|' .. claims[k][2]] = true
    i = i + 2
  end
  local avoid = {}
  for _ = 1, tonumber(ARGV[i]) do
    i = i + 1
    avoid[ARGV[i]] = true
  end
  i = i + 1
  -- The node's entries that no live connection claims any more.
  local freed1 = false
  local mine = redis.call('SMEMBERS', P .. 'node:' .. node .. ':ids')
  table.sort(mine, by_number)
  for _, id in ipairs(mine) do
    local holder = redis.call('HGET', P .. 'ids', id)
    if holder and node_of(holder) == node and not listed[id .. '|' .. holder] then
      release(id, node)
      if id == '1' then freed1 = true end
    elseif not holder or node_of(holder) ~= node then
      redis.call('SREM', P .. 'node:' .. node .. ':ids', id)
    end
  end
  local moved, clashes = {}, {}
  for _, claim in ipairs(claims) do
    local id, holder = claim[1], claim[2]
    local now = redis.call('HGET', P .. 'ids', id)
    if now == holder then
      hold(id, holder)
    elseif not now then
      hold(id, holder)
      publish('R', id .. '|' .. holder)
    else
      clashes[#clashes + 1] = claim
    end
  end
  for _, claim in ipairs(clashes) do
    local id = lowest_free(avoid)
    hold(id, claim[2])
    publish('R', id .. '|' .. claim[2])
    moved[#moved + 1] = string.match(claim[2], '|(.*)$')
    moved[#moved + 1] = claim[1]
    moved[#moved + 1] = id
  end
  if freed1 then move_onto_1(node) end
  tidy(node)
  local seq = redis.call('GET', P .. 'seq') or '0'
  out[#out + 1] = {seq, redis.call('HGETALL', P .. 'ids'), moved}
end
P = 'sb:'
-- The other nodes to wait for, with their heartbeats as they are now.
local others, seen = {}, {}
local function watch(other)
  if other == node or seen[other] then return end
  seen[other] = true
  others[#others + 1] = other
  others[#others + 1] = redis.call('GET', 'sb:alive:' .. other) or ''
end
for k = i, #ARGV do watch(ARGV[k]) end
for _, other in ipairs(redis.call('SMEMBERS', 'sb:nodes')) do watch(other) end
return {epoch, emptied and 1 or older and 2 or 0, out, others, math.max(redis.call('PTTL', 'sb:settling'), 0)}
)lua");
  return text;
}

const std::string& LobbyScripts::Reap() {
  // Does not check whether the node is alive. The prelude's reap copies the node's room list
  // first, because tidy removes rooms from it along the way, and deletes the heartbeat before
  // freeing ids, so that move_onto_1 cannot choose another id of the same node.
  static const std::string text = WithPrelude(R"lua(
reap(ARGV[1], ARGV[2])
return 'ok'
)lua");
  return text;
}

}  // namespace switchboard
