#!/usr/bin/env python3
"""Reads the JSON lines bench/run collected and prints the machine, medians,
ratios and goals as markdown.

usage: report.py RESULTS.jsonl [--md FILE] [--machine TEXT] [--pinning TEXT] [--gen-cpus N] [--reps N] [--mode M]
"""
import argparse
import json
import statistics
import sys
from collections import defaultdict

SERVERS = ["switchboard", "peer", "forwarder", "uws"]
REFERENCES = ["peer", "forwarder", "uws"]  # each gets a "switchboard ÷ it" column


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
    size = {"relay": "pairs", "idle": "conns", "lobby": "clients", "rooms": "rooms", "rooms-relay": "rooms"}[w]
    return (w, r["server"], r["tls"], r[size], r.get("window"), r.get("server_cores"))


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
        out[k] = m
    return out


def fmt(v):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_ratio(v):
    return "–" if v is None else f"{v:.2f}×"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


class Medians:
    """Looks up one median: workload, server, size, field; window, TLS and the
    server's cores narrow it down (the cores default to the usual pinning)."""

    def __init__(self, runs):
        self.med = medians(runs)
        self.default_cores = next((k[5] for k in self.med if k[:3] == ("relay", "switchboard", False)), None)

    def get(self, workload, server, size, field, window=None, tls=False, cores=None, scale=1.0):
        c = self.default_cores if cores is None else cores
        m = self.med.get((workload, server, tls, size, window, c))
        if m is None or field not in m:
            return None
        return m[field] * scale

    def sizes(self, workload):
        return sorted({k[3] for k in self.med if k[0] == workload})

    def scaling_cores(self):
        return sorted({k[5] for k in self.med if k[:3] == ("relay", "switchboard", False)
                       and k[5] is not None and k[5] != self.default_cores})

    def has(self, server):
        return any(k[1] == server for k in self.med)


def table_rows(m):
    """Rows of (workload, metric, {server: cell}, ratio cells); a cell is a
    number, or a string already formatted."""
    rows = []

    def row(label, metric, values, ratios=True):
        shown = {s: values.get(s) for s in SERVERS}
        sb = shown["switchboard"]
        rs = [ratio(sb, shown[r]) if ratios else None for r in REFERENCES]
        rows.append((label, metric, shown, rs))

    def measured(label, metric, workload, size, field, servers, window=None, tls=False, scale=1.0):
        row(label, metric, {s: m.get(workload, s, size, field, window, tls, scale=scale) for s in servers})

    everyone = SERVERS
    for p in m.sizes("relay"):
        for w in (1, 8):
            if m.get("relay", "switchboard", p, "msgs_per_s", w) is None:
                continue
            label = f"relay P={p} W={w}"
            measured(label, "messages/s", "relay", p, "msgs_per_s", everyone, w)
            measured(label, "messages per server CPU-s", "relay", p, "msgs_per_server_cpu_s", everyone, w)
            for q, name in (("p50", "p50"), ("p99", "p99"), ("p999", "p99.9")):
                measured(label, f"RTT {name} (ms)", "relay", p, f"rtt_{q}_us", everyone, w, scale=1e-3)
    tls_servers = ("switchboard", "forwarder", "uws")
    for p in (100,):
        for w in (1, 8):
            if m.get("relay", "switchboard", p, "msgs_per_s", w, tls=True) is None:
                continue
            label = f"relay TLS P={p} W={w}"
            measured(label, "messages/s", "relay", p, "msgs_per_s", tls_servers, w, tls=True)
            measured(label, "messages per server CPU-s", "relay", p, "msgs_per_server_cpu_s", tls_servers, w, tls=True)
            measured(label, "RTT p99 (ms)", "relay", p, "rtt_p99_us", tls_servers, w, tls=True, scale=1e-3)
            own = {s: ratio(m.get("relay", s, p, "msgs_per_s", w, tls=True), m.get("relay", s, p, "msgs_per_s", w))
                   for s in tls_servers}
            row(label, "messages/s, TLS ÷ plain (each server its own)",
                {s: fmt_ratio(v) for s, v in own.items() if v is not None}, ratios=False)
    for c in m.sizes("idle"):
        for tls in (False, True):
            if all(m.get("idle", s, c, "open_s", tls=tls) is None for s in everyone):
                continue  # a count only the rooms yardstick opens, over plain TCP
            label = f"idle C={c}" + (" TLS" if tls else "")
            measured(label, "seconds to open", "idle", c, "open_s", everyone, tls=tls)
            measured(label, "server RSS per connection (KB)", "idle", c, "rss_per_conn_kb", everyone, tls=tls)
    for n in m.sizes("lobby"):
        label = f"lobby N={n}"
        measured(label, "seconds until all \"N\" held", "lobby", n, "time_s", everyone)
        measured(label, "messages/s", "lobby", n, "msgs_per_s", everyone)
        measured(label, "server peak RSS (MB)", "lobby", n, "peak_rss_kb", everyone, scale=1 / 1024)
    for r in m.sizes("rooms"):
        k = int(m.get("rooms", "switchboard", r, "members") or 0)
        label = f"rooms R={r} K={k}"
        sb = ["switchboard"]
        measured(label, "seconds until every member holds its id and its K-1 \"N\"", "rooms", r, "time_s", sb)
        idle_open = m.get("idle", "switchboard", r * k, "open_s")
        row(label, f"the same ÷ seconds to open {r * k:,} idle connections",
            {"switchboard": fmt_ratio(ratio(m.get("rooms", "switchboard", r, "time_s"), idle_open))}, ratios=False)
        measured(label, "\"J\" to \"I\" p50 (ms)", "rooms", r, "join_p50_us", sb, scale=1e-3)
        measured(label, "\"J\" to \"I\" p99 (ms)", "rooms", r, "join_p99_us", sb, scale=1e-3)
        measured(label, "server RSS per joined member (KB)", "rooms", r, "rss_per_member_kb", sb)
        for w in (1, 8):
            if m.get("rooms-relay", "switchboard", r, "msgs_per_s", w) is None:
                continue
            label = f"rooms R={r} K={k} relay W={w}"
            measured(label, "messages/s", "rooms-relay", r, "msgs_per_s", sb, w)
            measured(label, "messages per server CPU-s", "rooms-relay", r, "msgs_per_server_cpu_s", sb, w)
            measured(label, "RTT p50 (ms)", "rooms-relay", r, "rtt_p50_us", sb, w, scale=1e-3)
            measured(label, "RTT p99 (ms)", "rooms-relay", r, "rtt_p99_us", sb, w, scale=1e-3)
    for c in m.scaling_cores():
        row(f"relay P=100 W=8, server on {c} core{'s' if c > 1 else ''}", "messages/s",
            {"switchboard": m.get("relay", "switchboard", 100, "msgs_per_s", 8, cores=c)})
    return rows  # a server no row has a figure for (one left out of the run) gets no column


