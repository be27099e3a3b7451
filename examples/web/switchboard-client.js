// A small client for the switchboard signalling server, as a plain ES module.
//
//   const sb = new SwitchboardClient('ws://127.0.0.1:8080/play');
//   // or, for a server started with -auth-key, with a join token from your backend:
//   const sb = new SwitchboardClient('wss://signal.example.org/play', { token });
//   sb.addEventListener('join', (e) => console.log('peer', e.detail.id));
//   sb.addEventListener('offer', (e) => handleOffer(e.detail.from, e.detail.payload));
//   const myId = await sb.connect();
//   sb.sendOffer(2, { type: 'offer', sdp });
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
//
// The server never announces the new id 1 after a move to the other clients:
// they see its old id leave and then hear from id 1 directly. So an offer,
// answer or candidate from an id we do not know yet counts as a "join" first.

const decoder = new TextDecoder();

export class SwitchboardClient extends EventTarget {
  #url;
  #token;
  #connecting = false;
  #ws = null;
  #id = null;
  #peers = new Set();

  /**
   * `token`: a join token (a JWT signed by your backend), or a function
   * giving one (or a promise of one) at each connect; sent as the URL's
   * `token` parameter, since a browser cannot set a WebSocket's headers.
   */
  constructor(url, { token } = {}) {
    super();
    this.#url = url;
    this.#token = token;
  }

  /** Our network id, or null before the server has handed one out. */
  get id() { return this.#id; }

  /** The ids of the other clients we know of, in ascending order. */
  get peers() { return [...this.#peers].sort((a, b) => a - b); }

  get url() { return this.#url; }

  /**
   * Opens the WebSocket and joins. Resolves with our id once the server has
   * handed it out; rejects if the connection fails or closes first.
   */
  connect() {
    if (this.#ws || this.#connecting) throw new Error('already connected');
    this.#connecting = true;
    return this.#withToken().then((url) => new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      this.#ws = ws;
      this.#connecting = false;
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
    }), (err) => {
      this.#connecting = false;
      throw err;
    });
  }

  // The URL to open: ours, with the token (if any) as its `token` parameter.
  async #withToken() {
    const token = typeof this.#token === 'function' ? await this.#token() : this.#token;
    if (!token) return this.#url;
    const url = new URL(this.#url);
    url.searchParams.set('token', token);
    return url.href;
  }

  close() {
    if (this.#ws) this.#ws.close(1000);
  }

  sendOffer(to, payload) { this.#relay('O', to, payload); }
  sendAnswer(to, payload) { this.#relay('A', to, payload); }
  sendCandidate(to, payload) { this.#relay('C', to, payload); }

  #relay(mtype, to, payload) {
    if (!Number.isInteger(to) || to < 1) throw new TypeError(`bad peer id: ${to}`);
    this.#send({ mtype, id: to, payload });
  }

  #send(message) {
    if (!this.#ws || this.#ws.readyState !== WebSocket.OPEN) return false;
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
