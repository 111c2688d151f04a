#!/usr/bin/env python3
"""Checks ordtest-scale's verdicts and times on components of known growth.
Rows: a linear scan (the behaving test component: O(1) adds, O(n) searches
and deletes) with the default options; an ordered multimap at 2k-64k and at
4k-256k commands (O(log n) or O(1) throughout), and at 25k-800k, out of
cache (with times, O(log n) or ambiguous with O(n), never a plain O(n));
the multimap with an O(n) search beside its tree operations, with a sort of
every order on each ordered search (O(n log n)), and with a quadratic search
(O(n^2), at smaller sizes). Each row runs --runs times (default 10; the big
rows fewer) and must give its expected classes every time, within its time
goal; then every row again beside a busy loop on each core, which must give
the same classes. --measure time fits the CPU times instead of the counted
instructions (what ordtest-scale did before it counted). Last, the cost of
counting: the defaults' time with and without it, and per command counted.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def build():
    # The bench preset (CMakePresets.json) builds into BUILD.
    subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def scale(program, args):
    cmd = [os.path.join(BUILD, "bench", program), "--json"] + args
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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--measure", choices=["instructions", "time"], default="instructions")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--no-loaded", action="store_true", help="skip the rows beside busy loops")
    options = parser.parse_args()
    build()
    measure = ["--measure", options.measure]
    counted = options.measure == "instructions"
    flat = ["O(1)", "O(log n)"]
    tree_ops = {k: flat for k in ("AddOrder", "DeleteOrders", "SearchByDate",
                                  "SearchByDateOrdering")}
    big_runs = max(1, min(options.runs, 3))
    # name, program, options, expected classes, time goal (s, per run), runs
    rows = [
        ("linear scan, defaults", "linear-scale", [],
         {"AddOrder": flat, "SearchByDate": ["O(n)"]}, 60 if counted else 20, options.runs),
        ("multimap, 2k-64k", "tree-scale", ["--sizes", "2000,6"], tree_ops,
         60 if counted else 20, options.runs),
        ("multimap, 4k-256k", "tree-scale", ["--sizes", "4000,7"], tree_ops,
         240 if counted else 60, big_runs),
        # Out of cache: with times, between O(log n) and O(n), never a plain O(n).
        ("multimap, 25k-800k", "tree-scale", ["--sizes", "25000,6"],
         {k: flat + ["ambiguous(O(log n) or O(n))"] for k in tree_ops},
         900 if counted else 60, big_runs),
        # With times, its scan's time per node rises as the tree outgrows
        # the caches: O(n log n) fits it poorly, and O(n) nearly as poorly.
        ("scan beside a tree", "tree-linear-search-scale", [],
         dict(tree_ops, SearchByDate=["O(n)", "ambiguous(O(n) or O(n log n))"],
              SearchByDateOrdering=["O(n)", "ambiguous(O(n) or O(n log n))"]),
         120 if counted else 20, big_runs),
        ("a sort on every search", "tree-sorted-search-scale", [],
         dict(tree_ops, SearchByDateOrdering=["O(n log n)"]), 120 if counted else 20, big_runs),
        ("a quadratic search", "tree-quadratic-search-scale",
         # From 1000: below it the generator's 1000 keys let the deletes keep
         # the store small, and the searches' cost does not grow with n.
         ["--sizes", "1000,4", "--mix", "add=35,delete=10,search=3,check=3"],
         {"SearchByDate": ["O(n^2)"]}, 120 if counted else 20, big_runs),
    ]
    ok = True
    quiet_time = {}

    def check(name, program, args, want, goal, runs, label):
        nonlocal ok
        hits, times = {k: 0 for k in want}, []
        found = {k: set() for k in want}
        for _ in range(runs):
            classes, seconds = scale(program, args + measure)
            times.append(seconds)
            for k, v in want.items():
                hits[k] += classes.get(k) in v
                found[k].add(classes.get(k))
        far = max(steps_away(f, want[k]) for k in want for f in found[k])
        met = all(h == runs for h in hits.values()) and max(times) <= goal and far < 2
        ok &= met
        print(f"{label:<34} {max(times):7.2f} s at most (goal {goal} s){'' if met else '  NOT MET'}")
        for k in want:
            print(f"  {k:<22} {hits[k]} of {runs} as expected ({' or '.join(want[k])}); found "
                  f"{', '.join(sorted(str(f) for f in found[k]))}")
        return max(times)

    print(f"measure: {options.measure}")
    for name, program, args, want, goal, runs in rows:
        quiet_time[name] = check(name, program, args, want, goal, runs, name)
    if not options.no_loaded:
        cores = os.cpu_count() or 1
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cores)]
        try:
            for name, program, args, want, goal, runs in rows:
                check(name, program, args, want, 3 * goal, min(runs, 3),
                      f"{name}, {cores} busy loops")
        finally:
            for b in busy:
                b.kill()
                b.wait()
    # The cost of counting: the defaults with and without it.
    _, timed = scale("linear-scale", ["--measure", "time"])
    _, with_counts = scale("linear-scale", ["--measure", "instructions"])
    counted_commands = sum(4000 << i for i in range(5))  # one counted run at each size
    print(f"defaults (linear scan): {timed:.2f} s timed, {with_counts:.2f} s counted "
          f"({with_counts / timed:.2f}x); counting adds "
          f"{(with_counts - timed) / counted_commands * 1e6:.1f} us of real time per command")
    print("goals met" if ok else "GOALS NOT MET")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