def goal_rows(m, idle_conns):
    goals = []

    def goal(text, value, target, better="higher", unit="×"):
        tgt = (">= " if better == "higher" else "<= ") + (f"{target:.2f}×" if unit == "×" else f"{target:g} {unit}")
        if value is None:
            goals.append((text, "–", tgt, "not measured"))
            return
        ok = value >= target if better == "higher" else value <= target
        shown = f"{value:.2f}×" if unit == "×" else f"{value:.2f} {unit}"
        goals.append((text, shown, tgt, "met" if ok else "NOT met"))

    def sb_over(ref, workload, size, field, window=None, tls=False):
        return ratio(m.get(workload, "switchboard", size, field, window, tls), m.get(workload, ref, size, field, window, tls))

    for n in (1000, 2000):
        goal(f"lobby N={n} time, switchboard ÷ forwarder", sb_over("forwarder", "lobby", n, "time_s"), 1.5, "lower")
    goal("relay P=100 W=8 messages per server CPU-s, switchboard ÷ uws",
         sb_over("uws", "relay", 100, "msgs_per_server_cpu_s", 8), 1.0)
    goal("relay P=100 W=8 messages/s, switchboard ÷ peer", sb_over("peer", "relay", 100, "msgs_per_s", 8), 5)
    goal("relay P=100 W=8 messages/s, switchboard ÷ forwarder", sb_over("forwarder", "relay", 100, "msgs_per_s", 8), 1.0)
    goal("relay P=100 W=1 messages per server CPU-s, switchboard ÷ peer",
         sb_over("peer", "relay", 100, "msgs_per_server_cpu_s", 1), 1.5)
    goal("relay P=100 W=1 RTT p99, switchboard ÷ peer", sb_over("peer", "relay", 100, "rtt_p99_us", 1), 0.33, "lower")
    for tls in (False, True):
        goal(f"idle C={idle_conns} switchboard server RSS per connection, {'TLS' if tls else 'plain'}",
             m.get("idle", "switchboard", idle_conns, "rss_per_conn_kb", tls=tls), 1.5, "lower", "KB")
    goal("relay TLS P=100 W=8 messages/s, switchboard TLS ÷ plain",
         ratio(m.get("relay", "switchboard", 100, "msgs_per_s", 8, tls=True), m.get("relay", "switchboard", 100, "msgs_per_s", 8)),
         0.6)
    goal("relay P=100 W=8 messages/s, switchboard on 4 cores ÷ on 1 core",
         ratio(m.get("relay", "switchboard", 100, "msgs_per_s", 8, cores=4), m.get("relay", "switchboard", 100, "msgs_per_s", 8, cores=1)),
         3.2)
    goal("lobby N=2000 switchboard server peak RSS", m.get("lobby", "switchboard", 2000, "peak_rss_kb", scale=1 / 1024),
         600, "lower", "MB")
    for r in m.sizes("rooms"):
        k = int(m.get("rooms", "switchboard", r, "members") or 0)
        goal(f"rooms R={r} K={k}: joining all {r * k:,} members ÷ opening {r * k:,} idle connections",
             ratio(m.get("rooms", "switchboard", r, "time_s"), m.get("idle", "switchboard", r * k, "open_s")),
             2.0, "lower")
        goal(f"rooms R={r} K={k}: server RSS per joined member", m.get("rooms", "switchboard", r, "rss_per_member_kb"),
             2.0, "lower", "KB")
        goal(f"rooms R={r} K={k} relay W=8 messages/s ÷ relay P=100 W=8 (one lobby)",
             ratio(m.get("rooms-relay", "switchboard", r, "msgs_per_s", 8), m.get("relay", "switchboard", 100, "msgs_per_s", 8)),
             1.0)
    return goals


