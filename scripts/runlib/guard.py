"""What ends the programs of a scripts/run once the run is gone, however it ended (kill -9
included). The run starts the guard before anything else, with a pipe on its standard input
whose writing end only the run holds, and each child of the run from its fork until its program
runs: each child writes its pid and its program's name there in that moment, so no program runs
unknown to the guard.
The pipe's end (every writing end closed) is the run's end. A run that stopped what it started
leaves nothing; what a run killed outright left, the guard stops in the order a stop does (the
last started first), each with SIGTERM and, when it has not ended STOP_LIMIT seconds later,
SIGKILL: the reader saves its card at each change, so nothing the card answered is lost.

    python3 guard.py < PIPE

Started with the stop signals and SIGQUIT ignored (a stop, or a quit, is the run's), and holding
nothing of the run's but that pipe: not the run folder's holds, which end with the programs.
"""

import os
import select
import signal

from output import tell

STOP_LIMIT = 10


class Child:
    """A child of the run, by a descriptor of its process (its pid can be taken by another once
    it has ended), with the name of its program."""

    def __init__(self, pid, name):
        self.pid, self.name = pid, name
        try:
            self.process = os.pidfd_open(pid)
        except OSError:
            self.process = None  # ended, and the run took its status

    def ended(self, seconds=0):
        """Whether it has ended, waiting up to `seconds` for it."""
        if self.process is None:
            return True
        if select.select([self.process], [], [], seconds)[0]:
            os.close(self.process)
            self.process = None
        return self.process is None

    def signal(self, number):
        try:
            signal.pidfd_send_signal(self.process, number)
        except OSError:
            pass


def children():
    """The run's children, as they tell the guard, until the run is gone: those not ended yet."""
    known, pending = [], b""
    while True:
        data = os.read(0, 4096)
        if not data:
            return [child for child in known if not child.ended()]
        pending += data
        *lines, pending = pending.split(b"\n")
        # Only those still running are kept: a run that lives long starts a status request at a
        # time many times. Each line: the pid, then the name.
        known = [child for child in known if not child.ended()]
        for line in lines:
            pid, _, name = line.partition(b" ")
            if pid.isdigit():
                known.append(Child(int(pid), os.fsdecode(name)))


def stop(left):
    """Each of `left` in the order a stop takes them: the last started first."""
    tell("run: the run ended without stopping what it started; stopping " +
         ", ".join(child.name for child in reversed(left)))
    for child in reversed(left):
        child.signal(signal.SIGTERM)
        if child.ended(STOP_LIMIT):
            continue
        tell(f"run: {child.name} has not ended {STOP_LIMIT} seconds after its stop; killing it")
        child.signal(signal.SIGKILL)
        child.ended(STOP_LIMIT)


left = children()
if left:
    stop(left)
