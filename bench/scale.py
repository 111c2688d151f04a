#!/usr/bin/env python3
"""Checks ordtest-scale's verdicts and times on components of known growth.

Rows: a linear scan (the behaving test component: O(1) adds, O(n) searches
and deletes) with the default options; an ordered multimap at 2k-64k
commands (O(log n) throughout); the same multimap at 25k-800k, out of cache
(between O(log n) and O(n): ambiguous, never a plain O(n)); and the first two
again beside a busy loop on the same core, which must give the same classes
in at most twice the quiet time. Each row runs three times.
"""
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORDTEST_BUILD_BENCH=ON", "-DORDTEST_BUILD_TESTS=OFF",
                    "-DORDTEST_INSTALL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD], check=True, stdout=subprocess.DEVNULL)


def scale(program, args, cpu=None):
    cmd = [os.path.join(BUILD, "bench", program), "--json"] + args
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    start = time.monotonic()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    seconds = time.monotonic() - start
    classes = {}
    for line in out.splitlines():
        o = json.loads(line)
        if "keyword" in o:
            classes[o["keyword"]] = o["class"] if o["class"] != "ambiguous" else \
                "ambiguous(" + " or ".join(o["candidates"]) + ")"
    return classes, seconds


def main():
    build()
    linear = {"AddOrder": ["O(1)"], "SearchByDate": ["O(n)"]}
    logn = {k: ["O(log n)"] for k in ("AddOrder", "DeleteOrders", "SearchByDate",
                                       "SearchByDateOrdering")}
    outside = {k: ["ambiguous(O(log n) or O(n))", "O(log n)"]
               for k in ("AddOrder", "DeleteOrders", "SearchByDate", "SearchByDateOrdering")}
    rows = [
        ("linear scan, defaults", "linear-scale", [], linear, 5),
        ("multimap, 2k-64k", "tree-scale", ["--sizes", "2000,6"], logn, 2),
        ("multimap, 25k-800k", "tree-scale", ["--sizes", "25000,6"], outside, 10),
    ]
    ok = True
    quiet_time = {}
    for name, program, args, want, goal in rows:
        hits, times = {k: 0 for k in want}, []
        found = {k: set() for k in want}
        for _ in range(3):
            classes, seconds = scale(program, args, cpu=0)
            times.append(seconds)
            for k, v in want.items():
                hits[k] += classes.get(k) in v
                found[k].add(classes.get(k))
        quiet_time[name] = max(times)
        met = all(h == 3 for h in hits.values()) and max(times) <= goal
        ok &= met
        print(f"{name:<24} {max(times):.2f} s at most (goal {goal} s){'' if met else '  NOT MET'}")
        for k in want:
            print(f"  {k:<22} {hits[k]} of 3 as expected ({' or '.join(want[k])}); found "
                  f"{', '.join(sorted(found[k]))}")
    busy = subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", "while True: pass"])
    try:
        for name, program, args, want, _ in rows[:2]:
            classes, seconds = scale(program, args, cpu=0)
            good = all(classes.get(k) in v for k, v in want.items())
            met = good and seconds <= 2 * quiet_time[name]
            ok &= met
            print(f"{name + ', loaded':<24} {'the same classes' if good else classes}, "
                  f"{seconds:.2f} s ({seconds / quiet_time[name]:.2f}x quiet){'' if met else '  NOT MET'}")
    finally:
        busy.kill()
        busy.wait()
    print("goals met" if ok else "GOALS NOT MET")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
