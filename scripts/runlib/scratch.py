"""The scratch files of scripts/run's steps: a file written whole or not at all is written into a
scratch file beside it, then renamed over it. A step killed meanwhile (kill -9) leaves its
scratch file behind, so it records the scratch file's path before it makes it (in RECORD, in the
run folder) and takes the record away once the file is renamed or removed. The next start
removes the file the record names (while it is a file of this user's), and nothing else: a file
of the user's named like a scratch file (".card.json.20261218") is never touched.

The steps run one after another, each writing one file at a time: the record names one path.
"""

import os
import secrets
import stat

RECORD = "run.scratch"
NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"


def record_path(run):
    return os.path.join(run, RECORD)


def record(run, path):
    """`path` in the record, whole, before anything is made there."""
    descriptor = os.open(record_path(run), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(os.fsencode(path))
            file.flush()
            os.fsync(file.fileno())
    except BaseException:
        done(run)
        raise


def done(run):
    """Takes the record away: its scratch file was renamed, removed or never made."""
    try:
        os.unlink(record_path(run))
    except FileNotFoundError:
        pass


def made(run, folder, name):
    """A new owner-only scratch file for the file `name` in `folder` (the run folder, or the one a
    link leads to), recorded in the run folder `run`: (descriptor, path)."""
    while True:
        path = os.path.join(folder, f".{name}." + "".join(secrets.choice(NAME_CHARACTERS) for _ in range(8)))
        record(run, path)
        try:
            return os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600), path
        except FileExistsError:
            done(run)  # not made: another name
        except BaseException:
            done(run)
            raise


def remove_recorded(run):
    """Removes the scratch file an earlier start recorded and left (it was killed), and the
    record; only a regular file of this user's."""
    try:
        with open(record_path(run), "rb") as file:
            path = os.fsdecode(file.read())
    except FileNotFoundError:
        return
    except OSError:
        return  # the step that writes there says why it cannot
    try:
        status = os.lstat(path) if path else None
        if status and stat.S_ISREG(status.st_mode) and status.st_uid == os.geteuid():
            os.unlink(path)
    except OSError:
        pass
    try:
        done(run)
    except OSError:
        pass
