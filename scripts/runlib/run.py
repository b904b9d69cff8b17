"""scripts/run from the moment Python runs it: the process that installs, holds the run folder
(hold.py), builds, writes the settings, starts the broker, the reader and the service, waits
until the service is ready and then until the run is stopped, and stops what it started.

    python3 run.py RUN_FOLDER MODE

It takes the stop signals (SIGINT, SIGTERM, SIGHUP) from its first instant: scripts/run starts
Python with them blocked, and they stay blocked for the run's whole life, so a stop waits until
the run looks for one, between two steps or while it waits. So no stop comes between the start of
a program and its pid being kept (each program started is stopped), none is taken by a step
(a step running meanwhile ends first, then the run ends), and none stops Python half-way (no
traceback, no file half-written). A stop ends the run with the status a stopped program gives:
130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP (1 when the reader could not write the card back).
A stop signal ignored as the run started stays ignored, for the run and what it starts.

A stop always ends: a program that has not ended STOP_LIMIT seconds after its stop is said and
killed, and so is what has not ended at a second stop (SIGINT or SIGTERM; a closing terminal
hangs up twice). The reader saves its card at each change, so no kill loses what the card
answered. What the run started ends when the run ends, however it ends: the guard (guard.py),
started first, stops it once the run is gone (killed outright), in the order a stop ends it.

The time limits of a start's waits count only the time the run ran: a start stopped meanwhile
(Ctrl-Z) was not waiting in vain.

What it starts gets the signals as a shell gives them: a step (install-deps, the build, a status
request) with the stop signals as the run was started with them; a program (the broker, the
reader, the service) with SIGINT and SIGQUIT ignored besides, as a shell's background job has them
(the run stops it itself, in its order); the settings' and state files' steps (conf.py, state.py)
with the stop signals ignored from their first instant, as nothing may end those half-way.
"""

import signal

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# First of all: blocked (scripts/run started Python with them blocked; this holds for any start),
# and SIGCHLD with them, so that the run waits for a stop and a program's end at once; and
# SIGCONT, which tells the waits that the run was stopped (Ctrl-Z) meanwhile.
signal.pthread_sigmask(signal.SIG_BLOCK, STOPS + (signal.SIGCHLD, signal.SIGCONT))
IGNORED_AT_START = {number for number in STOPS if signal.getsignal(number) is signal.SIG_IGN}

import os  # noqa: E402 (after the signals are taken)
import sys  # noqa: E402

from output import say, tell, write  # noqa: E402

ROOT = os.getcwd()
LIB = os.path.join(ROOT, "scripts", "runlib")

# What the run's Python programs (this one, hold.py, conf.py, state.py, scratch.py, guard.py)
# import beyond what a minimal Python holds (Debian's python3-minimal has no shutil, for one).
LIBRARY = ("errno", "fcntl", "grp", "hashlib", "json", "math", "pwd", "re", "secrets", "select", "shlex", "shutil",
           "socket", "stat", "struct", "subprocess", "time")


def install_then_start_again(missing):
    """On a minimal Python, scripts/install-deps installs the rest of it (with everything else
    the run needs), then the run starts again on the whole Python. With BUILD_DIR (nothing is
    installed), or once installed, the start ends saying what is missing."""
    module = getattr(missing, "name", None) or str(missing)
    installed = sys.argv[3:] == ["installed"]
    if os.environ.get("BUILD_DIR") or installed:
        tell("run: cannot start; missing:")
        tell(f"run:   Python's module {module} ({sys.executable} is a minimal Python; scripts/install-deps installs"
             " the rest of it)")
        sys.exit(1)
    tell(f"run: {sys.executable} is a minimal Python (it has no module {module}): scripts/install-deps installs the"
         " rest of it")
    install_deps = os.path.join(ROOT, "scripts", "install-deps")
    pid = os.fork()
    if pid == 0:
        try:
            for number in STOPS:
                signal.signal(number, signal.SIG_IGN if number in IGNORED_AT_START else signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, ())
            os.execv(install_deps, [install_deps])
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    taken = signal.sigtimedwait(STOPS, 0)
    if taken:
        sys.exit(128 + taken.si_signo)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(128 - code if code < 0 else code)
    # The signals stay blocked through the exec, and a stop taken meanwhile stays pending.
    os.execv(sys.executable, [sys.executable, sys.argv[0], *sys.argv[1:3], "installed"])


