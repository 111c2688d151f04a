#!/usr/bin/env python3
"""Checks ordtest-scale's verdicts and times on components of known growth.

Rows: a linear scan (the behaving test component: O(1) adds, O(n) searches
and deletes) with the default options; an ordered multimap at 2k-64k
commands (O(log n) or O(1) throughout), and at 25k-800k, out of cache
(O(log n) or ambiguous with O(n), never a plain O(n)); the multimap with an O(n) search
beside its tree operations, with a sort of every order on each ordered
search (O(n log n)), and with a quadratic search (O(n^2), at smaller sizes);
and the first two again beside a busy loop on the same core, which must give
the same classes in at most twice the quiet time. Each row runs three times;
no verdict may lie two classes from the expected one.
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


ORDER = ["O(1)", "O(log n)", "O(n)", "O(n log n)", "O(n^2)"]


def steps_away(found, expected):
    """How many classes lie between a verdict and the nearest expected class
    (an ambiguous verdict counts by the nearer of its two)."""
    if found is None:
        return 9
    names = found[len("ambiguous("):-1].split(" or ") if found.startswith("ambiguous(") else [found]
    return min(abs(ORDER.index(n) - ORDER.index(e)) for n in names for e in expected
               if e in ORDER)


def main():
    build()
    flat = ["O(1)", "O(log n)"]
    tree_ops = {k: flat for k in ("AddOrder", "DeleteOrders", "SearchByDate",
                                  "SearchByDateOrdering")}
    rows = [
        ("linear scan, defaults", "linear-scale", [],
         {"AddOrder": flat, "SearchByDate": ["O(n)"]}, 5),
        ("multimap, 2k-64k", "tree-scale", ["--sizes", "2000,6"], tree_ops, 5),
        # Out of cache: between O(log n) and O(n), never a plain O(n).
        ("multimap, 25k-800k", "tree-scale", ["--sizes", "25000,6"],
         {k: ["O(log n)", "ambiguous(O(log n) or O(n))"] for k in tree_ops}, 10),
        # Its scan's time per node rises as the tree outgrows the caches:
        # O(n log n) fits it poorly, and O(n) nearly as poorly.
        ("scan beside a tree", "tree-linear-search-scale", [],
         dict(tree_ops, SearchByDate=["O(n)", "ambiguous(O(n) or O(n log n))"],
              SearchByDateOrdering=["O(n)", "ambiguous(O(n) or O(n log n))"]), 5),
        ("a sort on every search", "tree-sorted-search-scale", [],
         dict(tree_ops, SearchByDateOrdering=["O(n log n)"]), 5),
        ("a quadratic search", "tree-quadratic-search-scale",
         ["--sizes", "500,5", "--mix", "add=35,delete=10,search=3,check=3"],
         {"SearchByDate": ["O(n^2)"]}, 5),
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
        far = max(steps_away(f, want[k]) for k in want for f in found[k])
        met = all(h == 3 for h in hits.values()) and max(times) <= goal and far < 2
        ok &= met
        print(f"{name:<24} {max(times):.2f} s at most (goal {goal} s){'' if met else '  NOT MET'}")
        for k in want:
            print(f"  {k:<22} {hits[k]} of 3 as expected ({' or '.join(want[k])}); found "
                  f"{', '.join(sorted(str(f) for f in found[k]))}")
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
