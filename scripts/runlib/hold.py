"""scripts/run's hold on its run folder, which its process (run.py) takes before it goes on and
keeps for its whole life. Every program the run starts inherits the hold, so the folder stays
held while any of them lives and is free once all have ended, however they ended.

A run folder another user could write into is refused before anything is made or written, as
ssh refuses such a home folder: a file another user put there (a tessan.conf or mosquitto.conf
that is a link to one of this user's files) would have the run write where that user chose.
So the run folder and every folder above it must belong to this user or root and be writable
by no one else, by its mode or by an entry of its ACL (a folder above may be one every user
writes into when only the owner of an entry may remove or rename it, as /tmp; a group that is
this user's own alone counts as this user). So is a run folder whose default ACL gives another
user, a group not this user's own or every user any access (an entry naming one, whatever the
mask): the files made in it take that ACL whatever the umask, so the keys, the settings and the
logs would be theirs to read (and the broker's settings to write); a run folder the hold made
took that ACL from the folder it made it in, which the refusal names. The path is looked at
first, to refuse before
anything is made; then the folder the run holds is looked at on its own descriptor, once it was
made or found and before anything is written into it, so that a folder another user made or
swapped in meanwhile is refused too.

Two holds, each refusing a second start while a run uses the folder:
- the folder itself: an exclusive lock (flock) on the folder, taken through a descriptor of the
  folder. The lock is the kernel's, on the folder, so it holds the folder whatever path names it
  (a bind mount, a symbolic link, a new name after a rename), and no file deleted in it releases
  it.
- its path: a name in the kernel's abstract socket namespace made from the path, which a
  folder deleted while in use (and made again) cannot release. Any user can bind any such
  name, so a name is taken for a run only when the process holding it runs as this user (its
  peer credentials, SO_PEERCRED); another user's name is not this user's run.
A refusal names the process holding the folder and its user (and says so when that process is
not a scripts/run); once that run has ended (killed outright, its programs left), each program
left holding the folder, with the command that ends them as a stop does.

The run gets the folder's descriptor, and the topmost folder the hold made for the run folder
(empty when it made none), to remove it should the start end before the run has used it.
"""

import errno
import fcntl
import grp
import hashlib
import os
import pwd
import shlex
import socket
import stat
import struct
import sys

import output


def fail(message):
    output.fail(f"run: {message}")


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


def is_run(pid):
    """Whether the process is a scripts/run (its bash, or its Python once that runs it)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            arguments = os.fsdecode(file.read()).split("\0")
    except OSError:
        return False
    return any(argument == "scripts/run" or argument.endswith(("/scripts/run", "scripts/runlib/run.py"))
               for argument in arguments[:3])


def command_of(pid):
    """The process's command line, cut short (any user may have named it anything)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            command = " ".join(os.fsdecode(file.read()).rstrip("\0").split("\0"))
    except OSError:
        return "?"
    command = "".join(char if char.isprintable() else "?" for char in command)
    command = command.encode("ascii", "backslashreplace").decode("ascii")
    return command if len(command) <= 80 else command[:77] + "..."


def program_of(pid):
    """The program the process runs (its command's name; a script's), or "?"."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            words = os.fsdecode(file.read()).split("\0")
    except OSError:
        return "?"
    name = os.path.basename(words[0])
    # A script: the interpreter's first argument names it.
    if (name in ("sh", "bash", "dash") or name.startswith("python")) and len(words) > 1 and words[1]:
        name = os.path.basename(words[1])
    return "".join(char if char.isprintable() else "?" for char in name)[:40] or "?"


def started_at(pid):
    """When the process started (clock ticks since boot), for the order programs were started in."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            return int(file.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return 0


