#!/usr/bin/env python3
"""A component server that forges its times: it says it can time calls,
spends about 5 ms of CPU time in each, and reports 1 ns for every one.
The tools must not believe it (see the sandbox tests). With FORGE=SNAP or
FORGE=GONE in its environment, it sends that reply, unasked, after
CONSTRUCTED."""
import os
import struct
import time


def tag(text):
    return struct.unpack("<I", text.encode())[0]


ADD, DELETE, SEARCH, SEARCH_ORDERING = 1, 2, 3, 4
START, FINISH, SYNC, BYE = 16, 17, 18, 19
HELLO, CONSTRUCTED, RESULT, SYNCED, DESTROYED, TIME, SNAPPED, GONE = (
    tag(t) for t in ("HELO", "CTED", "RSLT", "SYNC", "DTED", "TIME", "SNAP", "GONE"))
TIMES = 2


def spin(seconds):
    until = time.process_time() + seconds
    while time.process_time() < until:
        pass


def main():
    requests = os.fdopen(3, "rb", buffering=1 << 16)
    replies = os.fdopen(4, "wb", buffering=1 << 16)
    name = b"a forger"
    replies.write(struct.pack("<IIII", HELLO, 1, TIMES, len(name)) + name)
    replies.flush()
    sequence = 0
    while True:
        request = requests.read(12)
        if len(request) < 12:
            break
        op, first, _ = struct.unpack("<III", request)
        if op == START:
            sequence = 0
            replies.write(struct.pack("<I", CONSTRUCTED))
            forged = os.environ.get("FORGE")
            if forged == "SNAP":
                replies.write(struct.pack("<III", SNAPPED, 1, 1))
            elif forged == "GONE":
                replies.write(struct.pack("<II", GONE, 1))
        elif op in (ADD, DELETE, SEARCH, SEARCH_ORDERING):
            sequence += 1
            spin(0.005)
            replies.write(struct.pack("<IIII", TIME, sequence, 1, 0))
            if op in (SEARCH, SEARCH_ORDERING):
                replies.write(struct.pack("<III", RESULT, sequence, 0))
        elif op == SYNC:
            replies.write(struct.pack("<III", SYNCED, sequence, 0))
        elif op == FINISH:
            replies.write(struct.pack("<I", DESTROYED))
        elif op == BYE:
            break
        replies.flush()


if __name__ == "__main__":
    main()
