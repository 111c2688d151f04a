#!/usr/bin/env python3
"""A component server in Python, for the ordtest tools (see ordtest-serve(1)).

It holds a model of an order book, the same as the C++ model of the test
suite (tests/components/model): orders are (date, id) pairs in the order
they were added. AddOrder date id adds one; DeleteOrders from to removes every
order whose date lies in [from, to]; SearchByDate returns the ids of the
orders whose dates lie in [from, to] in the order they were added, and
SearchByDateOrdering the same ids ordered by date, then id.
Run a tool against it with --server:

    ordtest-explain --server examples/model_server.py case.txt

It speaks the pipes only: requests on descriptor 3, replies on descriptor 4,
every integer a 32-bit little-endian word.
"""
import os
import struct

ADD, DELETE, SEARCH, SEARCH_ORDERING = 1, 2, 3, 4
START, FINISH, SYNC, BYE = 16, 17, 18, 19


def tag(text):
    return struct.unpack("<I", text.encode())[0]


HELLO, CONSTRUCTED, RESULT, SYNCED, DESTROYED = (tag(t) for t in ("HELO", "CTED", "RSLT", "SYNC", "DTED"))


class Orders:
    def __init__(self):
        self.orders = []  # (date, id), in the order they were added

    def add(self, date, order_id):
        self.orders.append((date, order_id))

    def delete(self, low, high):
        self.orders = [o for o in self.orders if not low <= o[0] <= high]

    def search(self, low, high):
        return [order_id for date, order_id in self.orders if low <= date <= high]

    def search_ordering(self, low, high):
        return [order_id for _, order_id in sorted(o for o in self.orders if low <= o[0] <= high)]


def main():
    requests = os.fdopen(3, "rb", buffering=1 << 16)
    replies = os.fdopen(4, "wb", buffering=1 << 16)
    name = b"examples/model_server.py"
    replies.write(struct.pack("<IIII", HELLO, 1, 0, len(name)) + name)
    replies.flush()
    orders = None
    sequence = 0
    while True:
        request = requests.read(12)
        if len(request) < 12:
            break
        op, first, second = struct.unpack("<III", request)
        if op == START:
            orders, sequence = Orders(), 0
            replies.write(struct.pack("<I", CONSTRUCTED))
            replies.flush()
        elif op in (ADD, DELETE, SEARCH, SEARCH_ORDERING):
            sequence += 1
            if op == ADD:
                orders.add(first, second)
            elif op == DELETE:
                orders.delete(first, second)
            else:
                found = orders.search(first, second) if op == SEARCH else \
                    orders.search_ordering(first, second)
                replies.write(struct.pack(f"<III{len(found)}I", RESULT, sequence & 0xFFFFFFFF,
                                          len(found), *found))
        elif op == SYNC:
            replies.write(struct.pack("<III", SYNCED, sequence & 0xFFFFFFFF, sequence >> 32))
            replies.flush()
        elif op == FINISH:
            orders = None
            replies.write(struct.pack("<I", DESTROYED))
            replies.flush()
        elif op == BYE:
            break
    replies.flush()


if __name__ == "__main__":
    main()
