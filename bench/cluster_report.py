#!/usr/bin/env python3
"""Reads the JSON lines bench/cluster collected and prints the medians beside
the single-node figures, the targets and what limits each figure; with --md,
appends the same as a markdown section.

usage: cluster_report.py RESULTS.jsonl [--md FILE] [--split TEXT] [--reps N] [--mode M] [--gen-cpus N]
"""
import argparse
import datetime
import json
import statistics
from collections import defaultdict

RELAY_TARGET = 150_000
LOBBY_RATIO_TARGET = 2.0
JOIN_P99_TARGET_MS = 5.0
BUSY = 0.85  # a share of one CPU (or of all a process may use) this high is its limit


def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def complete(r):
    return r.get("complete", True) and r.get("drained", True)


def medians(runs):
    """Medians of the complete runs of every (workload, variant); a variant
    with none complete keeps its incomplete runs, marked as such."""
    groups = defaultdict(list)
    for r in runs:
        groups[(r["workload"], r["variant"])].append(r)
    failed = {k: sum(not complete(r) for r in rs) for k, rs in groups.items()}
    groups = {k: [r for r in rs if complete(r)] or rs for k, rs in groups.items()}
    out = {}
    for k, rs in groups.items():
        m = {"n": len(rs), "nodes": rs[0]["nodes"], "redis": rs[0]["redis"], "node_cores": rs[0]["node_cores"]}
        for field, v in rs[0].items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                m[field] = statistics.median(x[field] for x in rs)
            elif isinstance(v, list) and all(isinstance(e, (int, float)) for e in v):
                m[field] = [statistics.median(x[field][i] for x in rs) for i in range(len(v))]
            elif isinstance(v, dict) and field.startswith("probe"):
                m[field] = {f: [statistics.median(x[field][f][i] for x in rs) for i in range(len(l))]
                            for f, l in v.items()}
        calls = defaultdict(list)
        for x in rs:
            for c, n in x.get("redis_calls", {}).items():
                calls[c].append(n)
        m["redis_calls"] = {c: statistics.median(v) for c, v in calls.items()}
        m["errors"] = sum(x.get("errors", 0) for x in rs)
        m["complete"] = all(complete(x) for x in rs)
        m["failed"] = failed[k]
        out[k] = m
    return out


def fmt(v, unit=""):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        s = f"{v:,.0f}"
    elif abs(v) >= 100:
        s = f"{v:.0f}"
    elif abs(v) >= 10:
        s = f"{v:.1f}"
    else:
        s = f"{v:.2f}"
    return s + unit


def relay_like(w):
    return w in ("relay", "rooms-relay")


def wall_s(w, m):
    return m["duration_s"] if relay_like(w) else m["time_s"]


def steps(w, m):
    """What one step of the workload is, and how many there were."""
    if relay_like(w):
        return "relayed message", m["msgs"]
    return "join", m["clients"]


