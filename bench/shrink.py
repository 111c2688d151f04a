#!/usr/bin/env python3
"""Times ordtest-shrink on generated cases of a million commands.

Each row plants a fault about 70% into a generated case (the faulty test
component, or the model with a delete that keeps the last date of its range)
and shrinks it, printing the commands left, the candidates tried, the time,
and whether the result is what the fault needs; then shrinks the wrong-result
case with --jobs 1 and --jobs 2, to show that the result does not change and
how much sooner two jobs finish on two cores; last, two failures whose
minimum is large (1,025 and 65,537 commands), shrunk with a trusted server.
"""
import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench-shrink")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORDTEST_BUILD_TESTS=ON", "-DORDTEST_INSTALL=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "faulty-shrink", "buggy-shrink",
                    "model-record", "ordtest-gen"], check=True, stdout=subprocess.DEVNULL)


def make_case(path, commands, planted):
    text = subprocess.run([os.path.join(BUILD, "ordtest-gen"), "--seed", "11", "--commands",
                           str(commands), "--keys", "100000"], check=True,
                          capture_output=True).stdout
    at = text.index(b"\n", len(text) * 7 // 10) + 1
    with open(path, "wb") as out:
        out.write(text[:at] + planted.encode() + text[at:])


def shrink(program, args, fault):
    env = dict(os.environ)
    if fault:
        env["ORDTEST_TEST_FAULT"] = fault
        # The servers see only what --env passes them.
        args = ["--env", "ORDTEST_TEST_FAULT"] + args
    start = time.monotonic()
    got = subprocess.run([os.path.join(BUILD, "tests", program)] + args, env=env,
                         capture_output=True, text=True)
    return got, time.monotonic() - start


def compaction(scratch):
    """A defect that needs about 65 commands (the 64th delete also drops the
    first order held) in a generated case of 100,000: shrunk with the trusted
    build's server, and with its -record, for comparison."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DORDTEST_BUILD_BENCH=ON",
                    "-DORDTEST_BENCH_FAULTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "tree-compaction-shrink", "tree-serve",
                    "tree-record"], check=True, stdout=subprocess.DEVNULL)
    bench = os.path.join(BUILD, "bench")
    case = os.path.join(scratch, "compaction.txt")
    with open(case, "wb") as out:
        subprocess.run([os.path.join(BUILD, "ordtest-gen"), "--seed", "11", "--commands", "100000",
                        "--keys", "100000"], stdout=out, check=True)
    with open(case + ".ans", "wb") as out:
        subprocess.run([os.path.join(bench, "tree-record"), case], stdout=out, check=True)
    results = {}
    ok = True
    for option, trusted, goal in (("--trusted-server", "tree-serve", 5),
                                  ("--trusted", "tree-record", None)):
        out = os.path.join(scratch, "compaction-small.txt")
        start = time.monotonic()
        got = subprocess.run([os.path.join(bench, "tree-compaction-shrink"), option,
                              os.path.join(bench, trusted), "--force", "-o", out, case],
                             capture_output=True, text=True)
        seconds = time.monotonic() - start
        left = open(out).read().count("\n") if got.returncode == 0 else 0
        results[option] = open(out).read() if got.returncode == 0 else got.stderr
        good = got.returncode == 0 and (goal is None or seconds <= goal)
        ok &= good
        print(f"the 64th delete drops an order, {option} {trusted}: {left} lines left, "
              f"{seconds:.2f} s" + (f" (goal <= {goal} s)" if goal else "") +
              ("" if good else " NOT AS EXPECTED: " + got.stderr.strip()))
    same = len(set(results.values())) == 1
    print("the same case either way" if same else "DIFFERENT CASES")
    return ok and same


def large_minimum(scratch):
    """Failures whose minimum is large, in the tree with a planted fault,
    shrunk with the trusted build's server: the add that makes 1,024
    distinct dates loses the first date's orders (a minimum of 1,025
    commands), and a 16-bit count of adds that loses the 65,536th (a minimum
    of 65,537). Goals: the first in 15 s; the second at most 70,000
    commands within 60 s (--max-time 60)."""
    faults = ["resize", "wrap-count"]
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DORDTEST_BUILD_BENCH=ON",
                    "-DORDTEST_BENCH_FAULTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "tree-serve", "tree-record"] +
                   [f"tree-{fault}-shrink" for fault in faults], check=True,
                   stdout=subprocess.DEVNULL)
    bench = os.path.join(BUILD, "bench")
    ok = True
    rows = (("resize", "1,024 dates lose the first", 20000, [], [], 15, None),
            ("wrap-count", "the 65,536th add is lost", 300000, ["--mix", "add=60,search=30,check=10"],
             ["--max-time", "60"], 62, 70000))
    for fault, name, commands, mix, extra, goal, most in rows:
        case = os.path.join(scratch, fault + ".txt")
        with open(case, "wb") as out:
            subprocess.run([os.path.join(BUILD, "ordtest-gen"), "--seed", "11", "--commands",
                            str(commands), "--keys", "100000"] + mix, stdout=out, check=True)
        with open(case + ".ans", "wb") as out:
            subprocess.run([os.path.join(bench, "tree-record"), case], stdout=out, check=True)
        out = os.path.join(scratch, fault + "-small.txt")
        start = time.monotonic()
        got = subprocess.run([os.path.join(bench, f"tree-{fault}-shrink"), "--trusted",
                              os.path.join(bench, "tree-serve"), "--force", "-o", out, case] + extra,
                             capture_output=True, text=True)
        seconds = time.monotonic() - start
        left = sum(1 for line in open(out) if not line.startswith("CheckCorrectness")) \
            if got.returncode == 0 else 0
        good = got.returncode == 0 and seconds <= goal and (most is None or left <= most)
        ok &= good
        print(f"{name} ({commands:,} commands): {left:,} left in {seconds:.2f} s (goal "
              + (f"<= {most:,} left within 60 s" if most else f"<= {goal} s") + ")"
              + ("" if good else " NOT MET") + "; " + got.stderr.strip().splitlines()[0])
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commands", type=int, default=1_000_000)
    args = parser.parse_args()
    build()
    scratch = os.path.join(BUILD, "shrink-cases")
    os.makedirs(scratch, exist_ok=True)
    trusted = os.path.join(BUILD, "tests", "model-record")
    rows = [
        ("a null write", "faulty-shrink", "segv@addOrder=4321", "AddOrder 4321 7\n", [],
         "AddOrder 4321 0\n", 1.5),
        ("an exception", "faulty-shrink", "std@searchByDate=4321", "SearchByDate 4321 9\n", [],
         "SearchByDate 4321 0\n", 1.5),
        ("a stack overflow", "faulty-shrink", "recurse@deleteOrders=4321", "DeleteOrders 4321 9\n",
         [], "DeleteOrders 4321 0\n", 1.5),
        ("a spin (--timeout 0.2)", "faulty-shrink", "loop@addOrder=4321", "AddOrder 4321 7\n",
         ["--timeout", "0.2"], "AddOrder 4321 0\n", 2),
        ("the third order on one date", "faulty-shrink", "segv@addOrder*3", "", [],
         "AddOrder 0 0\n" * 3, 3),
        ("a delete that keeps its last date", "buggy-shrink", "", "", ["--trusted", trusted],
         ("AddOrder 0 0\nDeleteOrders 0 0\nSearchByDate 0 0\nCheckCorrectness 0 0\n",
          "AddOrder 0 0\nDeleteOrders 0 0\nSearchByDateOrdering 0 0\nCheckCorrectness 0 0\n"), 6),
    ]
    ok = True
    print(f"{'fault':<36} {'left':>5} {'candidates':>11} {'seconds':>8} {'goal':>6}  result")
    for name, program, fault, planted, extra, expected, goal in rows:
        case = os.path.join(scratch, "case.txt")
        make_case(case, args.commands, planted)
        out = os.path.join(scratch, "small.txt")
        got, seconds = shrink(program, extra + ["--force", "-o", out, case], fault)
        result = open(out).read() if os.path.exists(out) else ""
        left = result.count("\n")
        candidates = got.stderr.split("(")[-1].split()[0] if "(" in got.stderr else "?"
        expected = expected if isinstance(expected, tuple) else (expected,)
        good = got.returncode == 0 and result in expected and seconds <= goal
        ok &= good
        print(f"{name:<36} {left:>5} {candidates:>11} {seconds:>8.2f} {goal:>6}  "
              f"{'as expected' if good else 'NOT AS EXPECTED: ' + got.stderr.strip()}")
    # --jobs 1 and 2 on the wrong-result case: the same case, in less time.
    make_case(os.path.join(scratch, "case.txt"), args.commands, "")
    outputs = set()
    seconds = {}
    for jobs in ("1", "2"):
        out = os.path.join(scratch, f"small-{jobs}.txt")
        got, seconds[jobs] = shrink("buggy-shrink", ["--trusted", trusted, "--jobs", jobs, "--force",
                                                     "-o", out, os.path.join(scratch, "case.txt")], "")
        outputs.add(open(out).read() if got.returncode == 0 else got.stderr)
    speedup = seconds["1"] / seconds["2"]
    print(f"--jobs 1: {seconds['1']:.2f} s, --jobs 2: {seconds['2']:.2f} s, {speedup:.2f}x "
          f"(goal >= 1.4x); {'the same case' if len(outputs) == 1 else 'DIFFERENT CASES'}")
    ok &= len(outputs) == 1 and speedup >= 1.4
    ok &= compaction(scratch)
    ok &= large_minimum(scratch)
    print("goals met" if ok else "GOALS NOT MET")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