try:
    for name in LIBRARY:
        __import__(name)
except ImportError as missing:
    install_then_start_again(missing)

import re  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import hold  # noqa: E402

# Seconds a program has to end once stopped, before it is killed.
STOP_LIMIT = 10


class Stopped(Exception):
    """A stop signal came."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class Ended(Exception):
    """The run ends with `status`."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def stop_pending():
    """Raises Stopped when a stop signal came (taking it)."""
    taken = signal.sigtimedwait(STOPS, 0)
    if taken:
        raise Stopped(taken.si_signo)


def pause(seconds):
    """Waits `seconds`; a stop ends the wait at once (raising Stopped)."""
    taken = signal.sigtimedwait(STOPS, seconds)
    if taken:
        raise Stopped(taken.si_signo)


class Deadline:
    """A limit on a wait that counts only the time the run ran: a run stopped meanwhile (Ctrl-Z)
    was not waiting in vain. SIGCONT says that a stop came since the last look; the time since
    then, which holds it, is not counted."""

    def __init__(self, seconds):
        self.left = seconds
        self.looked = time.monotonic()

    def passed(self):
        now = time.monotonic()
        if signal.sigtimedwait((signal.SIGCONT,), 0):
            # Stopped since the last look, perhaps after the clock was read just now.
            now = time.monotonic()
        else:
            self.left -= now - self.looked
        self.looked = now
        return self.left <= 0

    def remaining(self):
        """The seconds left, as of the last look."""
        return max(self.left, 0)


def read_or_empty(path):
    """What the file holds so far; nothing when it is not there yet."""
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return b""


def last_lines(path, count=15):
    """The file's last lines, as tail -n gives them; nothing when it cannot be read."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError:
        return b""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
        return b"".join(line + b"\n" for line in lines[-count:])
    return b"\n".join(lines[-count:])


def signals_for(ignored):
    """What a child does before it runs its command: the stop signals ignored at the run's start
    and `ignored` ignored, the other stop signals at their defaults, nothing blocked."""
    def setup():
        for number in set(STOPS) | set(ignored):
            ignore = number in IGNORED_AT_START or number in ignored
            signal.signal(number, signal.SIG_IGN if ignore else signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, ())
    return setup


STEP = signals_for(())
PYTHON_STEP = signals_for(STOPS)
PROGRAM = signals_for((signal.SIGINT, signal.SIGQUIT))
# The guard outlives the run to end what it started: a stop, or a quit (which ends the run), is
# not for it.
GUARDING = signals_for(STOPS + (signal.SIGQUIT,))


def spawn(command, setup, close_fds=False, **options):
    """Starts `command` (the run's descriptors that a shell's child inherits, the hold's, pass on,
    unless `close_fds`), the child telling the guard of it first; one that cannot be started ends
    the run as a shell's command not found does."""
    # Named as the run names it: its command, or the Python program it runs.
    name = os.path.basename(command[1] if command[0] == sys.executable else command[0])

    def start():
        if GUARD is not None:
            GUARD.register(name)
        setup()
    try:
        return subprocess.Popen(command, preexec_fn=start, close_fds=close_fds, **options)
    except OSError as error:
        tell(f"run: {command[0]}: {error.strerror}")
        raise Ended(127)


def step(command, setup=STEP, **options):
    """Runs a step to its end (a stop meanwhile is taken after it): its exit status, as a shell
    gives it, and its standard output when captured."""
    process = spawn(command, setup, **options)
    output, _ = process.communicate()
    return exit_status(process.returncode), output


def must(command, setup=STEP, **options):
    """A step that ends the run with its status when it fails (with the stop's, when a stop came
    meanwhile)."""
    status, output = step(command, setup, **options)
    if status != 0:
        stop_pending()
        raise Ended(status)
    return output


