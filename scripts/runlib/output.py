"""What scripts/run's Python programs write, to the terminal or to the run through a pipe: each
write whole, unbuffered. A terminal gone (closed, hung up) or a reader gone (the run that reads a
step's output killed) takes nothing and ends nothing: no program of the run fails, or prints a
traceback, for having nobody left to tell.
"""

import os
import sys


def write(descriptor, data):
    if isinstance(data, str):
        data = data.encode()
    try:
        while data:
            data = data[os.write(descriptor, data):]
    except OSError:
        pass


def say(text):
    """A line on standard output."""
    write(1, text + "\n")


def tell(text):
    """A line on standard error."""
    write(2, text + "\n")


def fail(message):
    """Ends the program with 1, saying why."""
    tell(message)
    sys.exit(1)