def refuse(run, pid, uid, place=None, left=lambda: []):
    """Refuses the start: the run folder is held by the process `pid` of the user `uid` (where it
    uses the folder as `place`); once that process has ended, by the programs `left()` names,
    the programs a run left running as it ended (killed outright)."""
    alive = uid_of(pid) is not None
    who = f"process {pid}, user {user_of(uid)}" if uid is not None else f"process {pid}"
    if place and place != run:
        who += f", which uses it as {place}"
    programs = [] if alive else left()
    if alive and not is_run(pid):
        output.tell(f"run: the run folder {run} is locked by a program that is not a scripts/run ({who}:"
                    f" {command_of(pid)});")
        output.tell("run: end it first, or give this run a folder of its own: RUN_DIR=/path/to/folder scripts/run")
    elif alive:
        output.tell(f"run: the run folder {run} is in use by another scripts/run ({who});")
        output.tell("run: stop that run first, or give this one a folder of its own: RUN_DIR=/path/to/folder"
                    " scripts/run")
    elif programs:
        # Named in the order a stop ends them (the last started first), with the command that ends
        # them as a stop does: the reader saves its card once more, the service stops.
        programs.sort(key=lambda program: (started_at(program), program), reverse=True)
        named = ", ".join(f"process {program} ({program_of(program)})" for program in programs)
        output.tell(f"run: the run folder {run} is in use by programs a scripts/run left running as it ended: {named};"
             " this ends them, the card keeping what was written to it:")
        output.tell("run:   kill " + " ".join(str(program) for program in programs))
        output.tell("run: then start again, or give this one a folder of its own: RUN_DIR=/path/to/folder scripts/run")
    else:
        output.tell(f"run: the run folder {run} is in use by programs a scripts/run left running (it was {who});")
        output.tell("run: end them first, or give this one a folder of its own: RUN_DIR=/path/to/folder scripts/run")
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
        refuse(run, *peer, left=lambda: socket_holders(name))
    return None


def socket_holders(name):
    """The processes that hold a socket bound to the abstract name `name` (those this user may
    look into): the programs of a run, which inherit its hold, once the run itself has ended."""
    bound = "@" + os.fsdecode(name[1:])
    sockets = set()
    try:
        with open("/proc/net/unix") as table:
            for line in table:
                fields = line.split()
                if len(fields) >= 8 and fields[7] == bound:
                    sockets.add(f"socket:[{fields[6]}]")
    except OSError:
        return []
    return [pid for pid in other_processes() if holds(pid, lambda link: os.readlink(link) in sockets)]


def other_processes():
    return sorted(int(entry) for entry in os.listdir("/proc") if entry.isdigit() and int(entry) != os.getpid())


def holds(pid, opened):
    """Whether a descriptor of the process `pid` is one that `opened` (given its /proc link) takes."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            if opened(f"/proc/{pid}/fd/{descriptor}"):
                return True
        except OSError:
            continue
    return False


def own_group(gid):
    """Whether the group is this user's own alone: a user private group, named as the user and
    this user's primary group, which no other user is a member of."""
    try:
        user, group = pwd.getpwuid(os.geteuid()), grp.getgrgid(gid)
    except KeyError:
        return False
    return group.gr_name == user.pw_name and gid == user.pw_gid and set(group.gr_mem) <= {user.pw_name}


ACL, DEFAULT_ACL = "system.posix_acl_access", "system.posix_acl_default"
# The entries of an ACL as the kernel stores it (little-endian: a version, then a tag,
# permissions and an id for each entry).
ACL_VERSION = 2
ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER = 0x02, 0x04, 0x08, 0x10, 0x20
ACL_WRITE = 0x02


def acl_of(folder, kind=ACL):
    """The folder's access ACL, or its default ACL (a path or a descriptor), as (tag,
    permissions, id) entries; None when it has none (beyond its mode)."""
    try:
        raw = os.getxattr(folder, kind)
    except OSError as error:
        if error.errno in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
            return None
        raise
    if len(raw) < 4 or (len(raw) - 4) % 8 or struct.unpack_from("<I", raw)[0] != ACL_VERSION:
        return [(None, 0, 0)]
    return [struct.unpack_from("<HHI", raw, at) for at in range(4, len(raw), 8)]


