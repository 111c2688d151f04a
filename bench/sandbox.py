#!/usr/bin/env python3
"""What the component server's sandbox costs.

Start: ordtest-explain on examples/orders.txt with --sandbox and with
--no-sandbox, alternating, the real time of each run (goal: at most 30 ms
more a run, medians) and its CPU time, the tool's and everything it
started (goal: at most 5 ms more). A long run: a generated case of a million commands,
the tool's and the server's CPU time together (as the tool's own process
and its children count it), for the shipped component and for the multimap
component of the bench (goal: at most 5% more CPU).
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench-sandbox")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORDTEST_BUILD_BENCH=ON", "-DORDTEST_BUILD_TESTS=OFF",
                    "-DORDTEST_INSTALL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "ordtest-explain", "ordtest-serve",
                    "ordtest-gen", "tree", "tree-serve", "tree-record", "tree-explain"],
                   check=True, stdout=subprocess.DEVNULL)


def run(args):
    """Real and CPU seconds (the children's) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode not in (0, 1):
        sys.exit(f"{' '.join(args)}: status {done.returncode}: {done.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    build()
    explain = os.path.join(BUILD, "ordtest-explain")
    example = os.path.join(ROOT, "examples", "orders.txt")
    sandboxed, plain = [], []
    for _ in range(options.starts):
        sandboxed.append(run([explain, "--sandbox", example]))
        plain.append(run([explain, "--no-sandbox", example]))
    met = True
    for what, index, goal in (("real time", 0, 30), ("CPU time", 1, 5)):
        with_sandbox = statistics.median(r[index] for r in sandboxed) * 1000
        without = statistics.median(r[index] for r in plain) * 1000
        more_ms = with_sandbox - without
        print(f"start (examples/orders.txt, {options.starts} runs each), {what}: sandboxed "
              f"{with_sandbox:.1f} ms, plain {without:.1f} ms: {more_ms:+.1f} ms a run "
              f"(goal <= +{goal})")
        met = met and more_ms <= goal
    with tempfile.TemporaryDirectory() as scratch:
        case = os.path.join(scratch, "big.txt")
        subprocess.run([os.path.join(BUILD, "ordtest-gen"), "--commands", "1000000", "--seed",
                        "7"], stdout=open(case, "w"), check=True)
        subprocess.run([os.path.join(BUILD, "bench", "tree-record"), "-o", case + ".ans", case],
                       check=True, stdout=subprocess.DEVNULL)
        for name, tool in (("shipped", explain),
                           ("multimap", os.path.join(BUILD, "bench", "tree-explain"))):
            cpu = {"--sandbox": [], "--no-sandbox": []}
            for _ in range(options.rounds):
                for mode in cpu:
                    cpu[mode].append(run([tool, mode, case])[1])
            ratio = statistics.median(cpu["--sandbox"]) / statistics.median(cpu["--no-sandbox"])
            print(f"1M commands, {name}: CPU sandboxed {statistics.median(cpu['--sandbox']):.3f} s, "
                  f"plain {statistics.median(cpu['--no-sandbox']):.3f} s: {ratio:.3f}x "
                  f"(goal <= 1.05x)")
            met = met and ratio <= 1.05
    print("goals met" if met else "goals NOT met")


if __name__ == "__main__":
    main()
