"""scripts/run's state files, the card's and the SAM's, which the reader reads as it starts (and
writes the card's at each change): each one missing is copied from its example, whole or not at
all (into a scratch file beside it, then renamed), so that a start ended while it copies (a full
disk, kill -9) leaves no half-copied file behind, and the scratch file a copy killed half-way left
is removed by the next start (see scratch.py); each one there is looked at, and one that is empty
or not JSON ends the start naming it and what to do, before anything is started.

    python3 state.py RUN_FOLDER EXAMPLE_FOLDER NAME=EXAMPLE...

It ignores SIGINT, SIGTERM and SIGHUP, so that no scratch file is left (scripts/run's own handling
of them ends the start once it has ended).
"""

import json
import os
import signal
import sys

import scratch
from output import fail

# Larger than any state file the examples make; a larger one is the reader's to judge.
MAX_LOOKED_AT = 64 * 1024 * 1024


def why_unreadable(path):
    """Why the reader could not start on the state file, or None when it looks like one."""
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_LOOKED_AT + 1)
    except OSError as error:
        return f"it cannot be read: {error.strerror}"
    if len(data) > MAX_LOOKED_AT:
        return None
    if not data.strip():
        return "it is empty"
    try:
        state = json.loads(data)
    except ValueError as error:
        where = f" at line {error.lineno}, column {error.colno}" if hasattr(error, "lineno") else ""
        return f"it is not JSON{where}"
    return None if isinstance(state, dict) else "it is not a JSON object"


def copy(run, example, path):
    """`example` copied to `path`, whole or not at all."""
    with open(example, "rb") as file:
        data = file.read()
    descriptor, written = scratch.made(run, os.path.dirname(path), os.path.basename(path))
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(written, path)
    except BaseException:
        os.unlink(written)
        raise
    finally:
        scratch.done(run)


def main():
    run, examples, *files = sys.argv[1:]
    for file in files:
        name, _, example_name = file.partition("=")
        path, example = os.path.join(run, name), os.path.join(examples, example_name)
        fresh = f"delete it for a fresh copy of {example}"
        if os.path.lexists(path):
            why = why_unreadable(path)
            if why:
                fail(f"run: {path} is not a state file the reader reads ({why}): mend it, or {fresh}"
                     " (what was written to it is then lost)")
            continue
        try:
            copy(run, example, path)
        except OSError as error:
            fail(f"run: cannot copy {example} to {path}: {error.strerror}")


for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, signal.SIG_IGN)
main()
