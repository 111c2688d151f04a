#!/usr/bin/env python3
"""Times ordtest-grade on a class.

The class: one submission for each of the tree component's planted faults
(bench/components/tree, the fault's #define written atop its source, as a
student's file would hold it) and copies of the fault-free tree, 40 in all,
each a folder of OrderMGMT.h and OrderMGMT.cpp; 20 cases of 100,000
commands (ordtest-gen's default mix, seeds 1 to 20), their answers from the
fault-free tree's -record, half of them visible. It prints:

- the whole grading's real time, with --scale, at --jobs 1 and at --jobs
  with every core, and the speed-up beside the cores (goal: at least 0.75
  times the cores);
- the compile of one submission: the real time of grading a class of one
  submission on a case of one command (goal: at most 3 s);
- the time per case beside -explain: grading the fault-free tree alone on
  the 20 cases at --jobs 1, less the same on the first case alone, per
  case, against tree-explain --sandbox on each (goal: at most 1.1 times).

    bench/grade.py [--submissions N] [--cases N] [--commands N] [--no-scale]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench-grade")
BENCH = os.path.join(BUILD, "bench")
WORK = os.path.join(BUILD, "class")
FAULTS = ["REVERSED_DELETE", "TOP_DATE", "READDED", "STALE_SEARCH", "COMPACTION", "SAME_IDS",
          "CROWDED_DATE", "KEEPS_LAST_DATE", "SIGNED_IDS", "REFILL_CRASH", "SPIN_ONE_DATE",
          "DELETE_RUN", "MANY_DATES", "RESIZE", "WRAP_COUNT"]


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORDTEST_BUILD_BENCH=ON", "-DORDTEST_BUILD_TESTS=OFF",
                    "-DORDTEST_INSTALL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "ordtest-grade", "ordtest-gen",
                    "ordtest-scale", "ordtest-hunt", "tree-record", "tree-explain"], check=True,
                   stdout=subprocess.DEVNULL)


def program(name):
    for folder in (BUILD, BENCH):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    sys.exit(f"no {name} in {BUILD}")


def write_class(submissions, cases, commands):
    shutil.rmtree(WORK, ignore_errors=True)
    tree = os.path.join(ROOT, "bench", "components", "tree")
    source = open(os.path.join(tree, "OrderMGMT.cpp")).read()
    header = open(os.path.join(tree, "OrderMGMT.h")).read()
    for i in range(submissions):
        fault = FAULTS[i] if i < len(FAULTS) and i < submissions // 2 else None
        folder = os.path.join(WORK, "submissions", f"s{i:02d}-{(fault or 'correct').lower()}")
        os.makedirs(folder)
        with open(os.path.join(folder, "OrderMGMT.h"), "w") as f:
            f.write(header)
        with open(os.path.join(folder, "OrderMGMT.cpp"), "w") as f:
            f.write((f"#define TREE_FAULT_{fault}\n" if fault else f"// copy {i}\n") + source)
    correct = os.path.join(WORK, "one", "correct")
    os.makedirs(correct)
    shutil.copy(os.path.join(tree, "OrderMGMT.h"), correct)
    shutil.copy(os.path.join(tree, "OrderMGMT.cpp"), correct)
    paths = []
    for c in range(cases):
        folder = os.path.join(WORK, "cases", "visible" if c % 2 == 0 else "hidden")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"case{c:02d}.txt")
        with open(path, "w") as out:
            subprocess.run([program("ordtest-gen"), "--commands", str(commands), "--seed",
                            str(c + 1)], check=True, stdout=out)
        with open(path + ".ans", "w") as out:
            subprocess.run([program("tree-record"), path], check=True, stdout=out)
        paths.append(path)
    tiny = os.path.join(WORK, "tiny")
    os.makedirs(tiny)
    with open(os.path.join(tiny, "tiny.txt"), "w") as f:
        f.write("SearchByDate 1 2\nCheckCorrectness 0 0\n")
    with open(os.path.join(tiny, "tiny.txt.ans"), "w") as f:
        f.write("> ;\n")
    return paths


def grade(submissions, cases, out, *more):
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    subprocess.run([program("ordtest-grade"), submissions, cases, "--out", out, *more],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--submissions", type=int, default=40)
    parser.add_argument("--cases", type=int, default=20)
    parser.add_argument("--commands", type=int, default=100000)
    parser.add_argument("--no-scale", action="store_true")
    args = parser.parse_args()
    build()
    cases = write_class(args.submissions, args.cases, args.commands)
    cores = os.cpu_count() or 1
    scale = [] if args.no_scale else ["--scale", "--trusted", os.path.join(WORK, "one", "correct")]
    subs = os.path.join(WORK, "submissions")
    every = os.path.join(WORK, "cases")
    one_job = grade(subs, every, os.path.join(WORK, "out-1"), "--jobs", "1", *scale)
    all_jobs = grade(subs, every, os.path.join(WORK, "out-n"), "--jobs", str(cores), *scale)
    speedup = one_job / all_jobs
    print(f"class: {args.submissions} submissions x {args.cases} cases of {args.commands:,} "
          f"commands{'' if args.no_scale else ', --scale'}")
    print(f"grading, --jobs 1: {one_job:.1f} s; --jobs {cores}: {all_jobs:.1f} s; "
          f"{speedup:.2f}x faster, {speedup / cores:.2f} of the {cores} cores "
          f"(goal >= 0.75): {'met' if speedup >= 0.75 * cores else 'NOT met'}")

    one = os.path.join(WORK, "one")
    compiles = [grade(one, os.path.join(WORK, "tiny"), os.path.join(WORK, "out-tiny"), "--jobs", "1")
                for _ in range(3)]
    compile_s = statistics.median(compiles)
    print(f"compile of one submission (a class of one on a case of one command): {compile_s:.2f} s "
          f"(goal <= 3 s): {'met' if compile_s <= 3 else 'NOT met'}")

    # A class of one on every case, less the same on the first case alone:
    # the time of the other cases, each graded as it would be in a class.
    first = os.path.join(WORK, "first")
    os.makedirs(first, exist_ok=True)
    shutil.copy(cases[0], first)
    shutil.copy(cases[0] + ".ans", first)
    alone = statistics.median(grade(one, first, os.path.join(WORK, "out-first"), "--jobs", "1")
                              for _ in range(3))
    graded = statistics.median(grade(one, every, os.path.join(WORK, "out-one"), "--jobs", "1")
                               for _ in range(3))
    per_case = (graded - alone) / (len(cases) - 1)
    start = time.monotonic()
    for _ in range(3):
        for path in cases[1:]:
            subprocess.run([program("tree-explain"), "--sandbox", path], check=True,
                           stdout=subprocess.DEVNULL)
    explain = (time.monotonic() - start) / (3 * (len(cases) - 1))
    ratio = per_case / explain
    print(f"per case: ordtest-grade {per_case * 1000:.1f} ms, tree-explain {explain * 1000:.1f} ms: "
          f"{ratio:.2f}x (goal <= 1.1): {'met' if ratio <= 1.1 else 'NOT met'}")
    print(f"the page: {os.path.join(WORK, 'out-n', 'index.html')}")


if __name__ == "__main__":
    main()
