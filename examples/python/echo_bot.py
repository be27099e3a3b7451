#!/usr/bin/python3
"""An echo bot: a native WebRTC peer that joins a switchboard server, opens a
data channel with every other client, and sends back every message it
receives on it. Start from here to write a game server or a bot.

    python3 echo_bot.py --server ws://127.0.0.1:8080/play
    python3 echo_bot.py --server wss://127.0.0.1:8443/play --cafile build/cert/cert.pem
    python3 echo_bot.py --room match-7      # only the clients of room "match-7"

It needs Debian's python3-aiortc and python3-websockets. It follows the same
rules as the browser demo in examples/web/, so the two talk to each other:

- of two peers, the one with the lower network id offers, the other answers;
- an offer always starts a new connection;
- when we are moved onto id 1 (its holder left), the others have dropped us
  under our old id: drop every connection and offer afresh to everyone.

The bot sends its ICE candidates inside its offer or answer (aiortc gathers
them all before the description is ready) and adds the browser's candidates
as they arrive in "C" messages.

Its STUN and TURN servers come from the server's /ice (beside /play, over
http or https): fetched before the first connection and again, before the
next one, once half of the TURN credential's life has passed. A server
without /ice gives none: host candidates only.
"""

import argparse
import asyncio
import json
import logging
import os
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

import websockets
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

log = logging.getLogger("echo-bot")


def echo(channel, peer):
    """Sends every message on `channel` back where it came from."""

    def on_open():
        log.info("peer %d: data channel open", peer)

    # A channel the other side opened is already open when it is handed over.
    if channel.readyState == "open":
        on_open()
    else:
        channel.on("open", on_open)

    @channel.on("message")
    def on_message(message):
        channel.send(message)
        log.info("peer %d: echoed %r", peer, message)


def with_room(server, room):
    """The WebSocket route with `room` in its query: ws://h/play?room=NAME."""
    url = urllib.parse.urlsplit(server)
    query = [(k, v) for k, v in urllib.parse.parse_qsl(url.query, keep_blank_values=True) if k != "room"]
    query.append(("room", room))
    return urllib.parse.urlunsplit(url._replace(query=urllib.parse.urlencode(query)))


def ice_url(server):
    """/ice beside the WebSocket route: ws://h/play?x -> http://h/ice?x."""
    url = urllib.parse.urlsplit(server)
    scheme = "https" if url.scheme == "wss" else "http"
    path = url.path.rsplit("/", 1)[0] + "/ice"
    return urllib.parse.urlunsplit((scheme, url.netloc, path, url.query, ""))


class IceServers:
    """The STUN and TURN servers from /ice, fetched again once half of their
    life has passed, so a new connection never gets a stale credential."""

    def __init__(self, url, tls, headers=None):
        self.url = url
        self.tls = tls
        self.headers = headers or {}  # the join token, when the server asks for one
        self.servers = []
        self.refresh_at = 0.0  # time.monotonic() after which to fetch again
        self.available = True  # False once /ice turned out to give nothing

    async def get(self):
        if self.available and time.monotonic() >= self.refresh_at:
            try:
                answer = await asyncio.to_thread(self.fetch)
            except (OSError, ValueError) as error:  # urllib's errors are OSErrors
                if not self.servers:
                    log.info("no ICE servers from %s (%s): host candidates only", self.url, error)
                    self.available = False
                return self.servers
            self.servers = [
                RTCIceServer(urls=s["urls"], username=s.get("username"), credential=s.get("credential"))
                for s in answer.get("iceServers", [])
            ]
            self.refresh_at = time.monotonic() + answer.get("ttl", 0) / 2
            log.info("ICE servers from %s until %s", self.url, answer.get("expires"))
        return self.servers

    def fetch(self):
        request = urllib.request.Request(self.url, headers=self.headers)
        with urllib.request.urlopen(request, timeout=10, context=self.tls) as response:
            return json.load(response)


