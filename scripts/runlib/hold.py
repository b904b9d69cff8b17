"""scripts/run's hold on its run folder: taken before the script goes on, then the script runs
again in this process (exec), holding it. Every program the script starts inherits the hold, so
the folder stays held while any of them lives and is free once all have ended, however they
ended.

    python3 hold.py RUN_FOLDER SCRIPT [ARGUMENT...]

A run folder another user could write into is refused before anything is made or written, as
ssh refuses such a home folder: a file another user put there (a tessan.conf or mosquitto.conf
that is a link to one of this user's files) would have the run write where that user chose.
So the run folder and every folder above it must belong to this user or root and be writable
by no one else (a folder above may be one every user writes into when only the owner of an
entry may remove or rename it, as /tmp; a group that is this user's own alone counts as this
user).

Two holds, each refusing a second start while a run uses the folder:
- the folder itself: an exclusive lock (flock) on the folder, taken through a descriptor of the
  folder. The lock is the kernel's, on the folder, so it holds the folder whatever path names it
  (a bind mount, a symbolic link, a new name after a rename), and no file deleted in it releases
  it.
- its path: a name in the kernel's abstract socket namespace made from the path, which a
  folder deleted while in use (and made again) cannot release. Any user can bind any such
  name, so a name is taken for a run only when the process holding it runs as this user (its
  peer credentials, SO_PEERCRED); another user's name is not this user's run.
A refusal names the process holding the folder and its user.

The script finds the folder's descriptor in TESSAN_RUN_HOLD_FD, and in TESSAN_RUN_MADE the
topmost folder the hold made for the run folder (empty when it made none), to remove it should
the start end before the run has used it.
"""

import errno
import fcntl
import grp
import hashlib
import os
import pwd
import signal
import socket
import stat
import struct
import sys


def fail(message):
    print(f"run: {message}", file=sys.stderr)
    sys.exit(1)


def user_of(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def group_of(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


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


def own_group(gid):
    """Whether the group is this user's own alone: a user private group, named as the user and
    this user's primary group, which no other user is a member of."""
    try:
        user, group = pwd.getpwuid(os.geteuid()), grp.getgrgid(gid)
    except KeyError:
        return False
    return group.gr_name == user.pw_name and gid == user.pw_gid and set(group.gr_mem) <= {user.pw_name}


def others_who_change(status):
    """Who else than this user may change the folder's entries; empty when no one."""
    others = []
    if status.st_uid not in (os.geteuid(), 0):
        others.append(f"it belongs to user {user_of(status.st_uid)}")
    if status.st_mode & stat.S_IWGRP and not own_group(status.st_gid):
        others.append(f"the group {group_of(status.st_gid)} may write into it")
    if status.st_mode & stat.S_IWOTH:
        others.append("every user may write into it")
    return others


def check_place(run):
    """Refuses a run folder that another user may write into, or that lies in a folder where
    another user may replace it; when the run folder is still to be made, the folders it will
    lie in. Before anything is made or written."""
    folder = run
    while not os.path.isdir(folder):
        if os.path.lexists(folder):
            fail(f"the run folder {run} is not a folder; RUN_DIR=/path/to/folder scripts/run takes another")
        folder = os.path.dirname(folder)
    while True:
        try:
            status = os.stat(folder)
        except OSError as error:
            fail(f"cannot use the run folder {run}: cannot look at {folder}: {error.strerror}")
        others = others_who_change(status)
        # Above the run folder, a folder many may write into is safe when only an entry's owner
        # may remove or rename the entry (the sticky bit, as on /tmp).
        if folder != run and status.st_mode & stat.S_ISVTX and status.st_uid in (os.geteuid(), 0):
            others = [why for why in others if why.startswith("it belongs")]
        if others:
            if folder == run:
                where, risk = "", "put files there that the run writes through"
            else:
                where, risk = f" lies in {folder}, which", "put another folder in the run folder's place"
            fail(f"the run folder {run}{where} is not this user's alone ({'; '.join(others)}): another user could"
                 f" {risk}; RUN_DIR=/path/to/folder scripts/run takes one of this user's own")
        if folder == "/":
            return
        folder = os.path.dirname(folder)


def make_folder(run):
    """Makes the run folder owner-only (and the folders above it that are missing, as any
    folder is made); the topmost folder made, or "" when it was there."""
    if os.path.isdir(run):
        return ""
    top = run
    while not os.path.lexists(os.path.dirname(top)):
        top = os.path.dirname(top)
    try:
        os.makedirs(os.path.dirname(run), exist_ok=True)
        os.mkdir(run, 0o700)
        # Owner-only whatever the umask.
        os.chmod(run, 0o700)
    except OSError as error:
        remove_made(os.path.dirname(run), top if top != run else "")
        fail(f"cannot make the run folder {run}: {error.strerror}")
    return top


def same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def path_in(pid, folder):
    """Where process `pid` has the folder open (the path as the kernel has it), or None."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for descriptor in descriptors:
        link = f"/proc/{pid}/fd/{descriptor}"
        try:
            if same_file(os.stat(link), folder):
                return os.readlink(link)
        except OSError:
            continue
    return None


def programs_holding(folder):
    """The processes that have the folder open, in pid order (those this user may look into):
    the programs of a run whose script has ended."""
    pids = sorted(int(entry) for entry in os.listdir("/proc") if entry.isdigit() and int(entry) != os.getpid())
    return [pid for pid in pids if path_in(pid, folder)]


def lock_owner(folder):
    """The process that took the lock (from the kernel's list of locks), or None."""
    device = f"{os.major(folder.st_dev):02x}:{os.minor(folder.st_dev):02x}:{folder.st_ino}"
    try:
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == device:
                    return int(fields[4])
    except (OSError, ValueError):
        pass
    return None


def refuse_for_folder(run, folder):
    """Names the run holding the folder: the script that took the lock, and where it uses the
    folder."""
    pid = lock_owner(folder)
    programs = programs_holding(folder) if pid is None or uid_of(pid) is None else []
    if pid is None and programs:
        pid = programs[0]
    if pid is None:
        fail(f"the run folder {run} is in use by another scripts/run (a process this user cannot see);"
             " RUN_DIR=/path/to/folder scripts/run takes another")
    uid = uid_of(pid)
    if uid is None:
        uid = uid_of(programs[0]) if programs else folder.st_uid
    place = path_in(pid, folder) or (path_in(programs[0], folder) if programs else None)
    refuse(run, pid, uid, place)


def hold_folder(run):
    """The descriptor of the run folder, locked."""
    try:
        # Not through a symbolic link: the lock is on the folder the path names.
        folder = os.open(run, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError as error:
        fail(f"cannot hold the run folder {run}: {error.strerror}")
    try:
        fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        refuse_for_folder(run, os.fstat(folder))
    except OSError as error:
        # A file system without locks (ENOLCK), for one.
        fail(f"cannot hold the run folder {run}: cannot lock it: {error.strerror}")
    return folder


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
    check_place(run)
    path_hold = hold_path(run)
    made = make_folder(run)
    try:
        if made:
            # The folders made may have met ones another user made meanwhile.
            check_place(run)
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
