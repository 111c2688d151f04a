#!/usr/bin/env python3
"""Runs ordtest-explain --json --all on a test case and parses every line."""
import json
import subprocess
import sys

explain, case = sys.argv[1], sys.argv[2]
run = subprocess.run([explain, "--json", "--all", case], capture_output=True, text=True)
lines = run.stdout.splitlines()
objects = [json.loads(line) for line in lines]
checks, summary = objects[:-1], objects[-1]
assert summary["summary"] is True, summary
assert summary["checks"] == len(checks), (summary, len(checks))
assert summary["failed"] == sum(not c["passed"] for c in checks), summary
assert summary["passed"] + summary["failed"] == summary["checks"], summary
assert run.returncode == (1 if summary["failed"] else 0), run.returncode
for c in checks:
    assert {"check", "line", "passed", "search", "entry", "expected_count",
            "found_count"} <= c.keys(), c
print(f"{len(lines)} JSON lines read back")