class Guard:
    """The guard (guard.py), started before anything else: should the run end without stopping
    what it started (killed outright), it stops that, in the order a stop does. Every child of the
    run tells it its pid between its fork and its program, through a pipe whose writing end only
    the run holds (and a child until its program runs): the pipe's end is the run's."""

    def __init__(self):
        reading, self.telling = os.pipe()
        try:
            self.process = spawn([sys.executable, os.path.join(LIB, "guard.py")], GUARDING, close_fds=True,
                                 stdin=reading)
        finally:
            os.close(reading)

    def register(self, name):
        """In a child of the run, before its program `name` runs. A guard that is gone (killed by
        hand) leaves the child unguarded, never dead of SIGPIPE before its program runs."""
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        write(self.telling, b"%d %s\n" % (os.getpid(), os.fsencode(name).replace(b"\n", b"?")))
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)

    def end(self):
        """Once the run has stopped what it started: the guard finds nothing left, and ends."""
        os.close(self.telling)
        self.process.wait()


GUARD = None


def exit_status(returncode):
    return 128 - returncode if returncode < 0 else returncode


def conf(*arguments, **options):
    return step([sys.executable, os.path.join(LIB, "conf.py"), *arguments], PYTHON_STEP, **options)


class Program:
    """A program the run started, with its name and the files its output goes to."""

    def __init__(self, name, outputs, process):
        self.name, self.outputs, self.process = name, outputs, process
        self.status = None  # once it has ended
        self.reported = False
        self.killed = False  # by the run, as it did not end when stopped

    def ended(self):
        """Whether it has ended (its status kept)."""
        if self.status is None and self.process.poll() is not None:
            self.status = exit_status(self.process.returncode)
        return self.status is not None

    def stop(self, hurry):
        """Ends it and waits for it: killed when it has not ended STOP_LIMIT seconds after its stop,
        or at once after a second stop (`hurry`: one came before). Whether a second stop came."""
        if self.ended():
            return hurry
        if not hurry:
            self.process.terminate()
            limit = Deadline(STOP_LIMIT)
            while not self.ended():
                if limit.passed():
                    tell(f"run: {self.name} has not ended {STOP_LIMIT} seconds after its stop; killing it")
                    break
                # Woken by a child's end or a stop; a closing terminal hangs up twice, which is no
                # second stop.
                taken = signal.sigtimedwait(STOPS + (signal.SIGCHLD,), min(limit.remaining(), 1))
                if taken and taken.si_signo in (signal.SIGINT, signal.SIGTERM):
                    tell("run: stopped again: killing what has not ended")
                    hurry = True
                    break
            if self.ended():
                return hurry
        self.process.kill()
        self.process.wait()
        self.killed = True
        self.ended()
        return hurry


