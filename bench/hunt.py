#!/usr/bin/env python3
"""Times ordtest-hunt against the stress loop on planted faults.

Each row is the tree component with one planted fault (bench/components/tree,
built with ORDTEST_BENCH_FAULTS), hunted from a clean start against the
fault-free tree's server: the time to find the fault, the time to shrink it,
and the commands left. Beside it, the stress loop a user would write
without hunt, given the same budget: per seed, ordtest-gen, the trusted
build's -record, then -explain, and on the first failure -shrink --trusted.
A fault the loop does not find and shrink within the budget counts at the
budget. Last, the tree against itself: the real time of hunt replaying a
generated case of a million commands in lockstep, beside the tree's ordtest
on the same case.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench-hunt")
BENCH = os.path.join(BUILD, "bench")
FAULTS = ["reversed-delete", "top-date", "readded", "stale-search", "compaction", "same-ids",
          "crowded-date", "keeps-last-date", "signed-ids", "refill-crash",
          "spin-one-date", "delete-run", "many-dates", "resize", "wrap-count", "full-range",
          "deep-delete", "id-ring"]
# The goal of each row, in seconds found and shrunk: 15 but for these. A
# hang is found at a CPU limit of 1 s and shrunk at quick ones; the run of
# deletes and the many dates must be found within 2 s (the streams' reach);
# the many dates need 2,001 distinct ones, so their goal is the default
# --shrink-time of 60 s; the wrap needs 65,536 adds, a case of at most
# 70,000 commands.
# The ring needs 3,001 distinct ids before its search: 1-minimal within 30 s.
GOALS = {"spin-one-date": 5, "many-dates": 75, "id-ring": 30}
# The faults whose first symptom is a hang.
HANGS = {"spin-one-date"}
FIND_GOALS = {"delete-run": 2, "many-dates": 2}
MOST_LEFT = {"wrap-count": 70000}


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORDTEST_BUILD_BENCH=ON", "-DORDTEST_BENCH_FAULTS=ON",
                    "-DORDTEST_BUILD_TESTS=OFF", "-DORDTEST_INSTALL=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    targets = ["tree", "tree-serve", "tree-record", "tree-hunt", "ordtest-gen"]
    for fault in FAULTS:
        targets += [f"tree-{fault}-hunt", f"tree-{fault}-explain", f"tree-{fault}-shrink"]
    subprocess.run(["cmake", "--build", BUILD, "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


def hunt(fault, budget, scratch, jobs):
    keep = os.path.join(scratch, "kept-" + fault)
    shutil.rmtree(keep, ignore_errors=True)
    start = time.monotonic()
    # A hang is found at the CPU limit: the hangs' rows give one of 1 s.
    limit = ["--timeout", "1"] if fault in HANGS else []
    got = subprocess.run([os.path.join(BENCH, f"tree-{fault}-hunt"), "--trusted",
                          os.path.join(BENCH, "tree-serve"), "--keep", keep, "--budget",
                          str(budget), "--jobs", str(jobs), "--json"] + limit,
                         capture_output=True, text=True)
    total = time.monotonic() - start
    shrunk = None
    for line in got.stdout.splitlines():
        record = json.loads(line)
        if record.get("shrunk"):
            shrunk = record
    # A shrunk case that does not fail again on a run of its own is not kept
    # (a stack overflow at the edge of the stack, say): no row.
    if got.returncode not in (1, 3) or not shrunk or shrunk.get("kept") is None:
        return None
    return {"find": total - shrunk["seconds"], "shrink": shrunk["seconds"], "total": total,
            "left": shrunk["to"]}


def stress_loop(fault, budget, scratch):
    """Per seed: gen, trusted record, explain; on failure, shrink --trusted."""
    start = time.monotonic()
    case = os.path.join(scratch, "loop.txt")
    seed = 0
    while time.monotonic() - start < budget:
        seed += 1
        with open(case, "wb") as out:
            subprocess.run([os.path.join(BENCH, "..", "ordtest-gen"), "--seed", str(seed)],
                           stdout=out, check=True)
        with open(case + ".ans", "wb") as out:
            subprocess.run([os.path.join(BENCH, "tree-record"), case], stdout=out,
                           stderr=subprocess.DEVNULL)
        # As hunt does, the spin's row gives each run a CPU limit of 1 s
        # (without one, the loop waits for ever on the first spin).
        limit = ["--timeout", "1"] if fault in HANGS else []
        explained = subprocess.run([os.path.join(BENCH, f"tree-{fault}-explain")] + limit +
                                   [case], capture_output=True)
        if explained.returncode == 0:
            continue
        left = budget - (time.monotonic() - start)
        if left <= 0:
            break
        small = os.path.join(scratch, "loop-small.txt")
        shrunk = subprocess.run([os.path.join(BENCH, f"tree-{fault}-shrink"), "--trusted",
                                 os.path.join(BENCH, "tree-record"), "--max-time",
                                 f"{left:.2f}", "--force", "-o", small, case],
                                capture_output=True)
        seconds = time.monotonic() - start
        if shrunk.returncode == 0 and seconds < budget:
            return seconds
        break
    return None


def rate_against_ordtest(scratch):
    case = os.path.join(scratch, "million.txt")
    with open(case, "wb") as out:
        subprocess.run([os.path.join(BENCH, "..", "ordtest-gen"), "--seed", "3", "--commands",
                        "1000000"], stdout=out, check=True)
    with open(case + ".ans", "wb") as out:
        subprocess.run([os.path.join(BENCH, "tree-record"), case], stdout=out, check=True)
    best = None
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([os.path.join(BENCH, "tree"), case], stdout=subprocess.DEVNULL, check=True)
        seconds = time.monotonic() - start
        best = seconds if best is None else min(best, seconds)
    # hunt replays the same case against the trusted server, in lockstep.
    hunt_best = None
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([os.path.join(BENCH, "tree-hunt"), "--trusted",
                        os.path.join(BENCH, "tree-serve"), "--keep",
                        os.path.join(scratch, "self"), case], stdout=subprocess.DEVNULL,
                       check=True)
        seconds = time.monotonic() - start
        hunt_best = seconds if hunt_best is None else min(hunt_best, seconds)
    # And on its own streams, for 5 s: what it covers in a hunt.
    got = subprocess.run([os.path.join(BENCH, "tree-hunt"), "--trusted",
                          os.path.join(BENCH, "tree-serve"), "--keep",
                          os.path.join(scratch, "self"), "--budget", "5"],
                         capture_output=True, text=True, check=True)
    streams_rate = int(re.search(r"\(([\d,]+) commands/s\)", got.stdout).group(1).replace(",", ""))
    return best, hunt_best, streams_rate


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budget", type=float, default=20, help="seconds for each fault")
    parser.add_argument("--no-loop", action="store_true", help="skip the stress loop")
    parser.add_argument("--only", help="these faults alone, comma-separated")
    parser.add_argument("--jobs", type=int, default=1, help="hunt's --jobs (its shrink's)")
    args = parser.parse_args()
    faults = args.only.split(",") if args.only else FAULTS
    build()
    ok = True
    with tempfile.TemporaryDirectory() as scratch:
        print(f"{'fault':<16} {'find s':>7} {'shrink s':>9} {'total s':>8} {'left':>5} "
              f"{'loop s':>8} {'faster':>7}")
        totals, loops = [], []
        for fault in faults:
            got = hunt(fault, args.budget, scratch, args.jobs)
            loop = None if args.no_loop else stress_loop(fault, args.budget, scratch)
            total = got["total"] if got else args.budget
            loop_seconds = loop if loop is not None else args.budget
            totals.append(total)
            loops.append(loop_seconds)
            # A hang is found and shrunk within 5 s (its candidates end at a
            # quick limit); the rest within 15 s.
            if (got is None or total > GOALS.get(fault, 15) or
                    got["find"] > FIND_GOALS.get(fault, got["find"]) or
                    got["left"] > MOST_LEFT.get(fault, got["left"])):
                ok = False
            loop_text = "-" if args.no_loop else (f"{loop:.2f}" if loop else f">{args.budget:g}")
            faster = "-" if args.no_loop else f"{loop_seconds / total:.0f}x"
            if got:
                print(f"{fault:<16} {got['find']:>7.2f} {got['shrink']:>9.2f} {total:>8.2f} "
                      f"{got['left']:>5} {loop_text:>8} {faster:>7}")
            else:
                print(f"{fault:<16} {'not found':>27} {'':>5} {loop_text:>8} {faster:>7}")
        median = statistics.median(totals)
        print(f"median hunt: {median:.2f} s (goal <= 2 s), slowest {max(totals):.2f} s "
              f"(goals: {GOALS}, else 15 s; found within {FIND_GOALS}; the wrap left "
              f"<= 70,000 commands)")
        if not args.no_loop:
            ratio = statistics.median(loops) / median
            print(f"median stress loop: {statistics.median(loops):.2f} s; "
                  f"hunt {ratio:.0f}x faster (goal >= 20x)")
            ok = ok and ratio >= 20
        ok = ok and median <= 2
        ordtest_seconds, hunt_seconds, streams_rate = rate_against_ordtest(scratch)
        ratio = ordtest_seconds / hunt_seconds
        print(f"tree against itself, a generated case of a million commands: its ordtest "
              f"{ordtest_seconds:.2f} s, hunt in lockstep {hunt_seconds:.2f} s: {ratio:.2f}x "
              f"ordtest's speed (goal >= 0.5x); on its own streams hunt compares "
              f"{streams_rate:,} commands/s")
        ok = ok and ratio >= 0.5
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