def others_who_change(status, acl):
    """Who else than this user may change the folder's entries; empty when no one."""
    others = []
    if status.st_uid not in (os.geteuid(), 0):
        others.append(f"it belongs to user {user_of(status.st_uid)}")
    # With an ACL, the mode's group bits are its mask, the most any named entry or the group
    # gets.
    mask = next((permissions for tag, permissions, _ in acl if tag == ACL_MASK), 0o7) if acl else 0o7
    named = []
    for tag, permissions, who in acl or ():
        if tag is None:
            named.append("its ACL is of a kind this script cannot read")
        elif permissions & mask & ACL_WRITE == 0:
            continue
        elif tag == ACL_USER and who != os.geteuid():
            named.append(f"its ACL lets user {user_of(who)} write into it")
        elif tag == ACL_GROUP and not own_group(who):
            named.append(f"its ACL lets the group {group_of(who)} write into it")
    group_writes = (any(tag == ACL_GROUP_OBJ and permissions & mask & ACL_WRITE for tag, permissions, _ in acl)
                    if acl else status.st_mode & stat.S_IWGRP)
    if group_writes and not own_group(status.st_gid):
        others.append(f"the group {group_of(status.st_gid)} may write into it")
    if status.st_mode & stat.S_IWOTH:
        others.append("every user may write into it")
    return others + named


def others_let_in(gid, default_acl):
    """Who else than this user gets access to what is made in the folder (its group `gid`), by its
    default ACL (which the files made there take whatever the umask); empty when no one. An entry
    naming another user or group counts whatever the mask: each file made there carries it, and a
    chmod g+r of the file, meant for its group, widens the mask to let them in too."""
    mask = next((permissions for tag, permissions, _ in default_acl if tag == ACL_MASK), 0o7)
    others = []
    for tag, permissions, who in default_acl:
        if tag is None:
            others.append("its default ACL is of a kind this script cannot read")
        elif tag == ACL_OTHER and permissions:
            others.append("its default ACL gives every user access to what is made in it")
        elif tag == ACL_USER and permissions and who != os.geteuid():
            others.append(f"its default ACL gives user {user_of(who)} access to what is made in it")
        elif tag == ACL_GROUP and permissions and not own_group(who):
            others.append(f"its default ACL gives the group {group_of(who)} access to what is made in it")
        elif tag == ACL_GROUP_OBJ and permissions & mask and not own_group(gid):
            others.append(f"its default ACL gives the group {group_of(gid)} access to what is made in it")
    return others


def look_at(folder, status, run, made_in=None):
    """Refuses the folder (the run folder or one above it, its status given) when another user may
    change its entries; the folder itself is named by its path, or by a descriptor. `made_in`: the
    folder the run folder was made in, by the hold (whose default ACL it took)."""
    path = run if isinstance(folder, int) else folder
    try:
        others = others_who_change(status, acl_of(folder))
    except OSError as error:
        fail(f"cannot use the run folder {run}: cannot look at {path}: {error.strerror}")
    # Above the run folder, a folder many may write into is safe when only an entry's owner
    # may remove or rename the entry (the sticky bit, as on /tmp).
    if path != run and status.st_mode & stat.S_ISVTX and status.st_uid in (os.geteuid(), 0):
        others = [why for why in others if why.startswith("it belongs")]
    if not others and path == run:
        look_at_default_acl(folder, status.st_gid, run, made_in)
    if not others:
        return
    if path == run:
        where, risk = "", "put files there that the run writes through"
    else:
        where, risk = f" lies in {path}, which", "put another folder in the run folder's place"
    if path == run and status.st_mode & stat.S_ISVTX and status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        # A folder others share by design (they write into it, the sticky bit keeping each one's
        # entries its own, as /tmp): taking their write away would break it for them. A folder of
        # this user's own in it is the fix.
        inside = shlex.quote(os.path.join(path, "run"))
        advice = f"it is a folder others share: RUN_DIR={inside} scripts/run makes one of this user's own in it"
    elif status.st_uid == os.geteuid():
        # This user's own: taking the others' write away is the fix (with an ACL, g-w takes it
        # from its named entries too).
        who = ("g" if any(not why.startswith("every") for why in others) else "") + (
            "o" if status.st_mode & stat.S_IWOTH else "")
        advice = f"chmod {who}-w {shlex.quote(path)} makes it this user's alone"
    else:
        advice = "RUN_DIR=/path/to/folder scripts/run takes one of this user's own"
    fail(f"the run folder {run}{where} is not this user's alone ({'; '.join(others)}): another user could"
         f" {risk}; {advice}")