class Run:
    """One run on its held folder: what it made, started and how far it got."""

    def __init__(self, run, mode, held):
        self.run, self.mode = run, mode
        # The run folder's descriptor and its path's hold, held while the run lives.
        self.lock, self.path_hold, made_folder = held
        # The topmost folder the hold made for the run folder ("" when it was there): removed
        # should the start end before it used the folder.
        self.made_folder = made_folder
        # The files this run made in the run folder: its end removes those and nothing else.
        self.made = []
        # A kept tessan.conf is the start's that made it: "earlier" while one an earlier start
        # left is to be handed back, "own" once this start's settings step began, None when it
        # is to be left for the next start (its hand-back failed, saying why).
        self.kept_by = "earlier"
        self.ready = False
        # Once the build has ended, a stop says so and stops what was started; once the programs
        # are to be started, so does any end.
        self.stops_said = self.ends_stop = False
        self.programs = []
        self.reader = self.service = None
        self.control = self.reader_log = None

    # -- the end ------------------------------------------------------------------------------

    def leave(self, here):
        """Removes what this run made from the folder `here` (where the run folder is now; None
        once it was deleted); an end before the service was ready puts back what tessan.conf held
        (conf.py restore), or hands back a kept copy an earlier start left (recover). A start that
        ends before it used the run folder also removes the folders the hold made."""
        if here is not None:
            for name in self.made:
                try:
                    os.unlink(os.path.join(here, name))
                except OSError:
                    pass
            kept = os.path.join(here, "tessan.conf.kept")
            if self.ready:
                try:
                    os.unlink(kept)
                except FileNotFoundError:
                    pass
            elif os.path.exists(kept) and self.kept_by:
                conf(here, "recover" if self.kept_by == "earlier" else "restore")
        if self.made_folder:
            hold.remove_made(self.run, self.made_folder)

    def stop(self):
        """Stops the programs, the service first, then the reader (which saves its card as it
        stops), then the broker, and leaves the folder: whether the reader wrote its card back."""
        say("\nrun: stopping")
        unsaved = None
        hurry = False
        for program in reversed(self.programs):
            reported = program.reported
            hurry = program.stop(hurry)
            # The reader ends with 0 once it wrote the card back once more as it stopped (it saved it at
            # each change). Ended by a stop signal itself, it was stopped as it started, before it took
            # the signals (and the card); killed, it had saved each change, unless it said a save failed.
            if program is self.reader and not reported:
                if program.killed:
                    unsaved = "killed" if self.reader_said_unsaved() else None
                elif program.status not in (0, *(128 + number for number in STOPS)):
                    unsaved = f"exit status {program.status}"
        # Where the run folder is now: the path of the folder the run holds open, as the kernel
        # has it. The reader wrote the card back into the folder, wherever it was moved; once it
        # was deleted, to its path.
        here = self.run
        try:
            held = os.readlink(f"/proc/self/fd/{self.lock}")
            here = None if held.endswith(" (deleted)") else held if held.startswith("/") else here
        except OSError:
            pass
        if unsaved is not None:
            tell(f"run: the reader could not write the card back ({unsaved}); what was written to it in"
                 " this run is lost:")
            write(2, b"".join(b"run:   " + line + b"\n" for line in self.reader_said().split(b"\n")
                              if line.startswith(b"tessan-readersim: ")))
        elif here is not None and here != self.run:
            tell(f"run: the run folder {self.run} was moved to {here} while the run used it; the card was written"
                 " back there")
        self.leave(here)
        return unsaved is None

    def reader_said(self):
        """What the reader wrote to its log in this run."""
        return os.pread(self.reader_log, 1 << 24, 0) if self.reader_log is not None else b""

    def reader_said_unsaved(self):
        """Whether the reader said it could not save its card."""
        return any(line.startswith(b"tessan-readersim: card ") and b" not saved: " in line
                   for line in self.reader_said().split(b"\n"))

    def end(self, status):
        """Ends the run with `status` after a stop or an end (1 when the card was not saved)."""
        if self.ends_stop:
            return status if self.stop() else 1
        self.leave(self.run)
        return status

    def stopped(self, number):
        if self.stops_said:
            return 128 + number if self.stop() else 1
        self.leave(self.run)
        return 128 + number

    # -- the start ----------------------------------------------------------------------------

    def start(self, name, outputs, command, stdin, stdout, stderr):
        """Starts a program (its pid kept before any stop can be taken)."""
        self.programs.append(Program(name, outputs, spawn(command, PROGRAM, stdin=stdin, stdout=stdout,
                                                          stderr=stderr)))
        return self.programs[-1]

    def report_ended(self):
        """Once a program it started has ended: says which, with its exit status and the last lines
        of its output; a service that refused a setting as it started, in one line (its refusal
        names the setting) after tessan.conf got back what it held. False while all of them run."""
        for program in self.programs:
            if not program.ended():
                continue
            # A stop signal to the run's group ends a program that takes it, and is the run's
            # before that program has ended: a stop, not a program's end.
            stop_pending()
            program.reported = True
            if program is self.service and not self.ready:
                refusal = last_lines(os.path.join(self.run, "tessan.out"), 1).decode(errors="replace").rstrip("\n")
                if refusal.startswith("ERROR: Invalid setting "):
                    path = os.path.join(self.run, "tessan.conf")
                    if conf(self.run, "restore")[0] == 0:
                        tell(f"run: tessan refused a setting in {path}, which is left as it was: {refusal[7:]}")
                    else:
                        tell(f"run: tessan refused a setting in {path}: {refusal[7:]}")
                    return True
            tell(f"run: {program.name} ended (exit status {program.status}); the last lines of its output:")
            for output in program.outputs:
                tell(f"run: == {output}")
                write(2, last_lines(output))
            return True
        return False

    def serve(self):
        run, mode = self.run, self.mode
        if conf(run, "recover")[0] != 0:
            self.kept_by = None
            stop_pending()
            raise Ended(1)
        self.kept_by = None
        stop_pending()

        build_dir = os.environ.get("BUILD_DIR", "")
        if build_dir:
            bin = os.path.realpath(build_dir)
        else:
            must(["cmake", "--preset", "release"])
            stop_pending()
            # Only the two programs it runs: tests and benchmarks are scripts/test's business.
            jobs = os.environ.get("JOBS") or str(len(os.sched_getaffinity(0)))
            must(["cmake", "--build", "--preset", "release", "-j", jobs, "--target", "tessan", "tessan-readersim"])
            stop_pending()
            bin = os.path.join(ROOT, "build", "release")

        # Everything it runs, checked before anything is made or started.
        missing, programs_missing = [], False
        for program in (f"{bin}/src/app/tessan", f"{bin}/sim/tessan-readersim"):
            if not (os.path.isfile(program) and os.access(program, os.X_OK)):
                missing.append(program)
                programs_missing = True
        for command in ("mosquitto", "mosquitto_rr"):
            if not shutil.which(command):
                missing.append(f"{command} (no such command; scripts/install-deps installs it)")
        if missing:
            tell("run: cannot start; missing:")
            for what in missing:
                tell(f"run:   {what}")
            if build_dir and programs_missing:
                tell(f"run: BUILD_DIR={build_dir} names a build folder without these programs: build them there first")
                tell("run: (cmake --build --preset NAME --target tessan tessan-readersim), or leave BUILD_DIR out")
            raise Ended(1)
        # A stop from here on (after the build, which it ends as it comes) stops the run, whatever
        # it had started, and puts tessan.conf back.
        self.stops_said = True

        tcp_port = os.environ.get("TCP_PORT", "1415")
        if not re.fullmatch(r"[0-9]{1,5}", tcp_port) or not 1 <= int(tcp_port) <= 65535:
            tell(f"run: TCP_PORT={tcp_port} is not a port number (1 to 65535)")
            raise Ended(1)
        tcp_port = str(int(tcp_port))

        # A loopback port nobody listens on right now, for the broker.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = str(probe.getsockname()[1])

        # From here on, what the run makes is its own: the cards' and the SAM's keys, the settings
        # with their passwords, the logs. (Not earlier: the build folder keeps the usual modes.)
        os.umask(0o077)

        # The configuration: the members the run needs are set at every start, in place (conf.py),
        # the SAM status file and the MAC data folder beside it. Prints the base topic.
        self.kept_by = "own"
        base = must([sys.executable, os.path.join(LIB, "conf.py"), run, mode, port, tcp_port], PYTHON_STEP,
                    stdout=subprocess.PIPE).decode().rstrip("\n")
        # The run uses its folder from here on: the folder stays, whatever happens.
        self.made_folder = ""
        stop_pending()

        # Each mode has its own card, which keeps what was written to it in earlier runs.
        if mode == "tcp":
            card, example = f"{run}/orvodesv1-card.json", "orvodesv1-card.json"
        else:
            card, example = f"{run}/card.json", "orvodesv2-card.json"
        # Copied from the examples on a first run, whole or not at all; one the reader could not
        # read ends the start here, named with what to do (state.py).
        must([sys.executable, os.path.join(LIB, "state.py"), run, os.path.join(ROOT, "sim", "examples"),
              f"{os.path.basename(card)}={example}", "sam.json=mifare-sam-maker.json"], PYTHON_STEP)
        stop_pending()

        # From here on the run's end, however it comes, stops the programs it started.
        self.ends_stop = True

        # Without set_tcp_nodelay the broker's small writes wait for delayed acknowledgements and a
        # request/response round trip takes about 45 ms instead of half a millisecond.
        with open(f"{run}/mosquitto.conf", "w") as file:
            file.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n")
        with open(os.devnull, "rb") as nothing, open(f"{run}/mosquitto.log", "wb") as log:
            self.start("mosquitto", [f"{run}/mosquitto.log"], ["mosquitto", "-c", f"{run}/mosquitto.conf"], nothing,
                       log, subprocess.STDOUT)
        stop_pending()
        # The broker is the run's own once it says it runs (its listener open): the port was free a
        # moment ago, but another program may have taken it since, and mosquitto then ends, saying so.
        limit = Deadline(30)
        while not re.search(rb"mosquitto version .* running", read_or_empty(f"{run}/mosquitto.log")):
            if self.report_ended():
                raise Ended(1)
            if limit.passed():
                tell(f"run: mosquitto did not start in 30 seconds; the last lines of {run}/mosquitto.log:")
                write(2, last_lines(f"{run}/mosquitto.log"))
                raise Ended(1)
            pause(0.1)

        # What a run that was killed left behind: the hold says no other run uses them.
        for name in ("control", "reader"):
            try:
                os.unlink(f"{run}/{name}")
            except FileNotFoundError:
                pass
        os.mkfifo(f"{run}/control", 0o600)
        self.made += ["control", "reader"]
        # Held open read-write so the reader's standard input never sees an end between commands.
        self.control = os.open(f"{run}/control", os.O_RDWR)
        # --save-cards: the reader saves the card to its file at each change the card answers, and
        # once more as it stops (Ctrl-C included), ending with 1 when it cannot. Its log is kept
        # open to show why, wherever the folder went.
        with open(f"{run}/control", "rb") as commands, open(f"{run}/readersim.log", "wb") as log:
            self.reader = self.start(
                "the reader (tessan-readersim)", [f"{run}/readersim.log"],
                [f"{bin}/sim/tessan-readersim", "elatec", "--framing", "2", "--card", card, "--sam", f"{run}/sam.json",
                 "--save-cards", "--link", f"{run}/reader"], commands, log, subprocess.STDOUT)
        self.reader_log = os.open(f"{run}/readersim.log", os.O_RDONLY)
        stop_pending()

        for _ in range(50):
            if os.path.exists(f"{run}/reader"):
                break
            if self.report_ended():
                raise Ended(1)
            pause(0.1)
        with open(os.devnull, "rb") as nothing, open(f"{run}/tessan.out", "wb") as out, \
                open(f"{run}/tessan.log", "wb") as log:
            self.service = self.start("tessan", [f"{run}/tessan.out", f"{run}/tessan.log"],
                                      [f"{bin}/src/app/tessan", "-e", "-f", f"{run}/tessan.conf"], nothing, out, log)
        stop_pending()

        # Ready once the service answers a status request with its card manager running: from
        # Idle ("state":1) on, the manager takes requests (an "enable" sent before that would be
        # refused). Asked, so the answer is the state now, not whatever the broker held when we
        # looked. A program that ends meanwhile ends the wait.
        limit = Deadline(120)
        status = ""
        while not limit.passed():
            with open(os.devnull, "wb") as nothing:
                _, answer = step(["mosquitto_rr", "-h", "127.0.0.1", "-p", port, "-t", f"{base}/status/get/request/run",
                                  "-e", f"{base}/status/get/response/run", "-m", "", "-W", "1"],
                                 stdout=subprocess.PIPE, stderr=nothing)
            status = answer.decode(errors="replace").rstrip("\n")
            stop_pending()
            if re.search(r'"state":[123]}', status):
                self.ready = True
                break
            if self.report_ended():
                raise Ended(1)
            pause(0.2)
        if not self.ready:
            tell(f"run: tessan did not get ready in two minutes (its status: {status or 'no answer'}); the last lines"
                 f" of {run}/tessan.log:")
            write(2, last_lines(f"{run}/tessan.log"))
            raise Ended(1)
        # The printed lines of "tcp" talk to the TCP port: the service says when it listens there. A
        # port taken since it was checked is another program's, and the run ends instead of printing
        # lines that would talk to that program.
        if mode == "tcp":
            while not re.search(rb"Listening on [0-9.]*:" + tcp_port.encode() + rb"\.",
                                read_or_empty(f"{run}/tessan.log")):
                if re.search(rb"Cannot listen on [0-9.]*:" + tcp_port.encode() + rb":", read_or_empty(f"{run}/tessan.log")):
                    tell(f"run: TCP port {tcp_port} is in use; TCP_PORT=N scripts/run tcp takes another")
                    raise Ended(1)
                if self.report_ended():
                    raise Ended(1)
                pause(0.2)
        # Its settings taken: what tessan.conf held before is no longer needed.
        try:
            os.unlink(f"{run}/tessan.conf.kept")
        except FileNotFoundError:
            pass

        say(printed_lines(run, mode, base, port, tcp_port))

        # Until a program ends or a stop comes.
        while not any(program.ended() for program in self.programs):
            taken = signal.sigwaitinfo(STOPS + (signal.SIGCHLD,))
            if taken.si_signo != signal.SIGCHLD:
                raise Stopped(taken.si_signo)
        if not self.report_ended():
            tell(f"run: a process ended; see the logs in {run}")
        raise Ended(1)


