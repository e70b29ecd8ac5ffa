#!/usr/bin/env python3
"""Turns the result lines of scripts/bench.sh into bench/RESULTS.md.

Each line is one run of bench/load's hub_load against one server, tagged with
its variant, round and server. A figure is the median of its rounds; a ratio
is the median of the per-round ratios, so a slow round for every server alike
does not move it.
"""
import argparse
import datetime
import json
import platform
import statistics
import subprocess
import sys

SERVERS = ["hub", "bare", "node", "hub2"]

# Headline rows: (variant, label, key, unit). Idle rows are added per level.
ROWS = [
    ("relay_100", "relay, 100 B payload, 50 pairs, 8 in flight per client", "msg_s", "msg/s"),
    ("relay_1024", "relay, 1 KiB payload", "msg_s", "msg/s"),
    ("rate_10000", "p99 round trip at an offered 10,000 msg/s", "p99_us", "µs"),
    ("storm_500", "storm: 500 clients, wallets of 10, real Ed25519 auth", "reg_s", "reg/s"),
    ("storm_500", "storm: time until every client holds its final list", "final_lists_ms", "ms"),
    ("storm_500", "storm: device lists received (dropped ones not counted)", "lists", ""),
    ("storm_2000", "storm: 2,000 clients, wallets of 10, real Ed25519 auth", "reg_s", "reg/s"),
    ("storm_2000", "storm: time until every client holds its final list", "final_lists_ms", "ms"),
    ("verifiers", "Ed25519 verifications/s on the server's CPU, libsodium (the hub's)", "libsodium_s", "/s"),
    ("verifiers", "Ed25519 verifications/s on the server's CPU, OpenSSL (key built per call)", "openssl_s", "/s"),
]
# Several hubs: the same load on one hub ("hub") and split over two hubs of
# one NATS cluster ("hub2": the two clients of a pair, or the devices of a
# wallet, on different hubs).
CLUSTER_ROWS = [
    ("cluster_relay_100", "relay, 100 B payload, 50 pairs, 8 in flight per client", "msg_s", "msg/s"),
    ("cluster_relay_100", "relay, 100 B: p99 round trip", "p99_us", "µs"),
    ("cluster_relay_1024", "relay, 1 KiB payload, 50 pairs, 8 in flight per client", "msg_s", "msg/s"),
    ("cluster_rate_10000", "p50 round trip at an offered 10,000 msg/s", "p50_us", "µs"),
    ("cluster_rate_10000", "p99 round trip at an offered 10,000 msg/s", "p99_us", "µs"),
    ("cluster_rate_10000", "p99.9 round trip at an offered 10,000 msg/s", "p999_us", "µs"),
    ("cluster_storm_1000", "storm: 1,000 clients, wallets of 10, real Ed25519 auth", "reg_s", "reg/s"),
    ("cluster_storm_1000", "storm: time until every client holds its final list", "final_lists_ms", "ms"),
]
DETAIL = {
    "relay": ["msg_s", "p50_us", "p99_us", "p999_us", "errors", "load_cpu", "server_cpu"],
    "rate": ["msg_s", "p50_us", "p99_us", "p999_us", "errors", "load_cpu", "server_cpu"],
    "storm": ["reg_s", "all_registered_ms", "final_lists_ms", "lists", "registered_msgs", "drops", "errors"],
    "cluster": ["msg_s", "p50_us", "p99_us", "p999_us", "reg_s", "final_lists_ms", "lists", "errors", "drops"],
    "idle": ["clients", "registered", "register_ms", "rss_empty_kib", "rss_kib", "bytes_per_client"],
}


def fmt(v):
    if v is None:
        return "–"
    if isinstance(v, str):
        return v
    if abs(v) >= 100:
        return f"{v:,.0f}"
    return f"{v:.3g}" if abs(v) < 10 else f"{v:.1f}"


def cluster_table(runs, variants, pinned=""):
    rows = [r for r in CLUSTER_ROWS if r[0] in variants]
    if not rows:
        return []
    layout = pinned.split("cluster: ", 1)[1] if "cluster: " in pinned else pinned
    out = ["", "## Several hubs over NATS", "",
           "The same load on one hub, and with each pair (or wallet) split over two hubs",
           f"sharing one nats-server; CPUs: {layout or 'not pinned'}.", "",
           "| scenario | one hub | two hubs | two / one |", "|---|---|---|---|"]
    for v, label, key, unit in rows:
        med = {}
        for s in ("hub", "hub2"):
            ok = [value(r, key) for r in runs if r["variant"] == v and r["server"] == s]
            ok = [x for x in ok if x is not None]
            med[s] = statistics.median(ok) if ok else None
        per_round = []
        for rd in sorted({r["round"] for r in runs if r["variant"] == v}):
            pick = {r["server"]: value(r, key) for r in runs if r["variant"] == v and r["round"] == rd}
            if pick.get("hub2") is not None and pick.get("hub"):
                per_round.append(pick["hub2"] / pick["hub"])
        ratio = statistics.median(per_round) if per_round else None
        out.append(f"| {label} | {fmt(med['hub'])} {unit} | {fmt(med['hub2'])} {unit} | {fmt(ratio)} |")
    return out


