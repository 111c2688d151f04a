#!/usr/bin/env python3
"""Parses every line that the programs print with --json, in the cases that
matter: checks and summary, profile and summary, a usage error, a missing
file, and a component failure."""
import json
import os
import subprocess
import sys
import tempfile

explain, profile, faulty_explain, case = sys.argv[1:5]


def objects(cmd, env=None, status=None):
    run = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if status is not None:
        assert run.returncode == status, (cmd, run.returncode, run.stdout)
    lines = run.stdout.splitlines()
    assert lines, cmd
    return [json.loads(line) for line in lines], run.returncode


found, status = objects([explain, "--json", "--all", case])
checks, summary = found[:-1], found[-1]
assert summary["summary"] is True, summary
assert summary["checks"] == len(checks), (summary, len(checks))
assert summary["failed"] == sum(not c["passed"] for c in checks), summary
assert summary["passed"] + summary["failed"] == summary["checks"], summary
assert isinstance(summary["peak_rss_kib"], int) and summary["peak_rss_kib"] > 0, summary
assert status == (1 if summary["failed"] else 0), status
for c in checks:
    assert {"check", "line", "passed", "search", "entry", "expected_count",
            "found_count"} <= c.keys(), c
    if not c["passed"]:
        assert {"position", "excerpt_from", "expected", "found", "same_values"} <= c.keys(), c
        assert isinstance(c["expected"], list) and isinstance(c["found"], list), c

found, status = objects([profile, "--json", case], status=0)
keywords, summary = found[:-1], found[-1]
for k in keywords:
    assert {"keyword", "calls", "total_seconds", "mean_seconds", "p50_seconds", "p99_seconds",
            "max_seconds", "max_line", "by_tenth"} <= k.keys(), k
    assert len(k["by_tenth"]) == 10, k
assert summary["summary"] is True and "correctness" in summary, summary

for cmd in ([explain, "--json", "--bogus", case], [explain, "--json", case + ".none"],
            [profile, "--json", "--top", "x", case]):
    found, status = objects(cmd, status=2)
    assert len(found) == 1 and "error" in found[0] and "kind" in found[0], found

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "t")
    with open(path, "w") as f:
        f.write("SearchByDate 1 2\nCheckCorrectness 0 0\nAddOrder 3 4\n")
    with open(path + ".ans", "w") as f:
        f.write("> 9 \"\\ ;\n")
    env = dict(os.environ, ORDTEST_TEST_FAULT="std@addOrder#1")
    found, status = objects([faulty_explain, "--env", "ORDTEST_TEST_FAULT", "--json", path], env=env, status=3)
    assert found[0]["check"] == 1 and found[-1]["failure"] == "exception", found
print("every JSON line parsed")
