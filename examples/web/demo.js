// Demo page: one RTCPeerConnection with a data channel to every other client.
//
// Who offers: of two peers, the one with the lower id offers, the other waits
// for its offer. Both sides know both ids, so they always agree. The only id
// that ever changes is that of a client moved onto id 1 when its holder left;
// the others see its old id leave and never hear the new one announced. So
// the moved client drops all its connections and, now holding the lowest id,
// offers afresh to every peer it knows; they take the offer from id 1 as a
// new peer. An offer always starts a new connection; nothing is renegotiated.
//
// Query string:
//   server=ws://host:port/play   signalling server (default: this page's host,
//                                port 8080 over http, wss on 8443 over https)
//   loopback=1                   forward only 127.0.0.1 ICE candidates
//   relay=1                      connect through a TURN server only
//                                (iceTransportPolicy "relay")
//   room=NAME                    join room NAME (1 to 64 of A-Z a-z 0-9 . _ -):
//                                only pages of the same room see each other
//   token=...                    join token, for a server started with -auth-key
//                                (a real page gets it from its own backend)
//
// The STUN and TURN servers come from the server's /ice, through the client
// module, which keeps the TURN credentials fresh.

import { SwitchboardClient } from 'switchboard-client';

const params = new URLSearchParams(location.search);
const secure = location.protocol === 'https:';
const serverUrl = params.get('server') ||
  `${secure ? 'wss' : 'ws'}://${location.hostname || '127.0.0.1'}:${secure ? 8443 : 8080}/play`;
const loopbackOnly = params.get('loopback') === '1';
const relayOnly = params.get('relay') === '1';

const room = params.get('room') || undefined;
const token = params.get('token') || undefined;

const sb = new SwitchboardClient(serverUrl, { room, token });
const links = new Map(); // peer id -> {id, offerer, pc, channel, chain}
const received = [];     // {from, text} for every line that came in
const signals = [];      // {mtype, id, payload} of every server message, O/A/C payloads left out
const iceErrors = [];    // {id, errorCode, url} of every STUN or TURN request that failed
let status = 'connecting';

const $ = (id) => document.getElementById(id);
$('server').textContent = serverUrl;

function note(text, cls = 'note') {
  const div = document.createElement('div');
  div.className = cls;
  div.textContent = text;
  $('log').append(div);
  $('log').scrollTop = $('log').scrollHeight;
}

// The address is the fifth field of an ICE candidate line.
function candidateAddress(line) {
  return line.replace(/^candidate:/, '').split(' ')[4];
}

// Signalling steps of one connection run one after another, in arrival order.
function step(link, fn) {
  link.chain = link.chain.then(fn).catch((err) => {
    if (links.get(link.id) === link) note(`peer ${link.id}: ${err.message || err}`);
  });
}

function closeLink(id) {
  const link = links.get(id);
  if (!link) return;
  links.delete(id);
  link.channel?.close();
  link.pc.close();
}

// What a new connection is made with: the servers from /ice as they are now.
function rtcConfiguration() {
  return { ...sb.rtcConfiguration, ...(relayOnly ? { iceTransportPolicy: 'relay' } : {}) };
}

function openLink(id, offerer) {
  closeLink(id);
  const pc = new RTCPeerConnection(rtcConfiguration());
  const link = { id, offerer, pc, channel: null, chain: Promise.resolve() };
  links.set(id, link);
  const current = () => links.get(id) === link;
  pc.onicecandidate = ({ candidate }) => {
    if (!current() || !candidate || !candidate.candidate) return;
    if (loopbackOnly && candidateAddress(candidate.candidate) !== '127.0.0.1') return;
    sb.sendCandidate(id, candidate.toJSON());
  };
  pc.onicecandidateerror = (e) => {
    if (current()) iceErrors.push({ id, errorCode: e.errorCode, url: e.url });
  };
  pc.onconnectionstatechange = render;
  pc.ondatachannel = (e) => { if (current()) attachChannel(link, e.channel); };
  if (offerer) {
    attachChannel(link, pc.createDataChannel('chat'));
    step(link, async () => {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      sb.sendOffer(id, { type: offer.type, sdp: offer.sdp });
    });
  }
  render();
  return link;
}

function attachChannel(link, channel) {
  link.channel = channel;
  channel.onopen = () => { note(`data channel to peer ${link.id} open`); render(); };
  channel.onclose = render;
  channel.onmessage = (e) => {
    received.push({ from: link.id, text: String(e.data) });
    note(`${link.id}: ${e.data}`, 'from');
  };
  render();
}

// Opens the connections this side is meant to offer.
function offerToKnownPeers() {
  if (sb.id === null) return;
  for (const id of sb.peers) {
    if (!links.has(id) && sb.id < id) openLink(id, true);
  }
  render();
}

sb.addEventListener('message', ({ detail: { message } }) => {
  const relayed = ['O', 'A', 'C'].includes(message.mtype);
  signals.push({ mtype: message.mtype, id: message.id ?? null, payload: relayed ? undefined : message.payload });
});