def quoted(word):
    """A word as a shell reads it back: as it is when it holds nothing a shell treats specially,
    else in single quotes (a path or a topic may hold blanks, quotes, anything)."""
    if re.fullmatch(r"[A-Za-z0-9_./:=@%+,-]+", word):
        return word
    return "'" + word.replace("'", "'\\''") + "'"


def printed_lines(run, mode, base, port, tcp_port):
    topics, control = quoted(f"{base}/#"), quoted(f"{run}/control")
    lines = f"\ntessan runs (log: {run}/tessan.log). In another terminal, in this order:\n\n"
    if mode == "tcp":
        # A host's frame as bash's printf writes it; the host stays connected 2 s for the answers
        # (the service takes a host that closes its side for gone).
        answers = f"sleep 2) | socat - TCP:127.0.0.1:{tcp_port} | od -An -tx1"
        lines += f"""\
  # 1. search: ACK (03 d0 04 ff 29), then the card found (47 c1 04, the UID, 03, the balance, ...)
  (printf '\\x03\\xe1\\x00\\xff\\x1c'; {answers}
  # 2. credit 500 at terminal "T1": ACK, then credit OK (03 c3 04 ff 36)
  (printf '\\x17\\xe5\\x00\\x0c\\x0c\\x07\\xea\\x0a\\x0b\\x0c\\x1f\\x0c\\x07\\xee\\x00\\x00\\x01\\xf4\\x54\\x31\\x00\\x00\\x00\\xff\\x40'; {answers}
  # 3. the card's information (6d c4 04, the UID, 03, the balance, 500 more, ...)
  (printf '\\x03\\xe6\\x00\\xff\\x17'; {answers}
  # 4. everything the service publishes over MQTT
  mosquitto_sub -h 127.0.0.1 -p {port} -t {topics} -v

"""
    else:
        enable = quoted(f"{base}/enable")
        read_request, read_response = quoted(f"{base}/card/read/request/1"), quoted(f"{base}/card/read/response/1")
        write_request = quoted(f"{base}/card/write/request/2")
        write_response = quoted(f"{base}/card/write/response/2")
        lines += f"""\
  # 1. everything the service publishes
  mosquitto_sub -h 127.0.0.1 -p {port} -t {topics} -v
  # 2. search for cards, reading each one that comes (until this, card requests fail with 102)
  mosquitto_pub -h 127.0.0.1 -p {port} -t {enable} -m '{{"autoread":true}}'
  # 3. read the card on request: the answer comes on card/read/response/1
  mosquitto_rr -h 127.0.0.1 -p {port} -W 10 -t {read_request} -e {read_response} -m '{{"template":"auto"}}'
  # 4. write the card: its balance becomes 900 (read it again to see it on the card)
  mosquitto_rr -h 127.0.0.1 -p {port} -W 10 -t {write_request} -e {write_response} -m '{{"data":{{"balance":900}}}}'

"""
    return lines + (f"Take the card away and put it back:  echo 'remove 0' > {control} ; echo 'place 0' > {control}\n"
                    "Ctrl-C stops the service, the reader and the broker; the card keeps what was written to it.")


def main():
    global GUARD
    folder, mode = sys.argv[1:3]
    run = os.path.realpath(folder)
    GUARD = Guard()
    try:
        # Python runs this; the rest of what the run needs is installed now (a fresh system had it
        # all installed before Python ran, a minimal Python had the rest installed first).
        if not os.environ.get("BUILD_DIR") and sys.argv[3:] != ["installed"]:
            must([os.path.join(ROOT, "scripts", "install-deps")])
        stop_pending()
        the_run = Run(run, mode, hold.take(run))
        try:
            stop_pending()
            the_run.serve()
        except Stopped as stop:
            status = the_run.stopped(stop.number)
        except Ended as end:
            status = the_run.end(end.status)
        except BaseException:
            the_run.end(1)
            raise
        sys.exit(status)
    finally:
        GUARD.end()


try:
    main()
except Stopped as stop:
    sys.exit(128 + stop.number)
except Ended as end:
    sys.exit(end.status)
