#!/usr/bin/env python3
"""Writes the seed corpus of the hostile_create fuzz target: per layout, a create on a new card;
one whose answer is lost at a change, then made again on the same reader; one over the card the
layout made with its record as data, unanswered, then refused by a status of the card's own;
one over the card the layout made with a field of its record changed, unanswered; one over
another layout's card answered with bytes no card sends; and one torn at a write. The
input format is described at the top of fuzz/hostile_create.cpp. Inputs the fuzzer found that
reach the settle's outcomes (the card read back made, its keys not whole, a value that differs)
are kept beside these as *-found-*.
    fuzz/seeds/hostile_create.py [corpus folder]"""
import pathlib
import sys

# The layouts in the target's order.
LAYOUTS = ["orvodesv1", "orvodesv2", "orvodesv3", "orvodesv4", "orvoabt", "pxw", "dunevades",
           "pinexdesv1", "tvlmv1", "veltro", "veltrofac"]

SILENCE, LOST_ANSWER, STATUS, REMOVAL, GONE_AFTER = 0, 1, 5, 6, 7
NEW, OWN, OTHER = 0, 1, 2
NO_DATA, RECORD, CHANGED = 0, 1, 3
ANOTHER = 8


def fault(kind, at, answer=b""):
    out = bytes([at, kind])
    if kind == STATUS:
        out += bytes([len(answer)]) + answer
    return out


def create(data=NO_DATA, faults=(), torn=0, another=False, pre_perso=False, field=0, amount=1):
    how = (1 if pre_perso else 0) | data << 1 | (ANOTHER if another else 0)
    changed = bytes([field & 0xFF, field >> 8, amount]) if data == CHANGED else b""
    return bytes([how]) + changed + bytes([len(faults)]) + b"".join(faults) + bytes([torn])


def seed(layout, start, *creates, other=0):
    out = bytes([layout, start]) + (bytes([other]) if start == OTHER else b"")
    return out + b"".join(creates)


def seeds():
    for index, name in enumerate(LAYOUTS):
        yield f"{name}-new", seed(index, NEW, create())
        yield f"{name}-answer-lost-then-again", seed(
            index, NEW, create(faults=[fault(LOST_ANSWER, 14 + index)], another=True), create())
        yield f"{name}-own-card-unanswered-then-refused", seed(
            index, OWN, create(RECORD, [fault(SILENCE, 9 + 2 * index)], another=True),
            create(faults=[fault(STATUS, 6, b"\x9d")]))
        yield f"{name}-own-card-changed-field-unanswered", seed(
            index, OWN, create(CHANGED, [fault(SILENCE, 7 + index)], field=index, amount=3))
        yield f"{name}-other-card-any-answer", seed(
            index, OTHER, create(faults=[fault(STATUS, 20, b"\x00\xaf\x01"), fault(GONE_AFTER, 40)]),
            other=index)
        yield f"{name}-torn", seed(index, NEW, create(torn=3 + index % 5))


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                          pathlib.Path(__file__).resolve().parent.parent / "corpus" / "hostile_create")
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
