#!/usr/bin/env python3
"""Reads the JSON lines bench/run collected and prints medians, ratios and a
markdown table.

usage: report.py RESULTS.jsonl [--md FILE] [--cores N] [--server-cpus N] [--gen-cpus N] [--reps N]
"""
import argparse
import json
import statistics
import sys
from collections import defaultdict

SERVERS = [("switchboard", "switchboard"), ("peer", "PeerJS server (npm `peer`)"), ("forwarder", "bare forwarder")]


def load(path):
    runs = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                runs.append(json.loads(line))
    return runs


def key(r):
    w = r["workload"]
    if w == "relay":
        return (w, r["server"], r["tls"], r["pairs"], r["window"], r.get("server_cores"))
    if w == "idle":
        return (w, r["server"], r["tls"], r["conns"], None, r.get("server_cores"))
    return (w, r["server"], r["tls"], r["clients"], None, r.get("server_cores"))


def medians(runs):
    groups = defaultdict(list)
    for r in runs:
        groups[key(r)].append(r)
    out = {}
    for k, rs in groups.items():
        m = {"n": len(rs)}
        for field, v in rs[0].items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                m[field] = statistics.median(x[field] for x in rs)
        m["errors"] = sum(x.get("errors", 0) for x in rs)
        m["complete"] = all(x.get("complete", True) and x.get("drained", True) for x in rs)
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


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--md")
    ap.add_argument("--cores", type=int, default=0)
    ap.add_argument("--server-cpus", default="?")
    ap.add_argument("--gen-cpus", default="?")
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--mode", default="full")
    a = ap.parse_args()

    runs = load(a.results)
    med = medians(runs)
    cores_default = None
    for k in med:
        if k[1] == "switchboard" and k[0] == "relay" and k[2] is False:
            cores_default = k[5]
            break

    def get(workload, server, size, window=None, tls=False, cores="default"):
        c = cores_default if cores == "default" else cores
        return med.get((workload, server, tls, size, window, c))

    def val(workload, server, size, field, window=None, tls=False, cores="default", scale=1.0):
        m = get(workload, server, size, window, tls, cores)
        if m is None or field not in m:
            return None
        return m[field] * scale

    rows = []  # (workload, metric, sb, peer, fwd, sb/peer, sb/fwd)

    def row(label, metric, field, size, window=None, workload="relay", scale=1.0, servers=("switchboard", "peer", "forwarder"), unit=""):
        vals = {s: (val(workload, s, size, field, window, scale=scale) if s in servers else None) for s, _ in SERVERS}
        rows.append((label, metric + unit, vals["switchboard"], vals["peer"], vals["forwarder"],
                     ratio(vals["switchboard"], vals["peer"]), ratio(vals["switchboard"], vals["forwarder"])))

    for p in (1, 100, 1000):
        for w in (1, 8):
            if get("relay", "switchboard", p, w) is None and get("relay", "forwarder", p, w) is None:
                continue
            label = f"relay P={p} W={w}"
            row(label, "messages/s", "msgs_per_s", p, w)
            row(label, "messages per server CPU-s", "msgs_per_server_cpu_s", p, w)
            row(label, "RTT p50 (ms)", "rtt_p50_us", p, w, scale=1e-3)
            row(label, "RTT p99 (ms)", "rtt_p99_us", p, w, scale=1e-3)
            row(label, "RTT p99.9 (ms)", "rtt_p999_us", p, w, scale=1e-3)
    for p, w in ((100, 1), (100, 8)):
        m = get("relay", "switchboard", p, w, tls=True)
        if m:
            plain = val("relay", "switchboard", p, "msgs_per_s", w)
            rows.append((f"relay TLS P={p} W={w}", "messages/s (÷ is TLS ÷ plain)", m["msgs_per_s"], None, None, None,
                         ratio(m["msgs_per_s"], plain)))
            rows.append((f"relay TLS P={p} W={w}", "RTT p99 (ms)", m["rtt_p99_us"] / 1e3, None, None, None, None))
    idle_sizes = sorted({k[3] for k in med if k[0] == "idle"})
    for c in idle_sizes:
        row(f"idle C={c}", "seconds to open", "open_s", c, workload="idle")
        row(f"idle C={c}", "server RSS per connection (KB)", "rss_per_conn_kb", c, workload="idle")
    lobby_sizes = sorted({k[3] for k in med if k[0] == "lobby"})
    for n in lobby_sizes:
        row(f"lobby N={n}", "seconds until all \"N\" held", "time_s", n, workload="lobby", servers=("switchboard", "forwarder"))
        row(f"lobby N={n}", "messages/s", "msgs_per_s", n, workload="lobby", servers=("switchboard", "forwarder"))
        row(f"lobby N={n}", "server peak RSS (MB)", "peak_rss_kb", n, workload="lobby", scale=1 / 1024,
            servers=("switchboard", "forwarder"))
    scaling = {}
    for k, m in med.items():
        if k[0] == "relay" and k[1] == "switchboard" and k[5] is not None and k[5] != cores_default and not k[2]:
            scaling[k[5]] = m
    for c in sorted(scaling):
        m = scaling[c]
        rows.append((f"relay P={m['pairs']:.0f} W={m['window']:.0f}, server on {c} core{'s' if c > 1 else ''}",
                     "messages/s", m["msgs_per_s"], None, None, None, None))

    # The goals, each as a ratio of medians from this run.
    goals = []

    def goal(text, value, target, better="higher", unit="×"):
        if value is None:
            goals.append((text, "–", target, "not measured"))
            return
        ok = value >= target if better == "higher" else value <= target
        shown = f"{value:.2f}{unit}" if unit == "×" else f"{value:.2f} {unit}"
        tgt = (">= " if better == "higher" else "<= ") + (f"{target:.2f}{unit}" if unit == "×" else f"{target:g} {unit}")
        goals.append((text, shown, tgt, "met" if ok else "NOT met"))

    goal("relay P=100 W=8 messages/s, switchboard ÷ peer",
         ratio(val("relay", "switchboard", 100, "msgs_per_s", 8), val("relay", "peer", 100, "msgs_per_s", 8)), 5)
    goal("relay P=100 W=8 messages per server CPU-s, switchboard ÷ peer",
         ratio(val("relay", "switchboard", 100, "msgs_per_server_cpu_s", 8),
               val("relay", "peer", 100, "msgs_per_server_cpu_s", 8)), 1.5)
    goal("relay P=100 W=8 messages/s, switchboard ÷ forwarder",
         ratio(val("relay", "switchboard", 100, "msgs_per_s", 8), val("relay", "forwarder", 100, "msgs_per_s", 8)), 0.7)
    goal("relay P=100 W=1 RTT p99, switchboard ÷ peer",
         ratio(val("relay", "switchboard", 100, "rtt_p99_us", 1), val("relay", "peer", 100, "rtt_p99_us", 1)),
         1 / 3, better="lower")
    goal("relay P=100 W=8 messages/s, switchboard TLS ÷ plain",
         ratio(val("relay", "switchboard", 100, "msgs_per_s", 8, tls=True), val("relay", "switchboard", 100, "msgs_per_s", 8)),
         0.6)
    big_idle = max(idle_sizes) if idle_sizes else None
    goal(f"idle C={big_idle}: switchboard server RSS per connection",
         val("idle", "switchboard", big_idle, "rss_per_conn_kb") if big_idle else None, 3, better="lower", unit="KB")
    goal("lobby N=1000 time, switchboard ÷ forwarder",
         ratio(val("lobby", "switchboard", 1000, "time_s"), val("lobby", "forwarder", 1000, "time_s")), 1.5,
         better="lower")
    goal("lobby N=2000 switchboard server peak RSS",
         val("lobby", "switchboard", 2000, "peak_rss_kb", scale=1 / 1024), 600, better="lower", unit="MB")
    goal("relay P=100 W=8 messages/s, switchboard on 4 cores ÷ on 1 core",
         ratio(scaling[4]["msgs_per_s"], scaling[1]["msgs_per_s"]) if 4 in scaling and 1 in scaling else None, 3)

    # Is the generator the limit? It must drive the forwarder faster than switchboard,
    # and not run out of CPU.
    gen_util = max((r.get("gen_cpu_util", 0) for r in runs if r["workload"] == "relay"), default=0)
    fwd = val("relay", "forwarder", 100, "msgs_per_s", 8)
    sb = val("relay", "switchboard", 100, "msgs_per_s", 8)
    gen_lines = [
        f"generator: drives the forwarder at {fmt(fwd)} messages/s and switchboard at {fmt(sb)} (relay P=100 W=8); "
        f"its busiest relay run used {gen_util * 100:.0f}% of its {a.gen_cpus} CPUs"
    ]
    errors = sum(r.get("errors", 0) for r in runs)
    incomplete = [key(r) for r in runs if not (r.get("complete", True) and r.get("drained", True))]
    if errors or incomplete:
        gen_lines.append(f"WARNING: {errors} client-side errors, {len(incomplete)} runs incomplete or not drained")

    header = ["Workload", "Metric", "switchboard", "peer", "forwarder", "switchboard ÷ peer", "switchboard ÷ forwarder"]
    md = []
    md.append(f"Machine: {a.cores} cores; server pinned to {a.server_cpus} CPUs, load generator to {a.gen_cpus} "
              f"(taskset). Medians of {a.reps} interleaved run{'s' if a.reps > 1 else ''} ({a.mode} mode). "
              f"peer is the PeerJS server (npm `peer`).")
    md.append("")
    md.append("| " + " | ".join(header) + " |")
    md.append("|" + "|".join(["---"] * 2 + ["---:"] * 5) + "|")
    for r in rows:
        cells = [r[0], r[1], fmt(r[2]), fmt(r[3]), fmt(r[4]),
                 (f"{r[5]:.2f}×" if r[5] is not None else "–"), (f"{r[6]:.2f}×" if r[6] is not None else "–")]
        md.append("| " + " | ".join(cells) + " |")
    md.append("")
    md.append("| Goal | Measured | Target | |")
    md.append("|---|---:|---:|---|")
    for g in goals:
        md.append(f"| {g[0]} | {g[1]} | {g[2]} | {g[3]} |")
    md.append("")
    for line in gen_lines:
        md.append(line)
        md.append("")
    text = "\n".join(md)
    print(text)
    if a.md:
        with open(a.md, "w") as f:
            f.write("# Benchmark results\n\n" + text + "\nReproduce with `bench/run` (see the comment at its top).\n")


if __name__ == "__main__":
    sys.exit(main())