class EchoBot:
    def __init__(self, ws, ice):
        self.ws = ws
        self.ice = ice
        self.id = None  # our network id, once the server has handed it out
        self.peers = set()  # ids of the other clients we know of
        self.links = {}  # peer id -> RTCPeerConnection

    async def send(self, mtype, to=None, payload=None):
        envelope = {"mtype": mtype, "payload": payload}
        if to is not None:
            envelope["id"] = to
        await self.ws.send(json.dumps(envelope))

    async def run(self):
        await self.send("J")
        # The server sends JSON text in binary messages; json.loads takes both.
        async for data in self.ws:
            message = json.loads(data)
            try:
                await self.handle(message)
            except Exception as error:  # one peer's bad signalling must not stop the bot
                log.warning("%s from peer %s failed: %r", message.get("mtype"), message.get("id"), error)

    async def handle(self, message):
        mtype, sender, payload = message.get("mtype"), message.get("id"), message.get("payload")
        if mtype == "I":
            await self.on_id(sender)
        elif mtype == "N":
            await self.on_peer(int(payload))
        elif mtype == "D":
            self.peers.discard(sender)
            await self.close_link(sender)
        elif mtype == "O":
            # A peer we have not heard of yet may offer: one moved onto id 1.
            self.peers.add(sender)
            await self.answer(sender, payload)
        elif mtype == "A" and sender in self.links:
            await self.links[sender].setRemoteDescription(RTCSessionDescription(**payload))
        elif mtype == "C" and sender in self.links and payload and payload.get("candidate"):
            await self.links[sender].addIceCandidate(parse_candidate(payload))

    async def on_id(self, new_id):
        previous, self.id = self.id, new_id
        self.peers.discard(new_id)  # whoever held it before has gone
        if previous is None:
            log.info("joined as id %d", new_id)
            return
        log.info("moved from id %d to id %d", previous, new_id)
        for peer in list(self.links):
            await self.close_link(peer)
        for peer in sorted(self.peers):
            await self.offer(peer)

    async def on_peer(self, peer):
        if peer == self.id or peer in self.peers:
            return
        self.peers.add(peer)
        log.info("peer %d joined", peer)
        if self.id is not None and self.id < peer:
            await self.offer(peer)

    async def open_link(self, peer):
        await self.close_link(peer)
        pc = RTCPeerConnection(RTCConfiguration(iceServers=await self.ice.get()))
        self.links[peer] = pc
        pc.on("datachannel", lambda channel: echo(channel, peer))
        return pc

    async def offer(self, peer):
        pc = await self.open_link(peer)
        echo(pc.createDataChannel("chat"), peer)
        await pc.setLocalDescription(await pc.createOffer())
        await self.send("O", peer, {"type": "offer", "sdp": pc.localDescription.sdp})

    async def answer(self, peer, offer):
        pc = await self.open_link(peer)
        await pc.setRemoteDescription(RTCSessionDescription(**offer))
        await pc.setLocalDescription(await pc.createAnswer())
        await self.send("A", peer, {"type": "answer", "sdp": pc.localDescription.sdp})

    async def close_link(self, peer):
        pc = self.links.pop(peer, None)
        if pc:
            await pc.close()

    async def close(self):
        for peer in list(self.links):
            await self.close_link(peer)


def parse_candidate(payload):
    """A browser's RTCIceCandidate.toJSON() as aiortc's RTCIceCandidate."""
    line = payload["candidate"]
    candidate = candidate_from_sdp(line.split(":", 1)[1] if line.startswith("candidate:") else line)
    candidate.sdpMid = payload.get("sdpMid")
    candidate.sdpMLineIndex = payload.get("sdpMLineIndex")
    return candidate


def loopback_only():
    """Gathers only 127.0.0.1 candidates (aioice leaves loopback out), so
    that the bot and a browser on one machine meet on loopback alone."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def relay_only():
    """Uses only the TURN server's relayed candidates, as a browser does with
    iceTransportPolicy "relay" (aiortc has no such setting of its own)."""
    import aioice
    from aiortc import rtcicetransport

    kwargs = rtcicetransport.connection_kwargs
    rtcicetransport.connection_kwargs = lambda servers: {
        **kwargs(servers),
        "transport_policy": aioice.TransportPolicy.RELAY,
    }


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="ws://127.0.0.1:8080/play", help="switchboard URL")
    parser.add_argument("--cafile", help="certificate to trust for wss:// (e.g. a self-signed one)")
    parser.add_argument("--loopback", action="store_true", help="use only 127.0.0.1 candidates")
    parser.add_argument("--relay", action="store_true", help="connect through the TURN server only")
    parser.add_argument("--room", help="the room to join (1 to 64 of A-Z a-z 0-9 . _ -); default: the default room")
    parser.add_argument(
        "--token",
        default=os.environ.get("SWITCHBOARD_TOKEN"),
        help="join token for a server started with -auth-key (default: $SWITCHBOARD_TOKEN)",
    )
    args = parser.parse_args()
    if args.room:
        args.server = with_room(args.server, args.room)
    if args.loopback:
        loopback_only()
    if args.relay:
        relay_only()

    tls = None
    if args.server.startswith("wss:"):
        tls = ssl.create_default_context(cafile=args.cafile)
    # A native client sends the token as a header, where it stays out of URLs.
    headers = {"Authorization": f"Bearer {args.token}"} if args.token else None
    ice = IceServers(ice_url(args.server), tls, headers)
    await ice.get()
    async with websockets.connect(args.server, ssl=tls, extra_headers=headers) as ws:
        bot = EchoBot(ws, ice)
        try:
            await bot.run()
        finally:
            await bot.close()
    log.info("signalling connection closed")


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
    logging.getLogger("aioice").setLevel(logging.WARNING)  # one line per ICE check otherwise
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
