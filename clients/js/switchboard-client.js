// A small client for the switchboard signalling server, as a plain ES module.
//
//   const sb = new SwitchboardClient('ws://127.0.0.1:8080/play');
//   // or, for a server started with -auth-key, with a join token from your backend:
//   const sb = new SwitchboardClient('wss://signal.example.org/play', { token });
//   sb.addEventListener('join', (e) => console.log('peer', e.detail.id));
//   sb.addEventListener('offer', (e) => handleOffer(e.detail.from, e.detail.payload));
//   const myId = await sb.connect();
//   const pc = new RTCPeerConnection(sb.rtcConfiguration);
//   sb.sendOffer(2, { type: 'offer', sdp });
//
// ICE servers: connect() first fetches the server's STUN and TURN servers
// from /ice (next to /play, over http: or https:, the query kept so that a
// token in it goes along), and `rtcConfiguration` holds them for every new
// RTCPeerConnection. A TURN credential expires: the module fetches /ice again
// when half of its life has passed, so a connection made at any time gets one
// with at least half its life left. Where the server hands out none (no
// /ice, or it cannot be reached), iceServers is [] (host candidates only).
//
// Events (all CustomEvent, data in `detail`):
//   id        {id, previous}   our network id was handed out or changed
//                              (previous is null on the first one; a change
//                              happens when we are moved onto id 1)
//   join      {id}             another client appeared
//   leave     {id}             another client's id was released
//   offer, answer, candidate   {from, payload}: relayed from client `from`
//   message   {message}        every decoded server message, before the above
//   close     {code, reason}   the connection to the server ended
//   iceservers {iceServers, expires}  the ICE servers were fetched (again);
//                              expires: Unix seconds, null without /ice
//
// The server never announces the new id 1 after a move to the other clients:
// they see its old id leave and then hear from id 1 directly. So an offer,
// answer or candidate from an id we do not know yet counts as a "join" first.

const decoder = new TextDecoder();

// /ice beside the WebSocket route: ws://h/play?x -> http://h/ice?x.
function iceUrlFor(url) {
  const u = new URL(url);
  u.protocol = u.protocol === 'wss:' ? 'https:' : 'http:';
  u.pathname = u.pathname.replace(/[^/]*$/, 'ice');
  return u.href;
}

const RETRY_MS = 10_000;           // a failed refresh is tried again this soon
const LONGEST_TIMER_MS = 2 ** 31 - 1;

export class SwitchboardClient extends EventTarget {
  #url;
  #token;
  #ws = null;
  #id = null;
  #peers = new Set();
  #iceUrl;
  #ice = { iceServers: [], expires: null };
  #iceTimer = null;
  #closed = false;
  #room = null;

  /**
   * `url`: the WebSocket route, e.g. ws://host:8080/play. `options.room`: the
   * room to join (1 to 64 of A-Z a-z 0-9 . _ -), put in the URL's query;
   * without it, the room the URL names, or the default room. Only clients of
   * the same room see each other. `options.iceUrl`: where to fetch the ICE
   * servers (default: /ice beside `url`); null: none. `options.token`: a join
   * token (a JWT signed by your backend), or a function giving one (or a
   * promise of one) at each use; sent as the URL's `token` parameter, since a
   * browser cannot set a WebSocket's headers, and as an Authorization header
   * when fetching /ice.
   */
  constructor(url, { iceUrl, room, token } = {}) {
    super();
    if (room !== undefined) {
      const u = new URL(url);
      u.searchParams.set('room', room);
      url = u.href;
    }
    this.#url = url;
    this.#iceUrl = iceUrl === undefined ? iceUrlFor(url) : iceUrl;
    this.#token = token;
  }

