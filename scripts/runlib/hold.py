"""scripts/run's hold on its run folder: taken before the script goes on, then the script runs
again in this process (exec), holding it. Every program the script starts inherits the hold, so
the folder stays held while any of them lives and is free once all have ended, however they
ended.

    python3 hold.py RUN_FOLDER SCRIPT [ARGUMENT...]

Two holds, each refusing a second start while a run uses the folder:
- the folder itself: an exclusive lock (flock) on the lock file "run.lock" in it. The lock is
  the kernel's, on the file, so it holds the folder whatever path names it (a bind mount, a
  symbolic link, a new name after a rename). The file is made owner-only, so no other user can
  open it to take the lock: only a user who may write into the folder can hold it.
- its path: a name in the kernel's abstract socket namespace made from the path, which a
  folder deleted while in use (and made again) cannot release. Any user can bind any such
  name, so a name is taken for a run only when the process holding it runs as this user (its
  peer credentials, SO_PEERCRED); another user's name is not this user's run.
A refusal names the process holding the folder and its user.

The script finds the lock file's descriptor in TESSAN_RUN_HOLD_FD, and in TESSAN_RUN_MADE the
topmost folder the hold made for the run folder (empty when it made none), to remove it should
the start end before the run has used it.
"""

import errno
import fcntl
import hashlib
import os
import pwd
import signal
import socket
import stat
import struct
import sys

LOCK_FILE = "run.lock"


def fail(message):
    print(f"run: {message}", file=sys.stderr)
    sys.exit(1)


def user_of(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def uid_of(pid):
    """The process's real user, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def refuse(run, pid, uid, place=None):
    alive = uid_of(pid) is not None
    who = f"process {pid}, user {user_of(uid)}" if uid is not None else f"process {pid}"
    if place and place != run:
        who += f", which uses it as {place}"
    if alive:
        print(f"run: the run folder {run} is in use by another scripts/run ({who});", file=sys.stderr)
        print("run: stop that run first, or give this one a folder of its own: RUN_DIR=/path/to/folder scripts/run",
              file=sys.stderr)
    else:
        print(f"run: the run folder {run} is in use by programs a scripts/run left running (it was {who});",
              file=sys.stderr)
        print("run: end them first, or give this one a folder of its own: RUN_DIR=/path/to/folder scripts/run",
              file=sys.stderr)
    sys.exit(1)


def peer_of(name):
    """(pid, uid) of the process that listens on the abstract socket `name`; None when nobody
    listens there or its queue is full (then nothing can be told of it)."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.setblocking(False)
    try:
        probe.connect(name)
        pid, uid, _ = struct.unpack("3i", probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                           struct.calcsize("3i")))
        return pid, uid
    except OSError:
        return None
    finally:
        probe.close()


def hold_path(run):
    """The path's hold, or None when another user holds its name."""
    name = b"\0tessan-run/" + hashlib.sha256(os.fsencode(run)).hexdigest().encode()
    hold = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        hold.bind(name)
        # Listening, so that a second start can ask who holds it.
        hold.listen(socket.SOMAXCONN)
        return hold
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            fail(f"cannot hold the run folder {run}: {error.strerror}")
    hold.close()
    peer = peer_of(name)
    if peer is not None and peer[1] == os.geteuid():
        refuse(run, *peer)
    return None


def make_folder(run):
    """Makes the run folder (and the folders above it that are missing), owner-only; the
    topmost folder made, or "" when it was there."""
    if os.path.isdir(run):
        return ""
    if os.path.lexists(run):
        fail(f"the run folder {run} is not a folder; RUN_DIR=/path/to/folder scripts/run takes another")
    top = run
    while not os.path.lexists(os.path.dirname(top)):
        top = os.path.dirname(top)
    mask = os.umask(0o077)
    try:
        os.makedirs(run)
    except OSError as error:
        fail(f"cannot make the run folder {run}: {error.strerror}")
    finally:
        os.umask(mask)
    return top


def same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def path_in(pid, lock):
    """Where process `pid` has the lock file open (the path as the kernel has it), or None."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for descriptor in descriptors:
        link = f"/proc/{pid}/fd/{descriptor}"
        try:
            if same_file(os.stat(link), lock):
                return os.readlink(link)
        except OSError:
            continue
    return None


def programs_holding(lock):
    """The processes that have the lock file open, in pid order (those this user may look
    into): the programs of a run whose script has ended."""
    pids = sorted(int(entry) for entry in os.listdir("/proc") if entry.isdigit() and int(entry) != os.getpid())
    return [pid for pid in pids if path_in(pid, lock)]


def lock_owner(lock):
    """The process that took the lock (from the kernel's list of locks), or None."""
    device = f"{os.major(lock.st_dev):02x}:{os.minor(lock.st_dev):02x}:{lock.st_ino}"
    try:
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == device:
                    return int(fields[4])
    except (OSError, ValueError):
        pass
    return None


def refuse_for_folder(run, lock):
    """Names the run holding the lock: the script that took it, and where it uses the folder."""
    pid = lock_owner(lock)
    programs = programs_holding(lock) if pid is None or uid_of(pid) is None else []
    if pid is None and programs:
        pid = programs[0]
    if pid is None:
        fail(f"the run folder {run} is in use by another scripts/run (a process this user cannot see);"
             " RUN_DIR=/path/to/folder scripts/run takes another")
    uid = uid_of(pid)
    if uid is None:
        uid = uid_of(programs[0]) if programs else lock.st_uid
    place = path_in(pid, lock) or (path_in(programs[0], lock) if programs else None)
    refuse(run, pid, uid, os.path.dirname(place) if place else None)


def hold_folder(run):
    """The descriptor of the locked lock file."""
    path = os.path.join(run, LOCK_FILE)
    while True:
        try:
            # Not through a symbolic link, and not waiting on a FIFO: the lock is on a file of
            # the folder's own.
            lock = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o600)
        except OSError as error:
            cause = "it is a symbolic link" if error.errno == errno.ELOOP else error.strerror
            fail(f"cannot hold the run folder {run}: cannot open {path}: {cause}")
        if not stat.S_ISREG(os.fstat(lock).st_mode):
            fail(f"cannot hold the run folder {run}: {path} is not a file")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            refuse_for_folder(run, os.fstat(lock))
        # A run that ended removes its lock file holding the lock: the file locked here may be
        # one it removed meanwhile; then the lock is taken again on the file there now.
        try:
            if same_file(os.fstat(lock), os.lstat(path)):
                os.set_blocking(lock, True)
                return lock
        except FileNotFoundError:
            pass
        os.close(lock)


def remove_made(run, made):
    """The folders make_folder made, from the run folder up, each if it is empty."""
    folder = run
    while made:
        try:
            os.rmdir(folder)
        except OSError:
            return
        if folder == made:
            return
        folder = os.path.dirname(folder)


def main():
    run, script, *arguments = sys.argv[1:]
    path_hold = hold_path(run)
    made = make_folder(run)
    try:
        lock = hold_folder(run)
    except SystemExit:
        remove_made(run, made)
        raise
    for descriptor in (lock, path_hold.fileno() if path_hold else None):
        if descriptor is not None:
            os.set_inheritable(descriptor, True)
    os.environ.update(TESSAN_RUN_HOLDS=run, TESSAN_RUN_HOLD_FD=str(lock), TESSAN_RUN_MADE=made)
    # The script gets the signals as it was started with them, not as Python set them for itself.
    for number in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    os.execvp("bash", ["bash", script, *arguments])


main()