def limits(w, variant, m, gen_cpus):
    """One line of what was measured about the limits, and the reading."""
    wall = wall_s(w, m)
    nodes = m["nodes"]
    cpu = m.get("pid_cpu_s", [])
    top = m.get("pid_top_thread_cpu_s", [])
    main = m.get("pid_main_thread_cpu_s", [])
    node_share = sum(cpu[:nodes]) / (wall * nodes * m["node_cores"]) if cpu else None
    node_top = max(top[:nodes]) / wall if top else None
    node_main = max(main[:nodes]) / wall if main else None
    redis_share = cpu[nodes] / wall if m["redis"] and len(cpu) > nodes else None
    # Seconds the servers' threads were ready to run but had no CPU, per CPU-second they ran.
    waited = m.get("pid_runqueue_wait_s")
    wait_ratio = sum(waited) / sum(cpu) if waited and sum(cpu) > 0 else None
    gen = m.get("gen_cpu_util")
    if gen is None and "gen_cpu_s" in m:
        gen = m["gen_cpu_s"] / (wall * gen_cpus)
    what, count = steps(w, m)
    calls = m["redis_calls"]
    # EVALSHA is a round trip from a node; a PUBLISH is one too when a node
    # relays, or runs inside a script; the rest run inside the scripts.
    inner = sorted(((c, n) for c, n in calls.items() if c not in ("evalsha", "publish", "config", "info", "script|load")),
                   key=lambda kv: -kv[1])
    per_step = ", ".join(f"{c} {calls[c] / count:.2f}" for c in ("evalsha", "publish") if c in calls)
    if inner:
        per_step += "; inside scripts " + ", ".join(f"{c} {n / count:.2f}" for c, n in inner[:3])
    if w == "relay":
        fan = "1 client → its node → " + ("PUBLISH → the target's node → 1 client" if nodes > 1 else "1 client on the same node")
    elif w == "rooms-relay":
        fan = ("1 member → its node → the target member on the same node, or PUBLISH on the room's relay channel of "
               "the target's node → that node → 1 member")
    elif w == "rooms":
        fan = (f"a join: {'1 script + 1 event on the room channel to each node serving the room, then ' if m['redis'] else ''}"
               f"an \"N\" of each of the other {int(m['members']) - 1} members to the joiner and of the joiner to each; "
               "all clients join at once")
    else:
        fan = (f"a join: {'1 script + 1 event to each of ' + str(nodes) + ' node(s), then ' if m['redis'] else ''}"
               f"an \"N\" of every other id to the joiner and an \"N\" of the joiner to every holder")
        if w == "joins":
            fan += f"; at the last join {2 * (m['clients'] - 1) * m['join_rate']:,.0f} \"N\"/s"
    reading = []
    if wait_ratio is not None and wait_ratio >= 0.25:
        reading.append(f"the machine is oversubscribed: the servers' threads waited {wait_ratio:.2f} s for a CPU "
                       "per CPU-second they ran (other processes on their cores)")
    if redis_share is not None and redis_share >= BUSY:
        reading.append("Redis's one thread is saturated")
    if node_top is not None and node_top >= BUSY:
        reading.append("one node thread is saturated" + (" (its main thread: the cluster's I/O)" if node_main and node_main >= BUSY else ""))
    if node_share is not None and node_share >= BUSY:
        reading.append("the nodes' cores are saturated")
    if gen is not None and gen >= BUSY:
        reading.append("the generator is saturated")
    if not reading:
        if relay_like(w):
            reading.append(f"no CPU saturated: latency-bound (W offers in flight per sender, each a chain of hops)")
        elif w == "rooms":
            reading.append("no CPU saturated: the connection setup rate (TCP, upgrade) and each join's round trips")
        elif w == "lobby":
            reading.append("no CPU saturated: latency-bound (one join at a time, each waits for the one before)")
        else:
            reading.append("no CPU saturated: the latency is the chain of round trips of one join")
    if w == "relay" and nodes > 1 and m.get("msgs_per_s"):
        per_session_ms = 2 * m["pairs"] / m["msgs_per_s"] * 1e3
        reading.append(f"every one of the {2 * int(m['pairs'])} sending sessions relayed one message per "
                       f"{per_session_ms:.1f} ms; each crosses its node's core 0 (which holds the Redis "
                       "connections), Redis's one thread and the target node's core 0")
    quarters = m.get("join_p99_by_quarter_us")
    if quarters and quarters[0] > 0 and quarters[-1] > 2 * quarters[0]:
        reading.append(f"the p99 grows with the lobby ({quarters[0] / 1e3:.1f} ms in the first quarter of the joins, "
                       f"{quarters[-1] / 1e3:.1f} ms in the last): the fan-out of each join, not the join's own steps")
    return {
        "variant": variant,
        "redis": fmt(100 * redis_share, "%") if redis_share is not None else "–",
        "node_top": fmt(100 * node_top, "%") if node_top is not None else "–",
        "node_main": fmt(100 * node_main, "%") if node_main is not None else "–",
        "nodes": fmt(100 * node_share, "%") if node_share is not None else "–",
        "gen": fmt(100 * gen, "%") if gen is not None else "–",
        "wait": fmt(wait_ratio) if wait_ratio is not None else "–",
        "calls": f"per {what}: {per_step}" if per_step else "–",
        "fan": fan,
        "reading": "; ".join(reading),
    }


def node_traffic(med):
    """Lines setting each node's share of the Redis traffic beside its share of
    the rooms, for every rooms run with Redis that probed it."""
    lines = []
    for (w, v), m in sorted(med.items()):
        if w != "rooms" or "probe_settled" not in m:
            continue
        relay = med.get(("rooms-relay", v), {})
        joined = m["probe_settled"]["node_redis_rx_bytes"]
        ended = relay.get("probe_end", {}).get("node_redis_rx_bytes")
        channels = m["probe_settled"]["node_redis_channels"]
        rooms = m.get("node_rooms", [])
        total_rooms = sum(rooms) or 1
        parts = []
        for i, rx in enumerate(joined):
            # A node whose Redis connections closed (and were opened again)
            # during the relay has counters that started over: it shows none.
            during_relay = ended[i] - rx if ended and all(e >= j for e, j in zip(ended, joined)) else None
            parts.append(f"node {i + 1}: {int(rooms[i]) if i < len(rooms) else '?'} rooms "
                         f"({100 * rooms[i] / total_rooms:.0f}% of room memberships), {int(channels[i])} channels, "
                         f"{rx / 1e6:.2f} MB by the end of the joins ({100 * rx / (sum(joined) or 1):.0f}%)"
                         + (f", {during_relay / 1e3:.1f} KB during the relay "
                            f"({100 * during_relay / (sum(ended) - sum(joined) or 1):.0f}%)"
                            if during_relay is not None else ", its Redis connections closed during the relay"))
        lines.append(f"{v}: " + "; ".join(parts))
    return lines


