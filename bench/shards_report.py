#!/usr/bin/env python3
"""Reads the JSON lines bench/shards collected and prints, for 1, 2 and 3
shards, the cross-node relays a second (median and spread between rounds),
per shard, each shard's Redis CPU, the nodes' CPU thread by thread, the load
beside each run, the ratio of 3 shards to 1 and the targets, what limits each
figure, and the scale run's memory per connection; with --md, appends the same
as a markdown section.

usage: shards_report.py RESULTS.jsonl [--md FILE] [--split TEXT] [--reps N] [--mode M] [--gen-cpus N]
"""
import datetime
import json
import statistics
from collections import defaultdict

from cluster_report import fmt, load, parse_args

RATIO_TARGET = 2.5  # three shards ÷ one
PER_SHARD_TARGET = 300_000  # cross-node relays a second per shard
BUSY = 0.85  # a share of one CPU this high is a limit


def spread(values):
    """Median, lowest and highest."""
    return statistics.median(values), min(values), max(values)


def with_spread(values, unit="", scale=1.0):
    m, lo, hi = spread([v * scale for v in values])
    if len(values) == 1:
        return fmt(m, unit)
    return f"{fmt(m, unit)} ({fmt(lo)}–{fmt(hi)}, ±{100 * (hi - lo) / 2 / m if m else 0:.0f}%)"


def shares(r):
    """What one run spent, as shares of one CPU over the window."""
    wall = r["duration_s"]
    nodes, shards = r["nodes"], r["shards"]
    cpu, top, main = r["pid_cpu_s"], r["pid_top_thread_cpu_s"], r["pid_main_thread_cpu_s"]
    threads = r.get("pid_threads_cpu_s", [[]] * len(cpu))
    publishes = [c.get("publish", 0) for c in r["shard_calls"]]
    return {
        "node_cpu": [c / wall for c in cpu[:nodes]],
        "node_main": [m / wall for m in main[:nodes]],
        # The busiest thread other than the main one (core 0: the first shard's Redis executor and the process's own tasks).
        "node_other": [next((t / wall for t in ts if abs(t - m) > 1e-9), 0) if ts else 0
                       for ts, m in zip(threads[:nodes], main[:nodes])],
        "node_threads": [[t / wall for t in ts] for ts in threads[:nodes]],
        "redis_cpu": [c / wall for c in cpu[nodes:nodes + shards]],
        "redis_main": [m / wall for m in main[nodes:nodes + shards]],
        "gen": r["gen_cpu_util"],
        "gen_top": r.get("gen_top_thread_cpu_s", 0) / wall,
        "wait": sum(r["pid_runqueue_wait_s"]) / (sum(cpu) or 1),
        "publish_share": [p / (sum(publishes) or 1) for p in publishes],
        "publish_per_relay": sum(publishes) / (r["msgs"] or 1),
        # CPU each relay cost the nodes' core-0 threads together and the shards
        # together; the ceilings they set if those threads ran at 100%.
        "core0_us": 1e6 * sum(main[:nodes]) / (r["msgs"] or 1),
        # Every thread of every node, per relay.
        "node_us": 1e6 * sum(cpu[:nodes]) / (r["msgs"] or 1),
        "redis_us": 1e6 * sum(main[nodes:nodes + shards]) / (r["msgs"] or 1),
    }


