#!/usr/bin/env python3
"""index.html in a real browser: headless Chromium loads the page that
ordtest-grade writes, from the file system with the network off, and the
test reads the DOM it rendered (each submission's cell of each case, the
order after a sort) and checks that a screenshot of it is not blank.

    page_test.py ORDTEST_GRADE WORK_FOLDER

Exits 77 (skipped, with the reason) where no browser is installed.
"""
import html.parser
import os
import shutil
import struct
import subprocess
import sys
import zlib

# The class's records, as a shard's output folder holds them: submission,
# case, visibility, verdict, checks, passed, CPU seconds, peak KiB, detail.
RECORDS = [
    ("alice", "a.txt", "visible", "AC", 4, 4, 0.01, 3000, ""),
    ("alice", "b.txt", "hidden", "AC", 9, 9, 0.02, 3000, ""),
    ("bob", "a.txt", "visible", "WA", 4, 3, 0.01, 3000, "check 2 (line 12): <b>expected</b> [1], found []"),
    ("bob", "b.txt", "hidden", "TLE", 0, 0, 1.0, 3000, "timeout, 1 s of CPU time used"),
    ("carol", "a.txt", "visible", "AC", 4, 4, 0.5, 3000, ""),
    ("carol", "b.txt", "hidden", "RE", 0, 0, 0.1, 3000, "SIGSEGV (invalid memory access)"),
    ("dave", "a.txt", "visible", "CE", 0, 0, 0, 0, "it does not compile: OrderMGMT.cpp:3:1: error: x"),
    ("dave", "b.txt", "hidden", "CE", 0, 0, 0, 0, "it does not compile: OrderMGMT.cpp:3:1: error: x"),
]


class Cells(html.parser.HTMLParser):
    """The rows of the table's body: each row's name and its cells."""

    def __init__(self):
        super().__init__()
        self.in_rows = False
        self.rows = []  # (name, {case: verdict})

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tbody" and attrs.get("id") == "rows":
            self.in_rows = True
        elif self.in_rows and tag == "tr":
            self.rows.append((attrs.get("data-name"), {}))
        elif self.in_rows and tag == "td" and "data-case" in attrs:
            verdict = (attrs.get("class") or "").split()[-1]
            self.rows[-1][1][attrs["data-case"]] = verdict

    def handle_endtag(self, tag):
        if tag == "tbody":
            self.in_rows = False


def browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def offline(command):
    """The command without a network: in namespaces of its own."""
    if shutil.which("unshare") and subprocess.run(
            ["unshare", "--user", "--map-root-user", "--net", "true"],
            capture_output=True).returncode == 0:
        return ["unshare", "--user", "--map-root-user", "--net"] + command
    return command + ["--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND"]


def render(chromium, url, *flags):
    command = offline([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                       "--disable-dev-shm-usage", "--no-first-run", *flags, url])
    return subprocess.run(command, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, HOME=os.environ.get("TMPDIR", "/tmp")))


def pixels_vary(png):
    """Whether a PNG holds more than one colour (its scanlines decoded but
    not unfiltered: a blank page is one byte value and filter bytes)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, data = 8, b""
    width = height = 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            data += body
        at += 12 + length
    raw = zlib.decompress(data)
    return width > 0 and height > 0 and len(set(raw)) > 16


def main():
    grade, work = sys.argv[1], sys.argv[2]
    chromium = browser()
    if not chromium:
        print("skipped: no browser (Debian's chromium package) is installed")
        return 77
    shard = os.path.join(work, "shard")
    out = os.path.join(work, "out")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(shard)
    with open(os.path.join(shard, "pairs.tsv"), "w") as f:
        for r in RECORDS:
            f.write("\t".join(str(v) for v in r) + "\n")
    subprocess.run([grade, "merge", out, shard], check=True, capture_output=True)
    page = "file://" + os.path.abspath(os.path.join(out, "index.html"))

    failures = []
    for sort, first in (("", "alice"), ("#sort=score", "alice"), ("#sort=time", "dave"),
                        ("#sort=name", "alice")):
        run = render(chromium, page + sort, "--dump-dom")
        cells = Cells()
        cells.feed(run.stdout)
        names = [name for name, _ in cells.rows]
        if sorted(names) != ["alice", "bob", "carol", "dave"]:
            failures.append(f"{sort or 'unsorted'}: rows {names}")
            continue
        if names[0] != first:
            failures.append(f"{sort or 'unsorted'}: first row {names[0]}, not {first}")
        if sort == "#sort=score" and names[-1] != "dave":
            failures.append(f"by score: last row {names[-1]}, not dave")
        if sort and f'data-sorted="{sort[6:]}"' not in run.stdout:
            failures.append(f"{sort}: the page does not say it is sorted")
        for r in RECORDS:
            got = dict(cells.rows)[r[0]].get(r[1])
            if got != r[3]:
                failures.append(f"{sort or 'unsorted'}: {r[0]} on {r[1]} shows {got}, not {r[3]}")
    if "<b>expected</b>" in open(os.path.join(out, "index.html")).read():
        failures.append("a detail's markup is markup in the page")

    shot = os.path.join(work, "index.png")
    render(chromium, page, f"--screenshot={shot}", "--window-size=1200,900")
    if not os.path.exists(shot):
        failures.append("no screenshot was taken")
    elif not pixels_vary(open(shot, "rb").read()):
        failures.append(f"the screenshot {shot} is blank")
    else:
        print(f"screenshot: {shot}")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
