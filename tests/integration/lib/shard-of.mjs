// The shard a room lives on, computed as the server does: a jump consistent
// hash of the 64-bit FNV-1a hash of its name over the shards in list order.
const MASK = (1n << 64n) - 1n;

function fnv1a64(text) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(text)) hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & MASK;
  return hash;
}

export function shardOf(room, shards) {
  let key = fnv1a64(room), bucket = -1, next = 0;
  while (next < shards) {
    bucket = next;
    key = (key * 2862933555777941757n + 1n) & MASK;
    next = Math.floor((bucket + 1) * (2 ** 31 / (Number(key >> 33n) + 1)));
  }
  return bucket;
}

// The first room named `${prefix}N` that lives on each shard.
export function roomPerShard(shards, prefix = 'room') {
  const rooms = new Array(shards).fill(null);
  for (let i = 0; rooms.includes(null); i++) {
    const s = shardOf(`${prefix}${i}`, shards);
    if (rooms[s] === null) rooms[s] = `${prefix}${i}`;
  }
  return rooms;
}
