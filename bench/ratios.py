#!/usr/bin/env python3
"""Turns codec_bench's JSON output into the table of ratios of medians.

    build/bench/codec_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
        --benchmark_format=json > bench.json
    bench/ratios.py bench.json

The codec's columns use the widest variant that ran; the times of every
variant, and of the previous codec, follow the table.
"""
import json
import sys

KINDS = ["noise", "typical", "flat"]
CODECS = ["previous", "baseline", "AVX2"]


def medians(path):
    with open(path) as f:
        results = json.load(f)["benchmarks"]
    found = {}
    for result in results:
        if result.get("aggregate_name", "median") != "median" or result.get("error_occurred"):
            continue
        name = result.get("run_name", result["name"])
        found.setdefault(name, (result["real_time"], result["cpu_time"]))
    return found


def main():
    times = medians(sys.argv[1])
    wall = lambda name: times[name][0]
    cpu = lambda name: times[name][1]
    kind = lambda k: f"/kind:{KINDS.index(k)}"
    best = max(c for c in range(1, len(CODECS)) if f"decodeRows/kind:0/codec:{c}" in times)
    codec = lambda name, k, c=best: f"{name}{kind(k)}/codec:{c}"
    print(f"Codec variant: {CODECS[best]}")
    print()
    print("| picture | decode speed / memcpy | decode speed-up over previous "
          "| encode speed-up over previous | load time / floor | save time / floor "
          "| save CPU time / floor | load speed-up over libpng | save speed-up over libpng |")
    print("|---|---|---|---|---|---|---|---|---|")
    for k in KINDS:
        ratios = [wall("memcpyRows") / wall(codec("decodeRows", k)),
                  wall(codec("decodeRows", k, 0)) / wall(codec("decodeRows", k)),
                  wall(codec("encodeRows", k, 0)) / wall(codec("encodeRows", k)),
                  wall("loadFile" + kind(k)) / wall("loadFloor" + kind(k)),
                  wall("saveFile" + kind(k)) / wall("saveFloor" + kind(k)),
                  cpu("saveFile" + kind(k)) / cpu("saveFloor" + kind(k)),
                  wall("pngLoad" + kind(k)) / wall("loadFile" + kind(k)),
                  wall("pngSave" + kind(k)) / wall("saveFile" + kind(k))]
        print(f"| {k} | " + " | ".join(f"{r:.2f}" for r in ratios) + " |")
    print()
    for name in sorted(times):
        print(f"    {name:32s} {wall(name):9.2f} ms wall {cpu(name):9.2f} ms CPU")


if __name__ == "__main__":
    main()