def reading(s, gen_cpus):
    said = []
    if s["wait"] >= 0.25:
        said.append(f"the machine is oversubscribed (the servers waited {s['wait']:.2f} s for a CPU per CPU-second)")
    hot_redis = [i + 1 for i, c in enumerate(s["redis_main"]) if c >= BUSY]
    if hot_redis:
        said.append("Redis at its one core: shard " + ", ".join(map(str, hot_redis)))
    hot_main = [i + 1 for i, c in enumerate(s["node_main"]) if c >= BUSY]
    if hot_main:
        said.append("the node's core-0 thread (the first shard's Redis executor) saturated: node " +
                    ", ".join(map(str, hot_main)))
    hot_other = [i + 1 for i, c in enumerate(s["node_other"]) if c >= BUSY]
    if hot_other:
        said.append("a node's connection thread saturated: node " + ", ".join(map(str, hot_other)))
    if s["gen"] >= BUSY or s["gen_top"] >= BUSY:
        said.append(f"the generator saturated ({100 * s['gen']:.0f}% of its {gen_cpus} CPUs, "
                    f"busiest thread {100 * s['gen_top']:.0f}%)")
    if not said:
        said.append("no thread saturated: latency-bound (W offers in flight per member, each crossing two "
                    "nodes' core 0 and a shard)")
    return "; ".join(said)


def pct(v):
    return fmt(100 * v, "%")


def pcts(vs):
    return "/".join(f"{100 * v:.0f}" for v in vs) + "%"


