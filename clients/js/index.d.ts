// Types of the switchboard browser client (switchboard-client.js).

/** A message from the server, as decoded from its JSON text. */
export interface ServerMessage {
  mtype: string;
  id?: number;
  payload?: unknown;
}

/** An offer, answer or ICE candidate relayed from client `from`. */
export interface RelayDetail {
  from: number;
  /** Any JSON value, as the other client sent it. */
  payload: unknown;
}

/** What `new RTCPeerConnection(...)` takes, as `/ice` hands it out. */
export interface IceConfiguration {
  iceServers: RTCIceServer[];
}

/** The ICE servers as fetched from `/ice`; `expires` in Unix seconds, null without `/ice`. */
export interface IceServersDetail {
  iceServers: RTCIceServer[];
  expires: number | null;
  /** Why none were fetched, when the fetch failed. */
  error?: string;
}

export interface SwitchboardClientOptions {
  /**
   * The room to join (1 to 64 of A-Z a-z 0-9 . _ -), put in the URL's query;
   * only clients of one room see each other.
   */
  room?: string;
  /** Where to fetch the ICE servers (default: `/ice` beside `url`); null: none. */
  iceUrl?: string | null;
  /**
   * A join token for a server started with -auth-key, or a function giving
   * one (or a promise of one) at each use: the WebSocket URL's `token`
   * parameter, and an Authorization header on /ice.
   */
  token?: string | (() => string | Promise<string>);
}

/** The events a SwitchboardClient dispatches, each a CustomEvent. */
export interface SwitchboardEventMap {
  /** Our network id was handed out (`previous` null) or changed (we were moved onto id 1). */
  id: CustomEvent<{ id: number; previous: number | null }>;
  /** Another client appeared. */
  join: CustomEvent<{ id: number }>;
  /** Another client's id was released. */
  leave: CustomEvent<{ id: number }>;
  offer: CustomEvent<RelayDetail>;
  answer: CustomEvent<RelayDetail>;
  candidate: CustomEvent<RelayDetail>;
  /** Every decoded server message, before the events above. */
  message: CustomEvent<{ message: ServerMessage }>;
  /** The connection to the server ended. */
  close: CustomEvent<{ code: number; reason: string }>;
  /** The ICE servers were fetched (again). */
  iceservers: CustomEvent<IceServersDetail>;
}

export type SwitchboardListener<K extends keyof SwitchboardEventMap> = (
  this: SwitchboardClient,
  event: SwitchboardEventMap[K],
) => void;

export declare class SwitchboardClient extends EventTarget {
  /** `url`: the server's WebSocket route, e.g. "wss://host:8443/play". */
  constructor(url: string, options?: SwitchboardClientOptions);

  /** For `new RTCPeerConnection(...)`: the ICE servers as last fetched. */
  readonly rtcConfiguration: IceConfiguration;
  /** When the TURN credentials expire (Unix seconds), or null. */
  readonly iceExpires: number | null;

  /** Our network id, or null before the server has handed one out. */
  readonly id: number | null;
  /** The ids of the other clients we know of, in ascending order. */
  readonly peers: number[];
  readonly url: string;
  /** The room, as the server named it in its reply to our join; null before. */
  readonly room: string | null;

  /**
   * Fetches the ICE servers from `/ice` now, and again halfway through their
   * life; resolves with the new configuration (empty iceServers where `/ice`
   * gives none).
   */
  refreshIceServers(): Promise<IceConfiguration>;

  /**
   * Fetches the ICE servers, then opens the WebSocket and joins. Resolves with our id once the server has
   * handed it out; rejects if the connection fails or closes first. Throws
   * if called twice.
   */
  connect(): Promise<number>;
  /** Closes the connection (code 1000). */
  close(): void;

  /** Relays to client `to` (an id of 1 or more; else a TypeError); nothing while not connected. */
  sendOffer(to: number, payload: unknown): void;
  sendAnswer(to: number, payload: unknown): void;
  sendCandidate(to: number, payload: unknown): void;

  addEventListener<K extends keyof SwitchboardEventMap>(
    type: K,
    listener: SwitchboardListener<K>,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof SwitchboardEventMap>(
    type: K,
    listener: SwitchboardListener<K>,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
}
