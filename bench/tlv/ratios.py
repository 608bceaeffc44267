#!/usr/bin/env python3
"""Turn a tlv_bench JSON report into the Markdown tables of bench/README.md (TLV stream).

    tlv_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
              --benchmark_format=json > run.json
    bench/tlv/ratios.py run.json
"""
import json
import sys


def load(path):
    with open(path) as f:
        report = json.load(f)
    times = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        # medians replace single runs when repetitions were asked for
        if b.get("run_type") == "aggregate" or name not in times:
            unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            times[name] = b["real_time"] * unit
    return report.get("context", {}), times


def fmt(ns):
    if ns is None:
        return "-"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def main():
    context, t = load(sys.argv[1])
    workloads = ["discovery", "wide", "deep", "document"]
    ops = [("size", "tlv"), ("serialize", "tlv"), ("serialize", "walkfloor"), ("serialize", "memcpy"),
           ("serialize", "msgpack"), ("serialize", "cbor"), ("unserialize", "tlv"), ("unserialize", "floor"),
           ("unserialize", "bfsfloor"), ("unserialize", "scan"), ("unserialize", "msgpack"),
           ("unserialize", "cbor")]
    print(f"Machine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"library build type {context.get('library_build_type', '?')}\n")
    print("| operation | " + " | ".join(workloads) + " |")
    print("|---|" + "---|" * len(workloads))
    for op, who in ops:
        row = [fmt(t.get(f"{op}/{who}/{w}")) for w in workloads]
        print(f"| {op} {who} | " + " | ".join(row) + " |")
    print()

    def ratio(a, b):
        if a is None or b is None:
            return None
        return a / b

    targets = [
        ("serialize / memcpy", lambda w: ratio(t.get(f"serialize/tlv/{w}"), t.get(f"serialize/memcpy/{w}")),
         {"wide": ("<=", 2.5), "document": ("<=", 2.5), "deep": ("<=", 6.0)}),
        ("serialize / walk floor", lambda w: ratio(t.get(f"serialize/tlv/{w}"), t.get(f"serialize/walkfloor/{w}")),
         {}),
        ("walk floor / memcpy", lambda w: ratio(t.get(f"serialize/walkfloor/{w}"), t.get(f"serialize/memcpy/{w}")),
         {"wide": ("<=", 2.5), "document": ("<=", 2.5), "deep": ("<=", 6.0)}),
        ("serialize / msgpack", lambda w: ratio(t.get(f"serialize/tlv/{w}"), t.get(f"serialize/msgpack/{w}")),
         {"wide": ("<", 1.0), "document": ("<", 1.0)}),
        ("size / serialize", lambda w: ratio(t.get(f"size/tlv/{w}"), t.get(f"serialize/tlv/{w}")), {}),
        ("unserialize / floor", lambda w: ratio(t.get(f"unserialize/tlv/{w}"), t.get(f"unserialize/floor/{w}")),
         {"wide": ("<=", 1.1), "document": ("<=", 1.1), "deep": ("<=", 1.1)}),
        # The release's former order, kept as a record: no target.
        ("unserialize / breadth-first floor",
         lambda w: ratio(t.get(f"unserialize/tlv/{w}"), t.get(f"unserialize/bfsfloor/{w}")), {}),
        ("breadth-first floor / floor",
         lambda w: ratio(t.get(f"unserialize/bfsfloor/{w}"), t.get(f"unserialize/floor/{w}")), {}),
        ("unserialize / msgpack", lambda w: ratio(t.get(f"unserialize/tlv/{w}"), t.get(f"unserialize/msgpack/{w}")),
         {}),
        ("unserialize / scan", lambda w: ratio(t.get(f"unserialize/tlv/{w}"), t.get(f"unserialize/scan/{w}")), {}),
    ]
    print("| ratio | " + " | ".join(workloads) + " |")
    print("|---|" + "---|" * len(workloads))
    for name, f, goal in targets:
        cells = []
        for w in workloads:
            r = f(w)
            if r is None:
                cells.append("-")
                continue
            cell = f"{r:.2f}x"
            if w in goal:
                sense, limit = goal[w]
                met = {"<=": r <= limit, "<": r < limit, ">=": r >= limit}[sense]
                cell += f" (target {sense} {limit:g}: {'met' if met else 'missed'})"
            cells.append(cell)
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