def rows_for(runs, variants):
    rows = [r for r in ROWS if r[0] in variants]
    for v in variants:
        if v.startswith("idle_"):
            # The level may have been capped below the open-file limit.
            n = max((r.get("clients", 0) for r in runs if r["variant"] == v), default=0)
            rows.append((v, f"idle: resident memory per registered client at {n:,}", "bytes_per_client", "B"))
    return rows


def load(path):
    runs = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                try:
                    runs.append(json.loads(line))
                except json.JSONDecodeError:
                    print(f"bench_report: skipped {line!r}", file=sys.stderr)
    return runs


def value(run, key):
    """A run's figure, or None when the run failed or never reached it."""
    return run.get(key) if run.get("ok") else None


def summarize(runs, variant, key):
    by_server = {}
    for s in SERVERS:
        vals = [value(r, key) for r in runs if r["variant"] == variant and r["server"] == s]
        ok = [v for v in vals if v is not None]
        by_server[s] = (statistics.median(ok) if ok else None, len(ok), len(vals))
    ratios = {}
    rounds = sorted({r["round"] for r in runs if r["variant"] == variant})
    for other in ("bare", "node"):
        per_round = []
        for rd in rounds:
            pick = {r["server"]: value(r, key) for r in runs if r["variant"] == variant and r["round"] == rd}
            h, o = pick.get("hub"), pick.get(other)
            if h is not None and o:
                per_round.append(h / o)
        ratios[other] = statistics.median(per_round) if per_round else None
    return by_server, ratios


def machine():
    model = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    return model, platform.release(), commit


def headline(runs, variants):
    out = ["| scenario | hub | bare Beast relay | Node `ws` relay | hub / bare | hub / node |",
           "|---|---|---|---|---|---|"]
    for v, label, key, unit in rows_for(runs, variants):
        by, ratios = summarize(runs, v, key)
        cells = []
        for s in SERVERS:
            med, ok, total = by[s]
            cell = f"{fmt(med)} {unit}".strip() if med is not None else "–"
            if total and ok < total:
                cell += f" ({ok}/{total} rounds)"
            cells.append(cell)
        out.append(f"| {label} | {' | '.join(cells)} | {fmt(ratios['bare'])} | {fmt(ratios['node'])} |")
    return out


def details(runs, variants):
    out = []
    for v in variants:
        keys = DETAIL.get(v.split("_")[0], [])
        out += ["", f"### {v}", "", "| server | round | ok | " + " | ".join(keys) + " | busy % |",
                "|---|---|---|" + "---|" * len(keys) + "---|"]
        for r in sorted((r for r in runs if r["variant"] == v), key=lambda r: (r["round"], SERVERS.index(r["server"]))):
            cells = [fmt(r.get(k)) for k in keys]
            out.append(f"| {r['server']} | {r['round']} | {'yes' if r.get('ok') else 'no'} | "
                       + " | ".join(cells) + f" | {r.get('busy', '–')} |")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("out")
    ap.add_argument("--elapsed", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--fd-limit", default="?")
    ap.add_argument("--pinned", default="")
    ap.add_argument("--note", action="append", default=[], help="an extra line for the machine list")
    a = ap.parse_args()
    runs = load(a.results)
    variants = list(dict.fromkeys(r["variant"] for r in runs))
    model, kernel, commit = machine()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [
        "# Signaling benchmark",
        "",
        "Written by `make bench` (scripts/bench.sh); do not edit by hand. One load generator",
        "(bench/load, `hub_load`) drives the hub and two baselines in the same run: the bare",
        "Beast relay (bench/baseline/bare_relay.cpp) and the Node `ws` relay",
        "(bench/baseline/node_relay.js). Each figure is the median of the rounds that",
        "finished; a ratio is the median of the per-round ratios. The ratios are the",
        "figures to compare: absolute numbers move with the machine.",
        "",
        f"- machine: {model}, {platform.machine()}, kernel {kernel}; {a.pinned}",
        f"- date: {now}; commit {commit or 'unknown'}; {a.rounds} rounds; {a.elapsed} s of measuring",
        f"- open-file limit: {a.fd_limit}",
    ] + [f"- {n}" for n in a.note] + [
        "",
    ]
    lines += headline(runs, variants)
    lines += cluster_table(runs, variants, a.pinned)
    lines += ["", "Round trips are measured by the generator: send time in the payload, the",
              "partner bounces it back. `drops` counts the server's \"send buffer full\" log lines;",
              "`busy %` is the whole machine's CPU use just before the run. `load_cpu` and",
              "`server_cpu` are the share of one CPU the generator and the server used in the",
              "measured window: a generator near 1.0 means that figure is the generator's limit.", "", "## Every run"]
    lines += details(runs, variants)
    text = "\n".join(lines) + "\n"
    with open(a.out, "w") as f:
        f.write(text)
    print("\n".join(headline(runs, variants) + cluster_table(runs, variants, a.pinned)))


if __name__ == "__main__":
    main()
