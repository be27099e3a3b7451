#!/usr/bin/env python3
"""Prints, as one JSON object, what each node has from Redis so far: the bytes
received on its connections to Redis (from the kernel's socket counters: every
event, reply and relay it was sent) and the channels it is subscribed to.

usage: redis_probe.py REDIS_PORT PID1,PID2,...
"""
import json
import re
import subprocess
import sys


def node_sockets(port):
    """{local address: (pid, bytes received)} of the connections to Redis."""
    out = subprocess.run(["ss", "-tinpH", "state", "established", f"( dport = :{port} )"],
                         capture_output=True, text=True).stdout
    sockets, current = {}, None
    for line in out.splitlines():
        pid = re.search(r"pid=(\d+)", line)
        if pid and not line[:1].isspace():
            local = line.split()[2]
            current = local
            sockets[local] = (int(pid.group(1)), 0)
            continue
        received = re.search(r"bytes_received:(\d+)", line)
        if received and current in sockets:
            sockets[current] = (sockets[current][0], int(received.group(1)))
            current = None
    return sockets


def channels_by_addr(port):
    out = subprocess.run(["redis-cli", "-p", str(port), "client", "list"], capture_output=True, text=True).stdout
    subs = {}
    for line in out.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "addr" in fields:
            subs[fields["addr"]] = int(fields.get("sub", 0)) + int(fields.get("psub", 0))
    return subs


def main():
    port = int(sys.argv[1])
    pids = [int(p) for p in sys.argv[2].split(",") if p]
    sockets = node_sockets(port)
    subs = channels_by_addr(port)
    rx = {p: 0 for p in pids}
    channels = {p: 0 for p in pids}
    for local, (pid, received) in sockets.items():
        if pid in rx:
            rx[pid] += received
            channels[pid] += subs.get(local, 0)
    print(json.dumps({"node_redis_rx_bytes": [rx[p] for p in pids],
                      "node_redis_channels": [channels[p] for p in pids]}))


if __name__ == "__main__":
    main()
