#!/usr/bin/env python3
"""Turns codec_bench's JSON output into the table of ratios of medians.

    build/bench/codec_bench --benchmark_repetitions=5 --benchmark_format=json > bench.json
    bench/ratios.py bench.json
"""
import json
import sys

KINDS = ["noise", "typical", "flat"]


def medians(path):
    with open(path) as f:
        results = json.load(f)["benchmarks"]
    found = {}
    for result in results:
        if result.get("aggregate_name", "median") != "median":
            continue
        name = result.get("run_name", result["name"])
        found.setdefault(name, result["real_time"])
    return found


def main():
    times = medians(sys.argv[1])
    t = lambda name, kind=None: times[f"{name}/kind:{KINDS.index(kind)}" if kind else name]
    rows = []
    for kind in KINDS:
        rows.append((kind,
                     t("memcpyRows") / t("decodeRows", kind),
                     t("memsetRows") / t("decodeRows", kind),
                     t("loadFile", kind) / t("loadFloor", kind),
                     t("saveFile", kind) / t("saveFloor", kind),
                     t("pngLoad", kind) / t("loadFile", kind),
                     t("pngSave", kind) / t("saveFile", kind)))
    print("| picture | decode speed / memcpy | decode speed / memset | load time / floor "
          "| save time / floor | load speed-up over libpng | save speed-up over libpng |")
    print("|---|---|---|---|---|---|---|")
    for kind, *ratios in rows:
        print(f"| {kind} | " + " | ".join(f"{r:.2f}" for r in ratios) + " |")
    print()
    for name in sorted(times):
        print(f"    {name:28s} {times[name]:9.2f} ms")


if __name__ == "__main__":
    main()