def parse_args():
    """The arguments both cluster reports take from their bench scripts."""
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--md")
    ap.add_argument("--split", default="")
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--mode", default="full")
    ap.add_argument("--gen-cpus", type=int, default=1)
    return ap.parse_args()


def main():
    a = parse_args()
    med = medians(load(a.results))

    def variants(w):
        vs = [k[1] for k in med if k[0] == w]
        return sorted(vs, key=lambda v: (med[(w, v)]["nodes"], med[(w, v)]["redis"]))

    def get(w, v, field, scale=1.0):
        m = med.get((w, v))
        if m is None or field not in m:
            return None
        return m[field] * scale

    rows = []  # (workload, figure, 1 node, 1 node + Redis, cluster, cluster ÷ 1 node, cluster variant)
    figures = {
        "relay": [("messages/s", "msgs_per_s", 1), ("messages per server CPU-s (nodes + Redis)", "msgs_per_server_cpu_s", 1),
                  ("RTT p50 (ms)", "rtt_p50_us", 1e-3), ("RTT p99 (ms)", "rtt_p99_us", 1e-3)],
        "lobby": [("seconds until all \"N\" held", "time_s", 1), ("messages/s", "msgs_per_s", 1),
                  ("server CPU-s (nodes + Redis)", "server_cpu_s", 1)],
        "rooms": [("seconds until every member holds its id and all \"N\"", "time_s", 1),
                  ("seconds until all upgraded (joins in flight)", "open_s", 1),
                  ("\"J\" to \"I\" p50 (ms)", "join_p50_us", 1e-3), ("\"J\" to \"I\" p99 (ms)", "join_p99_us", 1e-3),
                  ("node 1 RSS per member it holds (KB)", "rss_per_member_kb", 1),
                  ("server CPU-s (nodes + Redis)", "server_cpu_s", 1)],
        "rooms-relay": [("messages/s", "msgs_per_s", 1),
                        ("messages per server CPU-s (nodes + Redis)", "msgs_per_server_cpu_s", 1),
                        ("RTT p50 (ms)", "rtt_p50_us", 1e-3), ("RTT p99 (ms)", "rtt_p99_us", 1e-3)],
        "joins": [("\"J\" to \"I\" p50 (ms)", "join_p50_us", 1e-3), ("\"J\" to \"I\" p99 (ms)", "join_p99_us", 1e-3),
                  ("\"J\" to \"I\" max (ms)", "join_max_us", 1e-3), ("server CPU-s (nodes + Redis)", "server_cpu_s", 1)],
    }
    cluster_of = {}
    for w, figs in figures.items():
        vs = variants(w)
        if not vs:
            continue
        single = next((v for v in vs if med[(w, v)]["nodes"] == 1 and not med[(w, v)]["redis"]), None)
        one_redis = next((v for v in vs if med[(w, v)]["nodes"] == 1 and med[(w, v)]["redis"]), None)
        # Rooms placed by weights are the per-node traffic check, not the cluster column.
        cluster = next((v for v in reversed(vs) if med[(w, v)]["nodes"] > 1 and not med[(w, v)].get("room_weights")),
                       None)
        cluster_of[w] = (single, one_redis, cluster)
        m = med[(w, vs[0])]
        if w == "relay":
            label = f"relay P={int(m['pairs'])} W={int(m['window'])}"
        elif w == "lobby":
            label = f"lobby N={int(m['clients'])}"
        elif w == "rooms":
            label = f"rooms R={int(m['rooms'])} K={int(m['members'])}"
        elif w == "rooms-relay":
            label = f"rooms R={int(m['rooms'])} K={int(m['members'])} relay W={int(m['window'])}"
        else:
            label = f"joins {m['join_rate']:.0f}/s × {int(m['clients'])}"
        for name, field, scale in figs:
            s, r, c = (get(w, v, field, scale) if v else None for v in (single, one_redis, cluster))
            rows.append((label, name, s, r, c, c / s if c is not None and s else None, cluster))
        if w == "joins" and "join_p99_by_quarter_us" in m:
            n = int(m["clients"])
            for q in range(4):
                s, r, c = (med[(w, v)]["join_p99_by_quarter_us"][q] / 1e3 if v else None
                           for v in (single, one_redis, cluster))
                rows.append((label, f"  p99 of joins {q * n // 4 + 1}-{(q + 1) * n // 4} (ms)", s, r, c,
                             c / s if c is not None and s else None, cluster))

    goals = []
    _, _, c = cluster_of.get("relay", (None, None, None))
    if c:
        goals.append((f"relay across nodes ({c}) messages/s", get("relay", c, "msgs_per_s"), RELAY_TARGET, "ge", ""))
    s, _, c = cluster_of.get("lobby", (None, None, None))
    if s and c:
        goals.append((f"lobby time, {c} ÷ 1 node", get("lobby", c, "time_s") / get("lobby", s, "time_s"),
                      LOBBY_RATIO_TARGET, "le", "×"))
    _, _, c = cluster_of.get("joins", (None, None, None))
    if c:
        rate = get("joins", c, "join_rate")
        goals.append((f"\"J\" to \"I\" p99 at {rate:.0f} joins/s ({c}), ms", get("joins", c, "join_p99_us", 1e-3),
                      JOIN_P99_TARGET_MS, "le", ""))

    traffic = node_traffic(med)

    lim = []
    for w in figures:
        for v in variants(w):
            lim.append((w, limits(w, v, med[(w, v)], a.gen_cpus)))

    problems = [f"{w} {v}: {m['errors']} errors" for (w, v), m in med.items() if m["errors"]] + \
               [f"{w} {v}: {m['failed']} of its runs incomplete" for (w, v), m in med.items() if m["failed"]]

    # ---- text
    print(f"\ncluster benchmarks ({a.mode}, {a.reps} round(s), medians); {a.split}\n")
    print(f"{'workload':<24} {'figure':<44} {'1 node':>10} {'1 node+Redis':>13} {'cluster':>10} {'÷ 1 node':>9}")
    for label, name, s, r, c, q, cv in rows:
        print(f"{label:<24} {name:<44} {fmt(s):>10} {fmt(r):>13} {fmt(c):>10} {fmt(q, '×'):>9}  {cv or ''}")
    print()
    for name, v, t, op, unit in goals:
        ok = v is not None and (v >= t if op == "ge" else v <= t)
        print(f"  {name}: {fmt(v, unit)} (target {'>=' if op == 'ge' else '<='} {fmt(t, unit)}): {'met' if ok else 'NOT met'}")
    print("\nwhat limits each figure (CPU shares over the measured interval; a share is of one CPU unless said):")
    for w, l in lim:
        print(f"  {w} {l['variant']}: Redis {l['redis']}, busiest node thread {l['node_top']} (main thread {l['node_main']}), "
              f"nodes {l['nodes']} of their cores, generator {l['gen']}, run-queue wait per CPU-s {l['wait']}; "
              f"Redis calls {l['calls']}")
        print(f"      fan-out: {l['fan']}\n      reading: {l['reading']}")
    if traffic:
        print("\neach node's traffic from Redis in the rooms workload (bytes received on its Redis connections):")
        for t in traffic:
            print("  " + t)
    for p in problems:
        print(f"  PROBLEM: {p}")

    if not a.md:
        return
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    md = [f"\n## Cluster: several nodes on one Redis ({when}, {a.mode}, {a.reps} round(s), medians)\n",
          f"{a.split}. \"1 node\" has no Redis; \"1 node + Redis\" runs the cluster's code with every client local; "
          "server CPU counts every node and Redis.\n",
          "| Workload | Figure | 1 node | 1 node + Redis | cluster | cluster ÷ 1 node |", "|---|---|---:|---:|---:|---:|"]
    for label, name, s, r, c, q, cv in rows:
        md.append(f"| {label} | {name} | {fmt(s)} | {fmt(r)} | {fmt(c)} ({cv}) | {fmt(q, '×')} |")
    md += ["", "| Goal | Measured | Target | |", "|---|---:|---:|---|"]
    for name, v, t, op, unit in goals:
        ok = v is not None and (v >= t if op == "ge" else v <= t)
        md.append(f"| {name} | {fmt(v, unit)} | {'>=' if op == 'ge' else '<='} {fmt(t, unit)} | {'met' if ok else 'NOT met'} |")
    md += ["", "| Run | Redis CPU | busiest node thread | node main thread | nodes' cores | generator | "
           "run-queue wait per CPU-s | Redis calls | reading |",
           "|---|---:|---:|---:|---:|---:|---:|---|---|"]
    for w, l in lim:
        md.append(f"| {w} {l['variant']} | {l['redis']} | {l['node_top']} | {l['node_main']} | {l['nodes']} | {l['gen']} | {l['wait']} | "
                  f"{l['calls']} | {l['reading']} |")
    if traffic:
        md += ["", "Each node's traffic from Redis in the rooms workload (bytes received on its Redis connections, "
               "from the kernel's socket counters; channels subscribed once all members joined):", ""]
        md += [f"- {t}" for t in traffic]
    for p in problems:
        md.append(f"\nPROBLEM: {p}")
    md.append("\nReproduce with `bench/cluster` (see the comment at its top).\n")
    with open(a.md, "a") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
