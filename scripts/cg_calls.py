#!/usr/bin/env python3
"""Instructions per call of the functions a callgrind profile names.

    valgrind --tool=callgrind --callgrind-out-file=cg.out \
        build/bench/bench_signaling --benchmark_filter=RelaySignal --benchmark_min_time=0.2
    scripts/cg_calls.py cg.out '^hub::signaling::(decodeInbound|Client::handle)\\('

Google Benchmark picks its iteration counts from the clock, so a profile's
total says little; the inclusive cost of one call of the function the
benchmark exercises does not depend on how often it ran, nor on the noise of
a shared machine, which makes two builds comparable call for call.
"""
import re
import sys


def main() -> None:
    path, pattern = sys.argv[1], re.compile(sys.argv[2])
    names, calls, inclusive = {}, {}, {}
    callee, pending = None, None
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = name
            if kind == "cfn":
                callee = ident
            continue
        if line.startswith("calls="):
            pending = int(line[6:].split()[0])
            continue
        if pending is not None:
            # The line after calls= holds the inclusive cost of those calls.
            fields = line.split()
            name = names.get(callee, "?")
            calls[name] = calls.get(name, 0) + pending
            inclusive[name] = inclusive.get(name, 0) + (int(fields[1]) if len(fields) > 1 else 0)
            pending = None
    for name, n in sorted(calls.items()):
        if pattern.search(name):
            print(f"{inclusive[name] / n:12.1f} Ir/call {n:9d} calls  {name[:120]}")


if __name__ == "__main__":
    main()