def look_at_default_acl(folder, gid, run, made_in=None):
    """Refuses a run folder (its group `gid`) whose default ACL lets another user in: the keys, the
    settings and the logs the run writes there would be theirs to read (and the broker's settings
    to write). A run folder made in the folder `made_in` took that folder's default ACL (so did
    any folder made between): that folder is the one to change, the one the refusal names."""
    try:
        default_acl = acl_of(folder, DEFAULT_ACL)
    except OSError as error:
        fail(f"cannot use the run folder {run}: cannot look at its default ACL: {error.strerror}")
    others = others_let_in(gid, default_acl or ())
    if others:
        where = f" lies in {made_in}, which" if made_in else ""
        fail(f"the run folder {run}{where} is not this user's alone ({'; '.join(others)}): another user could read"
             f" the keys and settings the run writes there; setfacl -k {shlex.quote(made_in or run)} takes the"
             " default ACL away")


def check_place(run):
    """Refuses a run folder that another user may write into, or that lies in a folder where
    another user may replace it; when the run folder is still to be made, the folders it will
    lie in. Before anything is made or written."""
    folder = run
    while not os.path.isdir(folder):
        if os.path.lexists(folder):
            fail(f"the run folder {run} is not a folder; RUN_DIR=/path/to/folder scripts/run takes another")
        folder = os.path.dirname(folder)
    look_up_from(folder, run)


def look_up_from(folder, run):
    """Looks at the folder and every folder above it, by their paths."""
    while True:
        try:
            status = os.stat(folder)
        except OSError as error:
            fail(f"cannot use the run folder {run}: cannot look at {folder}: {error.strerror}")
        look_at(folder, status, run)
        if folder == "/":
            return
        folder = os.path.dirname(folder)


def make_folder(run):
    """Makes the run folder owner-only (and the folders above it that are missing, as any
    folder is made); the topmost folder made, or "" when the run folder was there (found, it is
    looked at as it is held: see hold_folder)."""
    if os.path.isdir(run):
        return ""
    top = run
    while not os.path.lexists(os.path.dirname(top)):
        top = os.path.dirname(top)
    try:
        os.makedirs(os.path.dirname(run), exist_ok=True)
        os.mkdir(run, 0o700)
    except FileExistsError:
        return ""  # made meanwhile, by whom the folder's own look tells
    except OSError as error:
        remove_made(os.path.dirname(run), top if top != run else "")
        fail(f"cannot make the run folder {run}: {error.strerror}")
    try:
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
    return [pid for pid in other_processes() if path_in(pid, folder)]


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
    refuse(run, pid, uid, place, left=lambda: programs)


def hold_folder(run, made):
    """The descriptor of the run folder, looked at and locked (`made`: the topmost folder the hold
    made for it, "" when it made none)."""
    try:
        # Not through a symbolic link: the lock is on the folder the path names.
        folder = os.open(run, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError as error:
        fail(f"cannot hold the run folder {run}: {error.strerror}")
    # What is held is what is looked at: the folder on its descriptor, whoever made it and
    # whenever; then the folders above it, and that the path still names this folder.
    status = os.fstat(folder)
    look_at(folder, status, run, os.path.dirname(made) if made else None)
    look_up_from(os.path.dirname(run), run)
    try:
        named = os.lstat(run)
    except OSError:
        named = None
    if named is None or not same_file(named, status):
        fail(f"the run folder {run} was replaced while the run took it; RUN_DIR=/path/to/folder scripts/run"
             " takes another")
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


def take(run):
    """Holds the run folder: its descriptor and the path's hold, both inherited by every program
    the run starts, and the topmost folder made for it ("" when none was)."""
    check_place(run)
    path_hold = hold_path(run)
    made = make_folder(run)
    try:
        lock = hold_folder(run, made)
    except SystemExit:
        remove_made(run, made)
        raise
    for descriptor in (lock, path_hold.fileno() if path_hold else None):
        if descriptor is not None:
            os.set_inheritable(descriptor, True)
    return lock, path_hold, made
