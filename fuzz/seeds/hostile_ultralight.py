#!/usr/bin/env python3
"""Writes the seed corpus of the hostile_ultralight fuzz target: per ticket layout, a ticket in
use read, changed in one field and written back; a create on the blank chip; a write torn at
the chip; a write whose answer is lost; and a session whose SAM answers are altered. The
input format is described at the top of fuzz/hostile_ultralight.cpp.
    fuzz/seeds/hostile_ultralight.py [corpus folder]"""
import pathlib
import sys

# The layouts in the target's order, and whether their chip is an EV1 (it has counters).
LAYOUTS = [("orvoluc", True), ("orvolucv2", True), ("irvaluc", True), ("zelluc", True),
           ("dunevaluc", False), ("dunevalucv2", False)]

SILENCE, LOST_ANSWER, TORN_WRITE = 0, 1, 7


def seed(layout, ev1, create=False, alter=False, edits=(), faults=(), field=0, amount=1, sam=b""):
    out = bytearray([layout, (1 if create else 0) | (2 if alter else 0), len(edits)])
    for page, data in edits:
        out += bytes([page, len(data)]) + data
    if ev1:
        out.append(0)  # the counters as issued
    out.append(len(faults))
    for kind, at in faults:
        out += bytes([kind, at, 0])
    out += bytes([field & 0xFF, field >> 8, amount]) + sam
    return bytes(out)


def seeds():
    for index, (name, ev1) in enumerate(LAYOUTS):
        yield f"{name}-in-use", seed(index, ev1, field=index)
        yield f"{name}-create", seed(index, ev1, create=True, amount=0)
        yield f"{name}-torn-write", seed(index, ev1, faults=[(TORN_WRITE, 1)], field=index + 1)
        yield f"{name}-lost-answer", seed(index, ev1, faults=[(LOST_ANSWER, 6), (SILENCE, 9)], field=2)
        # The second SAM answer has its third byte changed; a page of the ticket is overwritten.
        yield f"{name}-altered-sams", seed(index, ev1, alter=True, edits=[(6, b"\x5a\xa5\x00\xff")],
                                           field=3, sam=b"\x00\x04\x02\x99")


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                          pathlib.Path(__file__).resolve().parent.parent / "corpus" / "hostile_ultralight")
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