  /** For new RTCPeerConnection(...): the ICE servers as last fetched. */
  get rtcConfiguration() { return { iceServers: this.#ice.iceServers }; }

  /** When the TURN credentials expire (Unix seconds), or null. */
  get iceExpires() { return this.#ice.expires; }

  /** Our network id, or null before the server has handed one out. */
  get id() { return this.#id; }

  /** The ids of the other clients we know of, in ascending order. */
  get peers() { return [...this.#peers].sort((a, b) => a - b); }

  get url() { return this.#url; }

  /** The room, as the server named it when we joined; null before. */
  get room() { return this.#room; }

  /**
   * Fetches the ICE servers from /ice now, and again halfway through their
   * life. Resolves with the new rtcConfiguration; where /ice gives none, with
   * empty iceServers (and no later fetch unless an earlier one worked).
   */
  async refreshIceServers() {
    clearTimeout(this.#iceTimer);
    this.#iceTimer = null;
    if (this.#iceUrl === null || this.#closed) return this.rtcConfiguration;
    const hadServers = this.#ice.expires !== null;
    let answer;
    try {
      // A page on another origin can read the answer: the server sends the CORS headers.
      // A server that asks for join tokens asks for one here too.
      const token = await this.#currentToken();
      const headers = token ? { Authorization: `Bearer ${token}` } : {};
      const res = await fetch(this.#iceUrl, { cache: 'no-store', headers });
      if (!res.ok) throw new Error(`${this.#iceUrl}: ${res.status}`);
      answer = await res.json();
    } catch (err) {
      // A server without /ice answers 404, which a page on another origin
      // cannot tell from a network error: either way there are none, and a
      // server that did hand out credentials is asked again soon.
      if (hadServers) {
        this.#schedule(RETRY_MS);
      } else {
        this.#ice = { iceServers: [], expires: null };
        this.#emit('iceservers', { iceServers: [], expires: null, error: String(err) });
      }
      return this.rtcConfiguration;
    }
    this.#ice = { iceServers: answer.iceServers ?? [], expires: answer.expires ?? null };
    // Counted from the answer's ttl, not its expiry: the two clocks may differ.
    if (Number.isFinite(answer.ttl) && answer.ttl > 0) this.#schedule(answer.ttl * 500);
    this.#emit('iceservers', { iceServers: this.#ice.iceServers, expires: this.#ice.expires });
    return this.rtcConfiguration;
  }

  #schedule(ms) {
    if (this.#closed) return;
    this.#iceTimer = setTimeout(() => this.refreshIceServers(), Math.min(ms, LONGEST_TIMER_MS));
  }

  /**
   * Fetches the ICE servers, then opens the WebSocket and joins. Resolves
   * with our id once the server has handed it out; rejects if the connection
   * fails or closes first.
   */
  async connect() {
    if (this.#ws) throw new Error('already connected');
    this.#ws = 'connecting';
    let url;
    try {
      await this.refreshIceServers();
      url = await this.#withToken();
    } catch (err) {
      this.#ws = null;
      throw err;
    }
    if (this.#closed) throw new Error('closed before connecting');
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      this.#ws = ws;
      // The server sends every message as a binary frame.
      ws.binaryType = 'arraybuffer';
      let joined = false;
      const onId = (e) => {
        if (e.detail.previous === null) {
          joined = true;
          this.removeEventListener('id', onId);
          resolve(e.detail.id);
        }
      };
      this.addEventListener('id', onId);
      ws.onopen = () => this.#send({ mtype: 'J' });
      ws.onmessage = (e) => this.#receive(e.data);
      ws.onerror = () => {
        if (!joined) reject(new Error(`cannot connect to ${this.#url}`));
      };
      ws.onclose = (e) => {
        this.removeEventListener('id', onId);
        if (!joined) reject(new Error(`connection to ${this.#url} closed before join (code ${e.code})`));
        this.#emit('close', { code: e.code, reason: e.reason });
      };
    });
  }

  // The join token, if any, as it is now.
  async #currentToken() {
    return typeof this.#token === 'function' ? await this.#token() : this.#token;
  }

  // The URL to open: ours, with the token (if any) as its `token` parameter.
  async #withToken() {
    const token = await this.#currentToken();
    if (!token) return this.#url;
    const url = new URL(this.#url);
    url.searchParams.set('token', token);
    return url.href;
  }

  close() {
    this.#closed = true;
    clearTimeout(this.#iceTimer);
    if (this.#ws instanceof WebSocket) this.#ws.close(1000);
  }

  sendOffer(to, payload) { this.#relay('O', to, payload); }
  sendAnswer(to, payload) { this.#relay('A', to, payload); }
  sendCandidate(to, payload) { this.#relay('C', to, payload); }

  #relay(mtype, to, payload) {
    if (!Number.isInteger(to) || to < 1) throw new TypeError(`bad peer id: ${to}`);
    this.#send({ mtype, id: to, payload });
  }

  #send(message) {
    if (!(this.#ws instanceof WebSocket) || this.#ws.readyState !== WebSocket.OPEN) return false;
    this.#ws.send(JSON.stringify(message));
    return true;
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  #receive(data) {
    let message;
    try {
      message = JSON.parse(typeof data === 'string' ? data : decoder.decode(data));
    } catch {
      return; // not ours to interpret
    }
    this.#emit('message', { message });
    switch (message.mtype) {
      case 'J':
        if (typeof message.payload === 'string') this.#room = message.payload;
        return;
      case 'I': {
        const id = Number(message.id);
        if (id === this.#id) return;
        const previous = this.#id;
        this.#id = id;
        // We now hold this id, so whoever held it before has gone.
        if (this.#peers.delete(id)) this.#emit('leave', { id });
        this.#emit('id', { id, previous });
        return;
      }
      case 'N': {
        this.#learn(Number(message.payload));
        return;
      }
      case 'D': {
        const id = Number(message.id);
        // A release of the id we have just been moved onto can arrive after
        // our own "I"; it is about the client that left, not about us.
        if (this.#peers.delete(id)) this.#emit('leave', { id });
        return;
      }
      case 'O':
      case 'A':
      case 'C': {
        const from = Number(message.id);
        this.#learn(from);
        const type = { O: 'offer', A: 'answer', C: 'candidate' }[message.mtype];
        this.#emit(type, { from, payload: message.payload });
        return;
      }
      default:
        return; // "J", "echo" and anything else are only seen as 'message'
    }
  }

  #learn(id) {
    if (!Number.isInteger(id) || id < 1 || id === this.#id || this.#peers.has(id)) return;
    this.#peers.add(id);
    this.#emit('join', { id });
  }
}
