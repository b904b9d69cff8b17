"""The scratch files of scripts/run's steps: a file written whole or not at all is written into a
scratch file beside it, then renamed over it. A step killed meanwhile (kill -9) leaves the
scratch file behind; the next start removes what an earlier one left in the run folder (which
no other run uses meanwhile), and nothing else: only a file of this user's named exactly as one
is named here.
"""

import os
import re
import stat
import tempfile


def prefix(name):
    return f".{name}."


def made(folder, name):
    """A new owner-only scratch file for the file `name`, in `folder`: (descriptor, path)."""
    return tempfile.mkstemp(dir=folder, prefix=prefix(name))


def remove_left(folder, name):
    """Removes the scratch files for the file `name` that an earlier step left in `folder`."""
    # Named as mkstemp names them: the prefix, then eight of these characters.
    pattern = re.compile(re.escape(prefix(name)) + "[a-z0-9_]{8}")
    try:
        entries = os.listdir(folder)
    except OSError:
        return  # the step that writes there says why it cannot
    for entry in entries:
        if not pattern.fullmatch(entry):
            continue
        path = os.path.join(folder, entry)
        try:
            status = os.lstat(path)
            if stat.S_ISREG(status.st_mode) and status.st_uid == os.geteuid():
                os.unlink(path)
        except OSError:
            continue