def generator_lines(runs, m, gen_cpus):
    # Is the generator the limit? It must drive a yardstick faster than
    # switchboard, and not run out of CPU.
    gen_util = max((r.get("gen_cpu_util", 0) for r in runs if r["workload"] == "relay"), default=0)
    rates = ", ".join(f"{s} at {fmt(m.get('relay', s, 100, 'msgs_per_s', 8))}" for s in SERVERS if m.has(s))
    lines = [f"generator: relay P=100 W=8 drives {rates} messages/s; "
             f"its busiest relay run used {gen_util * 100:.0f}% of its {gen_cpus} CPUs"]
    lines += rooms_limits(runs)
    errors = sum(r.get("errors", 0) for r in runs)
    incomplete = [r for r in runs if not (r.get("complete", True) and r.get("drained", True))]
    if errors or incomplete:
        lines.append(f"WARNING: {errors} client-side errors, {len(incomplete)} runs incomplete or not drained")
    return lines


def rooms_limits(runs):
    """What limits each rooms figure: the server's CPU (of all its cores, its
    busiest thread), the time its threads waited for a CPU, the generator."""
    lines = []
    for r in runs:
        if r["workload"] not in ("rooms", "rooms-relay") or r["server"] != "switchboard":
            continue
        wall = r["time_s"] if r["workload"] == "rooms" else r["duration_s"]
        if not wall:
            continue
        cpu = r.get("pid_cpu_s", [r.get("server_cpu_s", 0)])[0]
        top = r.get("pid_top_thread_cpu_s", [0])[0]
        wait = r.get("pid_runqueue_wait_s", [0])[0]
        cores = r.get("server_cores") or 1
        gen = r.get("gen_cpu_util", r.get("gen_cpu_s", 0) / (wall * max(1, r.get("gen_cpus", 1))))
        what = "joins" if r["workload"] == "rooms" else f"relay W={r['window']}"
        lines.append(f"rooms R={r['rooms']} {what}: server {100 * cpu / (wall * cores):.0f}% of its {cores} cores, "
                     f"busiest thread {100 * top / wall:.0f}%, its threads waited {wait / cpu if cpu else 0:.2f} s "
                     f"for a CPU per CPU-second run, generator {100 * gen:.0f}% of its CPUs")
    return lines


def markdown(a, runs):
    m = Medians(runs)
    rows = table_rows(m)
    present = [s for s in SERVERS if any(r[2][s] is not None for r in rows)]
    refs = [r for r in REFERENCES if r in present]
    idle_sizes = m.sizes("idle")
    md = [f"Machine: {a.machine}.", f"Pinning: {a.pinning}.", ""]
    md.append(f"Medians of {a.reps} interleaved run{'s' if a.reps > 1 else ''} ({a.mode} mode). "
              "peer is the PeerJS server (npm `peer`); forwarder is bench/forwarder.cpp, a bare multi-threaded "
              "forwarder on the same transport; uws is bench/uws/forwarder.mjs, a native single-threaded forwarder "
              "(npm `@trufflesuite/uws-js-unofficial`)." + ("" if m.has("uws") else " uws was not measured in this run."))
    md.append("")
    header = ["Workload", "Metric"] + present + [f"switchboard ÷ {r}" for r in refs]
    md.append("| " + " | ".join(header) + " |")
    md.append("|" + "|".join(["---"] * 2 + ["---:"] * (len(present) + len(refs))) + "|")
    for label, metric, cells, rs in rows:
        shown = [c if isinstance(c, str) else fmt(c) for c in (cells[s] for s in present)]
        ratios = [fmt_ratio(rs[REFERENCES.index(r)]) for r in refs]
        md.append("| " + " | ".join([label, metric] + shown + ratios) + " |")
    md.append("")
    md.append("| Goal | Measured | Target | |")
    md.append("|---|---:|---:|---|")
    for g in goal_rows(m, max(idle_sizes) if idle_sizes else 19000):
        md.append(f"| {g[0]} | {g[1]} | {g[2]} | {g[3]} |")
    md.append("")
    for line in generator_lines(runs, m, a.gen_cpus):
        md += [line, ""]
    return "\n".join(md)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--md")
    ap.add_argument("--machine", default="not recorded")
    ap.add_argument("--pinning", default="not recorded")
    ap.add_argument("--gen-cpus", default="?")
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--mode", default="full")
    a = ap.parse_args()
    text = markdown(a, load(a.results))
    print(text)
    if a.md:
        with open(a.md, "w") as f:
            f.write("# Benchmark results\n\n" + text + "\nReproduce with `bench/run` (see the comment at its top).\n")


if __name__ == "__main__":
    sys.exit(main())
