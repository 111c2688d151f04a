#!/usr/bin/env python3
"""Measures ordtest's overhead against an iostream baseline and `wc -l`.

Builds what it needs in Release under build/bench, generates a large test
case (deterministic from the seed), then runs ordtest, the baseline and
`wc -l` alternately for several rounds and prints medians, ratios, peak
resident memory, the peak memory on a case with one huge token and, where
valgrind is present, instructions per input byte.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
CASES = os.path.join(BUILD, "cases")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build():
    # The bench preset (CMakePresets.json) builds into BUILD.
    run(["cmake", "--preset", "bench"], cwd=ROOT, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "--preset", "bench"], cwd=ROOT, stdout=subprocess.DEVNULL)


def tool(name):
    return os.path.join(BUILD, "bench", name)


def generate(commands, seed, name, wide=True):
    """A case from ordtest-gen's default mix, with an answer file of random
    entries (mostly empty, one in ten with values) for the checker to read;
    with wide, operands over the whole 32-bit range (nothing for a real
    component to find), else gen's default case (a store that grows)."""
    path = os.path.join(CASES, name)
    if not (os.path.exists(path) and os.path.exists(path + ".ans")):
        os.makedirs(CASES, exist_ok=True)
        with open(path, "wb") as out:
            run([os.path.join(BUILD, "ordtest-gen")] + (["--wide"] if wide else []) +
                ["--commands", str(commands), "--seed", str(seed), "--answers", path + ".ans"],
                stdout=out)
    return path


def long_token(mib, path):
    """One token of mib MiB, then a check."""
    with open(path, "wb") as out:
        block = b"7" * (1 << 20)
        for _ in range(mib):
            out.write(block)
        out.write(b"\nCheckCorrectness 0 0\n")
    with open(path + ".ans", "wb") as ans:
        ans.write(b"> ;\n")


def crlf_copy(path):
    """The case and its answer file with "\r\n" line ends, beside them."""
    out = path + "-crlf"
    for src, dst in ((path, out), (path + ".ans", out + ".ans")):
        if not os.path.exists(dst):
            with open(src, "rb") as f, open(dst + ".tmp", "wb") as g:
                for line in f:
                    g.write(line.replace(b"\n", b"\r\n"))
            os.replace(dst + ".tmp", dst)
    return out


