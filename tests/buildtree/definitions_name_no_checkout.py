#!/usr/bin/env python3
"""Fails when a compile definition in compile_commands.json names one of the given folders.

Usage: definitions_name_no_checkout.py COMPILE_COMMANDS FOLDER...
A definition holding the checkout's path makes every object that sees it differ between two
checkouts, so the compiler cache serves a second clone none of them.
"""
import json
import shlex
import sys


def definitions(entry):
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    taken = iter(words)
    for word in taken:
        if word == "-D":
            yield next(taken, "")
        elif word.startswith("-D"):
            yield word[2:]


def main():
    commands_file, folders = sys.argv[1], sys.argv[2:]
    with open(commands_file, encoding="utf-8") as f:
        entries = json.load(f)
    found = sorted({(d, e["file"]) for e in entries for d in definitions(e) if any(p in d for p in folders)})
    for definition, file in found:
        print(f"{file}: -D{definition}")
    print(f"{len(entries)} compile commands, {len(found)} definitions naming the checkout")
    return 1 if found or not entries else 0


sys.exit(main())