def main():
    a = parse_args()
    runs = load(a.results)
    relays = [r for r in runs if r["workload"] == "rooms-relay"]
    kept = [r for r in relays if not r.get("noisy")]
    noisy = [r for r in relays if r.get("noisy")]
    scale = [r for r in runs if r["workload"] == "scale"]
    by_shards = defaultdict(list)
    for r in kept:
        by_shards[r["shards"]].append(r)

    text, md = [], []
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text.append(f"\nshard benchmarks ({a.mode}, {a.reps} round(s); median (lowest–highest, ± half the range)); {a.split}\n")
    md.append(f"\n## Shards: three nodes over 1, 2 and 3 Redis ({when}, {a.mode}, {a.reps} round(s))\n")
    md.append(f"{a.split}. Rooms of 2 whose members are on different nodes, so every relay crosses nodes "
              "through its room's shard; figures are medians with the lowest and highest round in brackets.\n")

    rows, limits = [], []
    rate = {}
    for n in sorted(by_shards):
        rs = by_shards[n]
        r0 = rs[0]
        rate[n] = {r["round"]: r["msgs_per_s"] for r in rs}
        ss = [shares(r) for r in rs]
        med = lambda key: [statistics.median(s[key][i] for s in ss) for i in range(len(ss[0][key]))]
        rows.append({
            "shards": n,
            "rate": with_spread([r["msgs_per_s"] for r in rs]),
            "per_shard": with_spread([r["msgs_per_s"] / n for r in rs]),
            "busiest_shard": with_spread([r["msgs_per_s"] * max(s["publish_share"]) for r, s in zip(rs, ss)]),
            "rtt": f"{fmt(statistics.median(r['rtt_p50_us'] for r in rs) / 1e3)} / "
                   f"{fmt(statistics.median(r['rtt_p99_us'] for r in rs) / 1e3)}",
            "redis": pcts(med("redis_cpu")),
            "node_cpu": pcts(med("node_cpu")),
            "node_main": pcts(med("node_main")),
            "node_other": pcts(med("node_other")),
            "gen": f"{pct(statistics.median(s['gen'] for s in ss))} (top thread {pct(statistics.median(s['gen_top'] for s in ss))})",
            "load": ", ".join(f"{r['load1_before']:.1f}→{r['load1_after']:.1f}" for r in rs),
            "busy": ", ".join(f"{100 * r['machine_busy']:.0f}%" for r in rs),
            "wait": ", ".join(f"{s['wait']:.2f}" for s in ss),
            "runs": len(rs),
            "publish": f"{statistics.median(s['publish_per_relay'] for s in ss):.2f}",
            "balance": pcts(med("publish_share")),
            "core0_us": statistics.median(s["core0_us"] for s in ss),
            "node_us": with_spread([s["node_us"] for s in ss], " µs"),
            "redis_us": statistics.median(s["redis_us"] for s in ss),
        })
        row = rows[-1]
        row["core0_ceiling"] = r0["nodes"] * 1e6 / row["core0_us"] if row["core0_us"] else 0
        row["redis_ceiling"] = n * 1e6 / row["redis_us"] if row["redis_us"] else 0
        for r, s in zip(rs, ss):
            limits.append((n, r["round"], r["msgs_per_s"], s, reading(s, a.gen_cpus)))

    if relays:
        head = ("| Shards | relays/s | per shard | busiest shard's relays/s (by its PUBLISHes) | RTT p50 / p99 (ms) | Redis CPU per shard "
                "| nodes' CPU (of 1 core each) | node core-0 thread | node's busiest other thread | generator "
                "| load 1-min before→after | machine busy | CPU wait per CPU-s | PUBLISH per relay | PUBLISHes by shard (a record carries several relays) |")
        md += [head, "|" + "---|" * 15]
        text.append(f"{'shards':>6} {'relays/s':>30} {'per shard':>30} {'RTT p50/p99 ms':>15}  Redis CPU per shard; nodes' CPU; "
                    "core-0 thread; busiest other thread; generator; load before→after")
        for row in rows:
            md.append(f"| {row['shards']} | {row['rate']} | {row['per_shard']} | {row['busiest_shard']} | {row['rtt']} | "
                      f"{row['redis']} | {row['node_cpu']} | {row['node_main']} | {row['node_other']} | {row['gen']} | "
                      f"{row['load']} | {row['busy']} | {row['wait']} | {row['publish']} | {row['balance']} |")
            text.append(f"{row['shards']:>6} {row['rate']:>30} {row['per_shard']:>30} {row['rtt']:>15}  "
                        f"Redis {row['redis']}; nodes {row['node_cpu']}; core 0 {row['node_main']}; other {row['node_other']}; "
                        f"generator {row['gen']}; load {row['load']}; busy {row['busy']}; wait {row['wait']}; "
                        f"PUBLISHes by shard {row['balance']}")

        goals = []
        if 1 in rate and 3 in rate:
            ratios = [rate[3][k] / rate[1][k] for k in rate[3] if k in rate[1] and rate[1][k]]
            if ratios:
                m = statistics.median(ratios)
                goals.append(("relays/s, 3 shards ÷ 1 shard (per round)", with_spread(ratios, "×"), m,
                              f">= {RATIO_TARGET}×", m >= RATIO_TARGET))
        for n in sorted(by_shards):
            m = statistics.median(r["msgs_per_s"] / n for r in by_shards[n])
            goals.append((f"cross-node relays/s per shard, {n} shard(s)", fmt(m), m, f">= {PER_SHARD_TARGET:,}",
                          m >= PER_SHARD_TARGET))
        text.append("\nwhat each relay cost (CPU-µs, medians), and the ceiling that sets with those threads at 100%:")
        md += ["", "| Shards | nodes' threads together, CPU-µs per relay | nodes' core-0 threads, CPU-µs per relay "
               "(all nodes) | their ceiling, relays/s | Redis, CPU-µs per relay (all shards) "
               "| Redis ceiling, relays/s (all shards) |",
               "|---|---:|---:|---:|---:|---:|"]
        for row in rows:
            text.append(f"  {row['shards']} shard(s): nodes' threads together {row['node_us']} per relay; "
                        f"core-0 threads {row['core0_us']:.1f} µs per relay → "
                        f"{fmt(row['core0_ceiling'])}/s; Redis {row['redis_us']:.1f} µs per relay → "
                        f"{fmt(row['redis_ceiling'])}/s ({fmt(row['redis_ceiling'] / row['shards'])}/s per shard)")
            md.append(f"| {row['shards']} | {row['node_us']} | {row['core0_us']:.1f} | {fmt(row['core0_ceiling'])} | {row['redis_us']:.1f} | "
                      f"{fmt(row['redis_ceiling'])} ({fmt(row['redis_ceiling'] / row['shards'])} per shard) |")
        text.append("")
        md += ["", "| Goal | Measured | Target | |", "|---|---:|---:|---|"]
        for name, shown, _, target, ok in goals:
            text.append(f"  {name}: {shown} (target {target}): {'met' if ok else 'NOT met'}")
            md.append(f"| {name} | {shown} | {target} | {'met' if ok else 'NOT met'} |")

        text.append("\nwhat limits each run (shares of one CPU over the window; per-thread from /proc/PID/task/*/stat):")
        md += ["", "| Run | relays/s | Redis main thread per shard | node core-0 threads | node threads, busiest first "
               "| generator (top thread) | reading |", "|---|---:|---|---|---|---|---|"]
        for n, rnd, v, s, said in limits:
            threads = "; ".join(f"node {i + 1}: " + "/".join(f"{100 * t:.0f}" for t in ts) + "%"
                                for i, ts in enumerate(s["node_threads"]))
            text.append(f"  {n} shard(s), round {rnd}: {fmt(v)} relays/s; Redis {pcts(s['redis_main'])}; "
                        f"core 0 {pcts(s['node_main'])}; threads {threads}; generator {pct(s['gen'])} "
                        f"(top {pct(s['gen_top'])})\n      reading: {said}")
            md.append(f"| {n} shard(s), round {rnd} | {fmt(v)} | {pcts(s['redis_main'])} | {pcts(s['node_main'])} | "
                      f"{threads} | {pct(s['gen'])} ({pct(s['gen_top'])}) | {said} |")
        if noisy:
            text.append("  runs again for noise (kept out of the medians): " +
                        ", ".join(f"{r['shards']} shard(s) round {r['round']} {fmt(r['msgs_per_s'])}/s at load "
                                  f"{r['load1_after']:.1f}" for r in noisy))
            md.append("\nRun again for noise (out of the medians): " +
                      ", ".join(f"{r['shards']} shard(s) round {r['round']}: {fmt(r['msgs_per_s'])}/s, load "
                                f"{r['load1_after']:.1f}, CPU wait {shares(r)['wait']:.2f} s per CPU-s" for r in noisy) + ".")
        errors = [r for r in relays if r.get("errors") or not r.get("drained", True)]
        for r in errors:
            text.append(f"  PROBLEM: {r['shards']} shard(s) round {r['round']}: {r['errors']} errors, drained {r['drained']}")
            md.append(f"\nPROBLEM: {r['shards']} shard(s) round {r['round']}: {r['errors']} errors, drained {r['drained']}")

    for sc in scale:
        conns = sc["clients"] or 1
        rss = [(b - a) / (n or 1) for a, b, n in zip(sc["node_rss_before_kb"], sc["node_rss_after_kb"], sc["node_members"])]
        redis = [(b - a) for a, b in zip(sc["redis_used_before"], sc["redis_used_after"])]
        line = (f"scale: {sc['clients']:,} connections in rooms of {sc['members']} over {sc['nodes']} nodes and "
                f"{sc['shards']} shards ({sc['gens']} generators), {sc['settled']:,} settled, {sc['errors']} errors, "
                f"all joined in {sc['joined_s']:.1f} s (load {sc['load1_before']:.1f}→{sc['load1_after']:.1f}); "
                f"members per node {sc['node_members']}, node descriptors {sc['node_fds']}; resident memory per connection of each node "
                f"{', '.join(f'{v:.2f}' for v in rss)} KB (RSS {', '.join(str(b // 1024) for b in sc['node_rss_after_kb'])} MB); "
                f"Redis used_memory per connection {sum(redis) / conns:.0f} B over all shards "
                f"(per shard {', '.join(f'{v / 1e6:.1f}' for v in redis)} MB more)")
        text.append("\n" + line)
        md.append("\n" + line.replace("scale:", "Scale run:", 1) + ".")
    md.append("\nReproduce with `bench/shards` (see the comment at its top).\n")
    print("\n".join(text))
    if a.md:
        with open(a.md, "a") as f:
            f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