def measure(cmd, statuses=(0,)):
    """Returns (cpu_seconds, max_rss_kib) of cmd, run from the small parent."""
    out = subprocess.run([os.path.join(BUILD, "measure")] + cmd, check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr.split()
    user, system, rss, status = float(out[0]), float(out[1]), int(out[2]), int(out[3])
    if status not in statuses:
        sys.exit(f"{cmd} exited with {status}")
    return user + system, rss


def instructions(cmd):
    if shutil.which("valgrind") is None:
        return None
    err = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                         check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True).stderr
    return int(re.search(r"Collected : (\d+)", err).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commands", type=int, default=5_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--long-token-mib", type=int, default=256)
    args = parser.parse_args()

    build()
    case = generate(args.commands, args.seed, f"case-{args.commands}-{args.seed}")
    size = os.path.getsize(case) + os.path.getsize(case + ".ans")
    programs = {
        "ordtest": [os.path.join(BUILD, "ordtest"), case],
        "baseline": [tool("baseline"), case],
        # wc reads the same bytes: the test case and its answer file.
        "wc -l": ["wc", "-l", case, case + ".ans"],
        # ... and so does the floor: read() and a SIMD newline count.
        "floor": [tool("floor"), case, case + ".ans"],
        # The same case with "\r\n" line ends, as made on some systems.
        "ordtest crlf": [os.path.join(BUILD, "ordtest"), crlf_copy(case)],
    }
    for cmd in programs.values():  # warm the page cache
        measure(cmd)
    seconds = {name: [] for name in programs}
    rss = {name: 0 for name in programs}
    names = list(programs)
    for r in range(args.rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:  # alternate the order
            cpu, peak = measure(programs[name])
            seconds[name].append(cpu)
            rss[name] = max(rss[name], peak)
    median = {name: statistics.median(values) for name, values in seconds.items()}

    print(f"input: {args.commands} commands, {size / 1e6:.1f} MB (test case + answer file), "
          f"{args.rounds} rounds, medians")
    print(f"{'program':<12} {'CPU s':>8} {'MB/s':>8} {'peak RSS MiB':>13}")
    for name in programs:
        print(f"{name:<12} {median[name]:>8.3f} {size / 1e6 / median[name]:>8.0f} "
              f"{rss[name] / 1024:>13.1f}")
    print(f"baseline / ordtest CPU: {median['baseline'] / median['ordtest']:.1f}x (target >= 10)")
    print(f"ordtest / wc -l CPU:    {median['ordtest'] / median['wc -l']:.1f}x (target <= 4)")
    print(f"ordtest / floor CPU:    {median['ordtest'] / median['floor']:.1f}x (target <= 2; "
          f"the floor reads both files and counts their newlines)")
    print(f"ordtest peak RSS:       {rss['ordtest'] / 1024:.1f} MiB (target <= 8)")
    print(f"ordtest, CRLF / LF:     {median['ordtest crlf'] / median['ordtest']:.2f}x "
          f"(the file {os.path.getsize(crlf_copy(case)) / os.path.getsize(case):.2f}x the bytes)")

    # ordtest's necessary parts timed apart (bench/parts.cpp): reading the
    # case with no calls, and the calls alone on commands read beforehand.
    parts = {"reading": [], "calls": []}
    for _ in range(args.rounds):
        out = subprocess.run([tool("parts"), case], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            name, value = line.split()
            parts[name].append(float(value))
    reading, calls = statistics.median(parts["reading"]), statistics.median(parts["calls"])
    print(f"ordtest's parts:        reading the case {reading:.3f} s ({reading / median['ordtest']:.2f}x "
          f"ordtest), the calls alone {calls:.3f} s ({calls / median['floor']:.1f}x the floor)")

    # The other programs on the same case: ordtest-explain reports every
    # failing check (1 exits 1: checks fail against the shipped component),
    # ordtest-profile times every call. Their CPU time is the tool's and its
    # component server's together.
    others = {
        "ordtest-explain": ([os.path.join(BUILD, "ordtest-explain"), case], (1,)),
        "ordtest-profile": ([os.path.join(BUILD, "ordtest-profile"), case], (0,)),
        "ordtest-record": ([os.path.join(BUILD, "ordtest-record"), case], (0,)),
    }
    other_seconds = {name: [] for name in others}
    for r in range(args.rounds):
        for name, (cmd, statuses) in others.items():
            other_seconds[name].append(measure(cmd, statuses)[0])
            other_seconds.setdefault("ordtest again", []).append(measure(programs["ordtest"])[0])
    again = statistics.median(other_seconds.pop("ordtest again"))
    for name, values in other_seconds.items():
        cpu = statistics.median(values)
        print(f"{name:<16} {cpu:>8.3f} s CPU, {cpu / again:.2f}x ordtest ({again:.3f} s)"
              + (f", {(cpu - again) / args.commands * 1e9:.1f} ns more per command (target <= +60)"
                 if name == "ordtest-profile" else
                 " (target <= 2.5x)" if name == "ordtest-record" else " (target <= 2x)"))

    # A multimap component on gen's default case, with the answers it gives
    # (recorded by its own -record), as a user runs a correct component: the
    # component's own work is most of the run, the tool's share is the rest.
    tree_case = generate(args.commands // 5, args.seed, f"default-{args.commands // 5}-{args.seed}",
                         wide=False)
    with open(tree_case + ".ans", "wb") as answers:
        run([tool("tree-record"), tree_case], stdout=answers)
    tree_runs = {"tree": [], "tree-explain": []}
    for r in range(args.rounds):
        tree_runs["tree"].append(measure([tool("tree"), tree_case])[0])
        tree_runs["tree-explain"].append(measure([tool("tree-explain"), tree_case])[0])
    tree_cpu = {name: statistics.median(values) for name, values in tree_runs.items()}
    print(f"multimap: tree-explain {tree_cpu['tree-explain']:.3f} s CPU, "
          f"{tree_cpu['tree-explain'] / tree_cpu['tree']:.2f}x its ordtest ({tree_cpu['tree']:.3f} s, "
          f"{args.commands // 5} commands of gen's default case) (target <= 1.2x)")

    long_case = os.path.join(CASES, f"long-token-{args.long_token_mib}")
    if not os.path.exists(long_case):
        long_token(args.long_token_mib, long_case)
    _, long_rss = measure([os.path.join(BUILD, "ordtest"), long_case])
    print(f"ordtest peak RSS, one {args.long_token_mib} MiB token: {long_rss / 1024:.1f} MiB "
          "(target <= 8)")

    small = generate(300_000, args.seed, f"case-300000-{args.seed}")
    small_size = os.path.getsize(small) + os.path.getsize(small + ".ans")
    ordtest_ir = instructions([os.path.join(BUILD, "ordtest"), small])
    if ordtest_ir is None:
        print("valgrind not found: no instruction counts")
        return
    baseline_ir = instructions([tool("baseline"), small])
    print(f"instructions per input byte ({small_size / 1e6:.1f} MB case, callgrind): "
          f"ordtest {ordtest_ir / small_size:.2f} (target <= 7), "
          f"baseline {baseline_ir / small_size:.2f}")


if __name__ == "__main__":
    main()
