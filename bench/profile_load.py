#!/usr/bin/env python3
"""Profiles one case alone on a core, then beside a busy loop on that core.

The per-call figures of ordtest-profile are CPU time: time the process
spends descheduled is not the component's. This script shows it on a linear
scan component (O(1) adds, O(n) searches): the same case profiled on CPU 0
alone and then beside a busy loop pinned to CPU 0 must give per-keyword
totals within 25% of each other, totals that add up to no more than the
run's CPU time (+5%), the same keyword for the slowest commands, and a flat
AddOrder (last/first of its time by tenth < 3).
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORDTEST_BUILD_BENCH=ON", "-DORDTEST_BUILD_TESTS=OFF",
                    "-DORDTEST_INSTALL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD], check=True, stdout=subprocess.DEVNULL)


def profile(case, cpu):
    out = subprocess.run(["taskset", "-c", str(cpu), os.path.join(BUILD, "bench", "linear-profile"),
                          "--json", "--top", "3", case], check=True, capture_output=True,
                         text=True).stdout
    keywords, summary = {}, None
    for line in out.splitlines():
        o = json.loads(line)
        if "keyword" in o:
            keywords[o["keyword"]] = o
        elif o.get("summary"):
            summary = o
    return keywords, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commands", type=int, default=60000)
    parser.add_argument("--cpu", type=int, default=0)
    args = parser.parse_args()
    build()
    case = os.path.join(BUILD, "cases", f"profile-load-{args.commands}")
    os.makedirs(os.path.dirname(case), exist_ok=True)
    with open(case, "wb") as out:
        subprocess.run([os.path.join(BUILD, "ordtest-gen"), "--commands", str(args.commands),
                        "--keys", "1000000", "--mix", "add=60,search=20,check=20"], check=True,
                       stdout=out)
    with open(case + ".ans", "wb"):
        pass

    quiet = profile(case, args.cpu)
    busy = subprocess.Popen(["taskset", "-c", str(args.cpu), sys.executable, "-c",
                             "while True: pass"])
    try:
        loaded = profile(case, args.cpu)
    finally:
        busy.kill()
        busy.wait()

    ok = True
    print(f"{args.commands} commands on CPU {args.cpu}; per-keyword totals (s), quiet / loaded:")
    for name in quiet[0]:
        q, l = quiet[0][name], loaded[0][name]
        ratio = l["total_seconds"] / q["total_seconds"]
        tenths = l["by_tenth"]
        growth = tenths[-1] / tenths[0] if tenths[0] > 0 else float("inf")
        print(f"  {name:<22} {q['total_seconds']:.4f} / {l['total_seconds']:.4f}  "
              f"ratio {ratio:.2f}  loaded last/first {growth:.2f}")
        ok &= 0.75 <= ratio <= 1.25
        if name == "AddOrder":
            ok &= growth < 3
    for label, (keywords, summary) in (("quiet", quiet), ("loaded", loaded)):
        total = sum(k["total_seconds"] for k in keywords.values())
        slowest = [s["keyword"] for s in summary["slowest"]]
        print(f"  {label:<7} totals {total:.4f} s against {summary['cpu_seconds']:.4f} s of CPU "
              f"({total / summary['cpu_seconds']:.2f}); slowest: {', '.join(slowest)}; "
              f"{summary['corrected_calls']} calls corrected")
        ok &= total <= summary["cpu_seconds"] * 1.05
    ok &= quiet[1]["slowest"][0]["keyword"] == loaded[1]["slowest"][0]["keyword"]
    print("goals met" if ok else "GOALS NOT MET")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
