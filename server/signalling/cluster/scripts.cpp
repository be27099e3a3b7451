#include "signalling/cluster/scripts.hpp"

namespace switchboard {
namespace {

// Shared by the scripts that change the table.
constexpr std::string_view kPrelude = R"lua(
local function publish(kind, rest)
  local seq = redis.call('INCR', 'sb:seq')
  redis.call('PUBLISH', 'sb:lobby', kind .. '|' .. seq .. '|' .. rest)
  return seq
end
local function node_of(holder)
  return string.match(holder, '^([^|]*)|')
end
-- A holder is "node|token"; sb:conn:<holder> is the set of its ids.
local function hold(id, holder)
  redis.call('HSET', 'sb:ids', id, holder)
  redis.call('SADD', 'sb:node:' .. node_of(holder) .. ':ids', id)
  redis.call('SADD', 'sb:conn:' .. holder, id)
end
local function unhold(id, holder)
  redis.call('HDEL', 'sb:ids', id)
  redis.call('SREM', 'sb:node:' .. node_of(holder) .. ':ids', id)
  redis.call('SREM', 'sb:conn:' .. holder, id)
end
local function release(id, releaser)
  unhold(id, redis.call('HGET', 'sb:ids', id))
  publish('D', id .. '|' .. releaser)
end
local function by_number(a, b) return tonumber(a) < tonumber(b) end
-- sb:conns holds the open connections of live nodes only: a count written
-- late by a node already counted out would stay in every later sum.
local function count_open(node, count)
  if redis.call('EXISTS', 'sb:alive:' .. node) == 1 then
    redis.call('HSET', 'sb:conns', node, count)
  end
end
-- The open connections in the whole lobby, counting live nodes only; the
-- counts of the others are dropped.
local function open_in_lobby()
  local open = 0
  local counts = redis.call('HGETALL', 'sb:conns')
  for i = 1, #counts, 2 do
    if redis.call('EXISTS', 'sb:alive:' .. counts[i]) == 1 then
      open = open + (tonumber(counts[i + 1]) or 0)
    else
      redis.call('HDEL', 'sb:conns', counts[i])
    end
  end
  return open
end
-- Id 1 is kept held: its lowest other holder on a live node moves onto it.
local function move_onto_1(releaser)
  if redis.call('HEXISTS', 'sb:ids', '1') == 1 then return end
  local all = redis.call('HGETALL', 'sb:ids')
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
local function reap(node, releaser)
  local ids = redis.call('SMEMBERS', 'sb:node:' .. node .. ':ids')
  table.sort(ids, by_number)
  local freed1 = false
  for _, id in ipairs(ids) do
    local holder = redis.call('HGET', 'sb:ids', id)
    if holder and node_of(holder) == node then
      release(id, releaser)
      redis.call('DEL', 'sb:conn:' .. holder)
      if id == '1' then freed1 = true end
    end
  end
  redis.call('DEL', 'sb:node:' .. node .. ':ids', 'sb:alive:' .. node)
  redis.call('HDEL', 'sb:conns', node)
  redis.call('SREM', 'sb:nodes', node)
  if freed1 then move_onto_1(releaser) end
end
)lua";

std::string WithPrelude(std::string_view body) { return std::string(kPrelude) + std::string(body); }

}  // namespace

const std::string& LobbyScripts::Hello() {
  static const std::string text = R"lua(
local node = ARGV[1]
redis.call('SET', 'sb:epoch', ARGV[3], 'NX')
local epoch = redis.call('GET', 'sb:epoch')
-- A node that was in another epoch finds Redis emptied since then: nodes
-- that have not noticed may go on serving the ids they held until their
-- leases lapse, so the lobby settles for a key's life before any id is given.
if ARGV[5] ~= '' and ARGV[5] ~= epoch then
  redis.call('SET', 'sb:settling', epoch, 'PX', ARGV[2], 'NX')
end
redis.call('SADD', 'sb:nodes', node)
redis.call('SET', 'sb:alive:' .. node, epoch, 'PX', ARGV[2])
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
  static const std::string text = WithPrelude(R"lua(
local node, token = ARGV[1], ARGV[2]
if redis.call('EXISTS', 'sb:alive:' .. node) == 0 or redis.call('GET', 'sb:epoch') ~= ARGV[4] then
  return redis.error_reply('node presumed dead')
end
if redis.call('EXISTS', 'sb:settling') == 1 then
  return redis.error_reply('the lobby is settling')
end
redis.call('HSET', 'sb:conns', node, ARGV[3])
local size = redis.call('HLEN', 'sb:ids')
local id, open = 1, -1
local holder1 = redis.call('HGET', 'sb:ids', '1')
if holder1 then
  open = open_in_lobby()
  if open >= 2 then
    id = 2
    while redis.call('HEXISTS', 'sb:ids', tostring(id)) == 1 do id = id + 1 end
  else
    unhold('1', holder1)
  end
end
hold(tostring(id), node .. '|' .. token)
local seq = publish('J', id .. '|' .. node .. '|' .. token .. '|' .. open .. '|' .. size)
return {id, seq}
)lua");
  return text;
}

const std::string& LobbyScripts::Release() {
  static const std::string text = WithPrelude(R"lua(
local node = ARGV[1]
count_open(node, ARGV[2])
local released, freed1 = {}, false
for i = 3, #ARGV do
  local holder = node .. '|' .. ARGV[i]
  local ids = redis.call('SMEMBERS', 'sb:conn:' .. holder)
  table.sort(ids, by_number)
  for _, id in ipairs(ids) do
    release(id, node)
    if id == '1' then freed1 = true end
  end
  released[#released + 1] = #ids
end
if freed1 then move_onto_1(node) end
return released
)lua");
  return text;
}

const std::string& LobbyScripts::Beat() {
  static const std::string text = WithPrelude(R"lua(
local node = ARGV[1]
if redis.call('GET', 'sb:epoch') ~= ARGV[3] or redis.call('EXISTS', 'sb:alive:' .. node) == 0 then
  return 'lost'
end
-- The node has applied events up to ARGV[5]: a lower counter went back.
if tonumber(redis.call('GET', 'sb:seq') or '0') < tonumber(ARGV[5]) then return 'lost' end
redis.call('SET', 'sb:alive:' .. node, ARGV[3], 'PX', ARGV[2])
redis.call('HSET', 'sb:conns', node, ARGV[4])
for _, other in ipairs(redis.call('SMEMBERS', 'sb:nodes')) do
  if redis.call('EXISTS', 'sb:alive:' .. other) == 0 then reap(other, node) end
end
return 'ok'
)lua");
  return text;
}

const std::string& LobbyScripts::Reap() {
  static const std::string text = WithPrelude(R"lua(
reap(ARGV[1], ARGV[2])
return 'ok'
)lua");
  return text;
}

}  // namespace switchboard