sb.addEventListener('id', ({ detail: { id, previous } }) => {
  if (previous !== null) {
    // Every peer knew us by the old id and has dropped its connection to it.
    note(`moved from id ${previous} to id ${id}`);
    for (const peer of [...links.keys()]) closeLink(peer);
  }
  offerToKnownPeers();
});

// Fresh credentials for the connections already open, for their next ICE restart.
sb.addEventListener('iceservers', () => {
  for (const link of links.values()) {
    try {
      link.pc.setConfiguration(rtcConfiguration());
    } catch (err) {
      note(`peer ${link.id}: ${err.message}`);
    }
  }
});

sb.addEventListener('join', ({ detail: { id } }) => {
  note(`peer ${id} joined`);
  offerToKnownPeers();
});

sb.addEventListener('leave', ({ detail: { id } }) => {
  note(`peer ${id} left`);
  closeLink(id);
  render();
});

sb.addEventListener('offer', ({ detail: { from, payload } }) => {
  const link = openLink(from, false);
  step(link, async () => {
    await link.pc.setRemoteDescription(payload);
    const answer = await link.pc.createAnswer();
    await link.pc.setLocalDescription(answer);
    sb.sendAnswer(from, { type: answer.type, sdp: answer.sdp });
  });
});

sb.addEventListener('answer', ({ detail: { from, payload } }) => {
  const link = links.get(from);
  if (link?.offerer) step(link, () => link.pc.setRemoteDescription(payload));
});

sb.addEventListener('candidate', ({ detail: { from, payload } }) => {
  const link = links.get(from);
  if (link) step(link, () => link.pc.addIceCandidate(payload));
});

sb.addEventListener('close', ({ detail: { code } }) => {
  status = 'closed';
  note(`signalling connection closed (code ${code})`);
  render();
});

$('send').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('line').value;
  if (!text) return;
  let sent = 0;
  for (const link of links.values()) {
    if (link.channel?.readyState === 'open') {
      link.channel.send(text);
      sent++;
    }
  }
  note(`me → ${sent} peer${sent === 1 ? '' : 's'}: ${text}`);
  $('line').value = '';
});

function render() {
  $('my-id').textContent = sb.id ?? '–';
  const pill = $('status');
  pill.textContent = status;
  pill.className = 'pill' + (status === 'joined' ? ' good' : status === 'connecting' ? '' : ' bad');
  const ids = [...new Set([...sb.peers, ...links.keys()])].sort((a, b) => a - b);
  const body = $('peers');
  body.replaceChildren();
  if (ids.length === 0) {
    body.innerHTML = '<tr><td colspan="4">no other peers yet</td></tr>';
    return;
  }
  for (const id of ids) {
    const link = links.get(id);
    const connection = link ? link.pc.connectionState : 'waiting for offer';
    const channel = link?.channel ? link.channel.readyState : '–';
    const row = document.createElement('tr');
    for (const [text, good] of [
      [String(id), null],
      [link ? (link.offerer ? 'me' : `peer ${id}`) : '–', null],
      [connection, connection === 'connected'],
      [channel, channel === 'open'],
    ]) {
      const td = document.createElement('td');
      if (good === null) td.textContent = text;
      else {
        const span = document.createElement('span');
        span.className = 'pill' + (good ? ' good' : '');
        span.textContent = text;
        td.append(span);
      }
      row.append(td);
    }
    body.append(row);
  }
}

// A read-only view of the page's state, for tests and the console.
window.demo = {
  snapshot: () => ({
    id: sb.id,
    status,
    peers: sb.peers,
    links: [...links.values()].map((l) => ({
      id: l.id,
      offerer: l.offerer,
      connection: l.pc.connectionState,
      channel: l.channel ? l.channel.readyState : null,
    })),
    received: [...received],
    signals: [...signals],
    iceExpires: sb.iceExpires,
    iceErrors: [...iceErrors],
  }),
  // The addresses each connection actually uses: its selected candidate pair.
  selectedPairs: () => Promise.all([...links.values()].map(async (l) => {
    const stats = [...(await l.pc.getStats()).values()];
    const byId = new Map(stats.map((s) => [s.id, s]));
    const transport = stats.find((s) => s.type === 'transport' && s.selectedCandidatePairId);
    const pair = transport && byId.get(transport.selectedCandidatePairId);
    const local = pair && byId.get(pair.localCandidateId);
    const remote = pair && byId.get(pair.remoteCandidateId);
    return {
      id: l.id,
      local: local ? `${local.candidateType} ${local.address}` : null,
      remote: remote ? `${remote.candidateType} ${remote.address}` : null,
    };
  })),
};

render();
sb.connect().then(
  (id) => { status = 'joined'; note(`joined as id ${id}`); render(); },
  (err) => { status = 'failed'; note(err.message); render(); },
);

// The room field: another room is this page again with room=NAME in its
// query, and the link beside it shares the page's own room.
function showRoom() {
  const link = document.getElementById('room-link');
  const field = document.getElementById('room');
  if (!link || !field) return;
  field.value = room || '';
  link.href = location.href;
  link.textContent = room ? `link to room ${room}` : 'link to the default room';
  document.getElementById('room-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const next = new URLSearchParams(location.search);
    if (field.value) next.set('room', field.value); else next.delete('room');
    location.search = next.toString();
  });
}
showRoom();
