"""scripts/run's settings: sets in the run folder's tessan.conf the members the run needs, and
prints the base topic; or puts back what the file held before the run changed it.

    python3 conf.py RUN_FOLDER MODE BROKER_PORT TCP_PORT
    python3 conf.py RUN_FOLDER restore

The run sets "mqtt" "enabled" and "url", "tcp" "enabled" (and "listen_port" for "tcp"),
"rfid" "device" and "samKeyStorePath", and "samManager" "keyCacheFile". The TCP service serves
OrvoDESv1 cards only, and only those its card types map from the application 000003: "tcp"
sets its own "rfid" "cardTypes" (saying so when it replaces a user's), and the next "mqtt" run
removes that one and keeps any other. "tcp" says so too when its port replaces a user's.

Only those members change, in place: the rest of the file stays as the user wrote it, byte for
byte (text in any script, the form of each number, the order and the indentation, a byte-order
mark), and a tessan.conf that is a symbolic link stays one, the file it names being written. A
file that is not this user's to write (read-only, another user's, or named by a link another
user made) is refused by name, never replaced. A file the program would refuse (larger than it
reads, not strict JSON, nested deeper than it takes, not an object or a section not an object)
is refused before anything is written, and so is one that the changes would make larger than
the program reads. The file is written whole or not at all, keeping its owner, group, mode and
ACL, exactly: one without an ACL gets none, whatever the default ACL of its folder (which a file
made there takes); a new one is owner-only (it may hold passwords and keys).

A setting of the wrong type or out of range is the program's to refuse, as it starts: the bytes
the file held before this change are kept beside it ("tessan.conf.kept", owner-only, until the
service is ready), so that "restore" can leave the file as it was when the run ends before the
service is ready, however it ends. "restore" puts them back only while the file holds what this
run wrote (an edit made meanwhile is never lost), and ends with 1 when it did not put them
back, saying why. A kept copy that an earlier start left (one killed, or one that could not put
the bytes back as it ended) is handed back by the next start before anything else ("recover"):
put back while the file holds what that start wrote. A kept copy is never thrown away: when
the file changed since, it is left as it is and the kept bytes are saved beside it, named
("tessan.conf.saved"); whichever it was is said in one line. "recover" also removes the scratch
file a step killed half-way (kill -9) recorded making (scratch.py).

    python3 conf.py RUN_FOLDER recover

None is stopped half-way: each ignores SIGINT, SIGTERM and SIGHUP (scripts/run's own handling
of them puts the file back once it has ended). What each says goes out whole or not at all
(output.py): a terminal closed meanwhile, or a run killed that reads the base topic, fails none.
"""

import errno
import grp
import hashlib
import json
import math
import os
import pwd
import re
import signal
import socket
import stat
import sys

import scratch
from output import fail, say, tell

# What the program reads (IPC::Config::MaxFileBytes, VariantJson::maxDepth).
MAX_FILE_BYTES = 1024 * 1024
MAX_DEPTH = 256
# Every section the program reads: each must be an object.
SECTIONS = ("mqtt", "tcp", "rfid", "keys", "samManager")
BOM = b"\xef\xbb\xbf"
TCP_CARD_TYPES = {"ultralight": ["OrvoLUC", "OrvoLUCv2"], "desfire": {"000003": "OrvoDESv1"}}


class Refused(Exception):
    pass


class Node:
    """A value of the document: its Python value and where its text lies; for an object, its
    members as (name, name's start, value node), in the file's order."""

    def __init__(self, value, start, end, members=None):
        self.value, self.start, self.end, self.members = value, start, end, members

    def last(self, name):
        """The member `name` as the program takes it (the last of that name), or None."""
        for member in reversed(self.members):
            if member[0] == name:
                return member
        return None


NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")
PLAIN = re.compile(r'[^"\\\x00-\x1f]*')
ESCAPES = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
WHITESPACE = " \t\n\r"


class Parser:
    """Strict JSON (RFC 8259) as the program reads it, keeping where each value lies."""

    def __init__(self, text):
        self.text, self.at = text, 0

    def error(self, cause="syntax error"):
        line = self.text.count("\n", 0, self.at) + 1
        column = self.at - (self.text.rfind("\n", 0, self.at) + 1) + 1
        # The place only: the text may hold passwords.
        raise Refused(f"{cause} at line {line}, column {column}")

    def skip(self):
        while self.at < len(self.text) and self.text[self.at] in WHITESPACE:
            self.at += 1

    def document(self):
        self.skip()
        node = self.value(0)
        self.skip()
        if self.at != len(self.text):
            self.error()
        return node

    def value(self, depth):
        if depth > MAX_DEPTH:
            raise Refused(f"it is nested deeper than {MAX_DEPTH} levels")
        if self.at >= len(self.text):
            self.error()
        start, first = self.at, self.text[self.at]
        if first == "{":
            return self.object(depth)
        if first == "[":
            return self.array(depth)
        if first == '"':
            return Node(self.string(), start, self.at)
        for word, value in (("true", True), ("false", False), ("null", None)):
            if self.text.startswith(word, start):
                self.at += len(word)
                return Node(value, start, self.at)
        match = NUMBER.match(self.text, start)
        if not match:
            self.error()
        self.at = match.end()
        number = float(match.group()) if match.group(1) or match.group(2) else int(match.group())
        if isinstance(number, int) and not -(2**63) <= number < 2**64:
            number = float(match.group())  # as the program takes it: a double
        if math.isinf(number):
            self.at = start
            self.error("a number too large for JSON")
        return Node(number, start, self.at)

    def expect(self, char):
        self.skip()
        if not self.text.startswith(char, self.at):
            self.error()
        self.at += 1

    def object(self, depth):
        start, members, value = self.at, [], {}
        self.at += 1
        self.skip()
        if self.text.startswith("}", self.at):
            self.at += 1
            return Node(value, start, self.at, members)
        while True:
            self.skip()
            if not self.text.startswith('"', self.at):
                self.error()
            name_start = self.at
            name = self.string()
            self.expect(":")
            self.skip()
            node = self.value(depth + 1)
            members.append((name, name_start, node))
            value[name] = node.value
            self.skip()
            if self.text.startswith(",", self.at):
                self.at += 1
                continue
            self.expect("}")
            return Node(value, start, self.at, members)

    def array(self, depth):
        start, items = self.at, []
        self.at += 1
        self.skip()
        if self.text.startswith("]", self.at):
            self.at += 1
            return Node(items, start, self.at)
        while True:
            self.skip()
            items.append(self.value(depth + 1).value)
            self.skip()
            if self.text.startswith(",", self.at):
                self.at += 1
                continue
            self.expect("]")
            return Node(items, start, self.at)

    def string(self):
        self.at += 1
        parts = []
        while True:
            plain = PLAIN.match(self.text, self.at)
            parts.append(plain.group())
            self.at = plain.end()
            if self.at >= len(self.text):
                self.error()
            char = self.text[self.at]
            if char == '"':
                self.at += 1
                return "".join(parts)
            if char != "\\":
                self.error()  # a control character
            escape = self.text[self.at + 1:self.at + 2]
            if escape in ESCAPES:
                parts.append(ESCAPES[escape])
                self.at += 2
                continue
            if escape != "u":
                self.error()
            code = self.unicode_escape()
            if 0xDC00 <= code <= 0xDFFF:
                self.error()
            if 0xD800 <= code <= 0xDBFF:
                if not self.text.startswith("\\u", self.at):
                    self.error()
                low = self.unicode_escape()
                if not 0xDC00 <= low <= 0xDFFF:
                    self.error()
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)
            parts.append(chr(code))

    def unicode_escape(self):
        digits = self.text[self.at + 2:self.at + 6]
        if len(digits) != 4 or not all(c in "0123456789abcdefABCDEF" for c in digits):
            self.error()
        self.at += 6
        return int(digits, 16)


def same(a, b):
    """One JSON value and of one type (true is not 1, 1.0 is not 1)."""
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


class Editor:
    """Changes to members of the objects of one text, made at once, each where it lies and in
    the layout of the members around it; the rest of the text stays as it is."""

    def __init__(self, text):
        self.text = text
        self.newline = "\r\n" if "\r\n" in text else "\n"
        self.changes = []  # (start, end, new text)
        self.added = {}  # id of an object node: (the node, [(name, value)])

    def set(self, node, name, value):
        """`name` in the object `node` becomes `value`, added after its last member when it is
        not there."""
        member = node.last(name)
        if not member:
            self.added.setdefault(id(node), (node, []))[1].append((name, value))
        elif not same(member[2].value, value):
            multiline, indent, step, _, _ = self.layout(node)
            self.changes.append((member[2].start, member[2].end, self.render(value, indent, step, multiline)))

    def remove(self, node, name):
        """The member `name` (the last of that name) leaves the object `node`, with the comma
        and blanks that set it apart."""
        member = node.last(name)
        index = node.members.index(member)
        if index > 0:
            start, end = node.members[index - 1][2].end, member[2].end
        elif len(node.members) > 1:
            start, end = member[1], node.members[1][1]
        else:
            start, end = node.start + 1, member[2].end
        self.changes.append((start, end, ""))

    def result(self):
        for node, members in self.added.values():
            self.add(node, members)
        text = self.text
        for start, end, new in sorted(self.changes, key=lambda change: change[0], reverse=True):
            text = text[:start] + new + text[end:]
        return text

    def line_indent(self, at):
        line = self.text.rfind("\n", 0, at) + 1
        return re.match(r"[ \t]*", self.text[line:at]).group()

    def string_end(self, start):
        parser = Parser(self.text)
        parser.at = start
        parser.string()
        return parser.at

    def layout(self, node):
        """How the members of the object `node` are laid out: (one a line, their indentation,
        one step of indentation, what sets two members apart, what sets a name from its value)."""
        own = self.line_indent(node.start)
        if not node.members:
            multiline = "\n" in self.text[node.start:node.end]
            return multiline, own + "    ", "    ", None, ": "
        name_start, value = node.members[-1][1], node.members[-1][2]
        multiline = "\n" in self.text[node.start:name_start]
        indent = self.line_indent(name_start) if multiline else ""
        step = indent[len(own):] if multiline and indent.startswith(own) and len(indent) > len(own) else "    "
        between = self.text[self.string_end(name_start):value.start]
        if len(node.members) > 1:
            apart = self.text[node.members[-2][2].end:name_start]
        else:
            apart = "," + self.newline + indent if multiline else ", "
        return multiline, indent, step, apart, between

    def render(self, value, indent, step, multiline):
        if not multiline or not isinstance(value, (dict, list)) or not value:
            return json.dumps(value, ensure_ascii=False)
        return json.dumps(value, ensure_ascii=False, indent=step).replace("\n", self.newline + indent)

    def add(self, node, members):
        multiline, indent, step, apart, between = self.layout(node)
        texts = [json.dumps(name, ensure_ascii=False) + between + self.render(value, indent, step, multiline)
                 for name, value in members]
        if node.members:
            end = node.members[-1][2].end
            self.changes.append((end, end, "".join(apart + text for text in texts)))
        elif multiline:
            own = self.line_indent(node.start)
            self.changes.append((node.start + 1, node.end - 1, self.newline + indent +
                                 ("," + self.newline + indent).join(texts) + self.newline + own))
        else:
            self.changes.append((node.start + 1, node.end - 1, ", ".join(texts)))


def read(path):
    """The file's bytes; None when there is none. Refused when the program would not read it."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        if os.path.islink(path):
            raise Refused(f"it is a symbolic link to {os.path.realpath(path)}, which does not exist")
        return None
    except OSError as error:
        raise Refused(error.strerror)
    with os.fdopen(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise Refused("it is not a file")
        data = file.read(MAX_FILE_BYTES + 1)
    if len(data) > MAX_FILE_BYTES:
        raise Refused(f"it is larger than {MAX_FILE_BYTES} bytes, which tessan does not read")
    return data


def parse(data):
    """(the byte-order mark or b"", the text after it, its root object)."""
    mark = BOM if data.startswith(BOM) else b""
    try:
        text = data[len(mark):].decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refused(f"it is not UTF-8 text (byte {error.start + len(mark) + 1})")
    if not text.strip(WHITESPACE):
        raise Refused("it is empty")
    root = Parser(text).document()
    if not isinstance(root.value, dict):
        raise Refused("it is not a JSON object")
    for name in SECTIONS:
        member = root.last(name)
        if member and not isinstance(member[2].value, dict):
            raise Refused(f'its "{name}" is not a JSON object')
    return mark, text, root


def check_writable(path):
    """Refused unless the file is this user's to write: a file of this user's own that its owner
    may write, named by the path itself or by a link this user made (the run folder is this
    user's alone, see hold.py, but a link may lead anywhere)."""
    link = os.lstat(path)
    if stat.S_ISLNK(link.st_mode) and link.st_uid != os.geteuid():
        raise Refused(f"it is a symbolic link that user {user_of(link.st_uid)} made")
    target = os.stat(path)
    if target.st_uid != os.geteuid():
        raise Refused(f"it belongs to user {user_of(target.st_uid)}")
    if not target.st_mode & stat.S_IWUSR:
        raise Refused("it is read-only")


def user_of(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def write(path, data):
    """Whole or not at all, into the file a symbolic link names; the file keeps its owner, group,
    mode and ACL (a new one is owner-only)."""
    target = os.path.realpath(path)
    try:
        like = os.stat(target)
    except FileNotFoundError:
        like = None
    replace(os.path.dirname(path), target, data, like)


ACL = "system.posix_acl_access"


def replace(run, target, data, like=None):
    """The file `target` holds `data`, whole or not at all (a scratch file beside it takes its
    place); with the owner, group, mode and ACL of the status `like`, or owner-only."""
    descriptor, written = scratch.made(run, os.path.dirname(target), "tessan.conf")
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            if like is not None:
                take_on(file.fileno(), target, like)
            else:
                give_acl(file.fileno(), None)
            os.fsync(file.fileno())
        os.replace(written, target)
    except BaseException:
        try:
            os.unlink(written)
        except OSError:
            pass
        raise
    finally:
        scratch.done(run)


def take_on(descriptor, target, like):
    """The file open on `descriptor` gets the owner, group, mode and ACL that `target` has (its
    status `like`)."""
    try:
        os.fchown(descriptor, like.st_uid, like.st_gid)
    except PermissionError:
        raise OSError(errno.EPERM, f"cannot keep its group {group_of(like.st_gid)}, which this user is not in")
    try:
        acl = os.getxattr(target, ACL)
    except OSError as error:
        if error.errno not in NO_ACL:
            raise
        acl = None
    give_acl(descriptor, acl)
    # After the ACL: with one, the mode's group bits are its mask, as the file had them.
    os.fchmod(descriptor, stat.S_IMODE(like.st_mode))


# What getxattr says of a file without an ACL, or on a file system without ACLs.
NO_ACL = (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP)


def give_acl(descriptor, acl):
    """The file open on `descriptor` gets the access ACL `acl` (as the kernel stores it), or none:
    a file made in a folder with a default ACL starts with that one, which would let others in."""
    if acl is not None:
        os.setxattr(descriptor, ACL, acl)
        return
    try:
        os.removexattr(descriptor, ACL)
    except OSError as error:
        if error.errno not in NO_ACL:
            raise


def group_of(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def kept_path(run):
    return os.path.join(run, "tessan.conf.kept")


def discard(path):
    # Looked for first: on a read-only place, removing a name that is not there fails too.
    if os.path.lexists(path):
        os.unlink(path)


def keep(run, data, new):
    """Keeps `data`, the file's bytes before the run writes `new` over them: the digest of `new`
    on a line, then `data`."""
    replace(run, kept_path(run), digest_of(new) + b"\n" + data)


def kept(run):
    """(the digest of what the run wrote, the bytes the file held before), or None."""
    try:
        with open(kept_path(run), "rb") as file:
            digest, _, data = file.read().partition(b"\n")
    except FileNotFoundError:
        return None
    return digest, data


def digest_of(data):
    return hashlib.sha256(data).hexdigest().encode("ascii")


def hand_back(run, path, now):
    """The bytes kept in tessan.conf.kept, back in the file while it holds what the run that kept
    them wrote; saved beside it, named, when it holds anything else (`now`: its bytes, None when
    there is none). What was done, for the caller to say: "put back", the path of the saved
    copy, or None (the file holds those bytes already)."""
    digest, data = kept(run)
    if now == data:
        outcome = None
    elif now is not None and digest_of(now) == digest:
        write(path, data)
        outcome = "put back"
    else:
        outcome = save_aside(run, data)
    os.unlink(kept_path(run))
    return outcome


def restore(run):
    """The file's bytes before configure() changed them, back in it (see the module's text)."""
    path = os.path.join(run, "tessan.conf")
    if kept(run) is None:
        sys.exit(1)  # the run made the file
    try:
        outcome = hand_back(run, path, read(path))
    except Refused as refused:
        fail(f"run: {path} cannot be put back as it was: {refused}")
    except OSError as error:
        fail(f"run: {path} cannot be put back as it was: {error.strerror}; what it held stays in"
                 f" {kept_path(run)}, for the next start")
    if outcome not in (None, "put back"):
        fail(f"run: {path} changed after the run wrote it, so it is left as it is now; what it held before"
                 f" the run is in {outcome}")


def recover(run):
    """What an earlier start left in tessan.conf.kept (it was killed, or could not put it back as
    it ended): put back while the file holds what that start wrote; saved beside it, named, when
    the file changed since. Said in one line either way."""
    path = os.path.join(run, "tessan.conf")
    # What a step killed half-way (kill -9) left: a scratch file of the file, its kept copy or a
    # state file.
    scratch.remove_recorded(run)
    if kept(run) is None:
        return
    try:
        now = read(path)
    except Refused:
        now = None
    try:
        outcome = hand_back(run, path, now)
    except OSError as error:
        fail(f"run: cannot hand back what {path} held before an earlier start changed it: {error.strerror};"
                 f" it stays in {kept_path(run)}")
    if outcome == "put back":
        tell(f"run: {path} got back what it held before an earlier start changed it (that start ended"
             " without putting it back)")
    elif outcome is not None:
        tell(f"run: an earlier start left what {path} held before it changed it; the file changed since, so it"
             f" is left as it is, and those bytes are in {outcome}")


def save_aside(run, data):
    """`data` in a new owner-only file beside tessan.conf; its path."""
    for number in range(1000):
        saved = os.path.join(run, "tessan.conf.saved" + (f".{number}" if number else ""))
        try:
            descriptor = os.open(saved, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        except FileExistsError:
            continue
        try:
            with os.fdopen(descriptor, "wb") as file:
                give_acl(file.fileno(), None)
                file.write(data)
                file.flush()
                os.fsync(file.fileno())
        except BaseException:
            os.unlink(saved)
            raise
        return saved
    raise OSError(errno.EEXIST, "too many tessan.conf.saved files")


def probe_tcp_port(tcp_port, localonly):
    """Exits when the TCP service could not bind its port."""
    # Checked as the service binds it (SO_REUSEADDR): a port that only closed connections hold
    # (TIME-WAIT) is free for it.
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("0.0.0.0" if localonly is False else "127.0.0.1", int(tcp_port)))
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            fail(f"run: TCP port {tcp_port} is in use; TCP_PORT=N scripts/run tcp takes another")
        fail(f"run: TCP port {tcp_port} cannot be used: {error.strerror}; TCP_PORT=N scripts/run tcp takes another")
    finally:
        probe.close()


def configure(run, mode, port, tcp_port):
    path = os.path.join(run, "tessan.conf")
    try:
        run.encode("utf-8")
    except UnicodeEncodeError:
        fail(f"run: the run folder's path is not UTF-8 text, which {path} cannot hold;"
                 " RUN_DIR=/path/to/folder scripts/run takes another")
    try:
        data = read(path)
        mark, text, root = parse(data) if data is not None else (b"", "{}", Parser("{}").document())
    except Refused as refused:
        fail(f"run: {path} is not a file tessan reads: {refused}; mend it, or delete it for a new one")
    settings = {
        "mqtt": {"enabled": True, "url": f"tcp://127.0.0.1:{port}"},
        "tcp": {"enabled": mode == "tcp"},
        "rfid": {"device": f"{run}/reader", "samKeyStorePath": f"{run}/keystore"},
        "samManager": {"keyCacheFile": f"{run}/ks.dat"},
    }
    rfid = root.last("rfid")
    own_card_types = rfid and rfid[2].last("cardTypes")
    # What the run replaces of the user's own, said once it is written.
    replaced = []
    if mode == "tcp":
        settings["tcp"]["listen_port"] = int(tcp_port)
        tcp = root.last("tcp")
        own_port = tcp and tcp[2].last("listen_port")
        if own_port and not same(own_port[2].value, int(tcp_port)):
            replaced.append(f'run: "tcp" "listen_port" in {path} replaced by {tcp_port} (TCP_PORT=N scripts/run tcp'
                            f" takes another); it held: {json.dumps(own_port[2].value, ensure_ascii=False)}")
        probe_tcp_port(tcp_port, root.value.get("tcp", {}).get("localonly"))
        if own_card_types and not same(own_card_types[2].value, TCP_CARD_TYPES):
            replaced.append(f'run: "rfid" "cardTypes" in {path} replaced by the one the TCP service needs; it held:\n'
                            f"run:   {json.dumps(own_card_types[2].value, ensure_ascii=False)}")
        settings["rfid"]["cardTypes"] = TCP_CARD_TYPES
    elif own_card_types and same(own_card_types[2].value, TCP_CARD_TYPES):
        # Removed first, so that the members set next find the object as it is then.
        removal = Editor(text)
        removal.remove(rfid[2], "cardTypes")
        text = removal.result()
        root = Parser(text).document()

    if data is None:
        new = (json.dumps(settings, indent=4, ensure_ascii=False) + "\n").encode("utf-8")
    else:
        edit = Editor(text)
        for name, members in settings.items():
            section = root.last(name)
            for member, value in members.items() if section else ():
                edit.set(section[2], member, value)
            if not section:
                edit.set(root, name, members)
        new = mark + edit.result().encode("utf-8")
    if new != data:
        if data is not None:
            try:
                check_writable(path)
            except Refused as refused:
                fail(f"run: {path} is not this user's to write: {refused}; the run writes only its own files"
                         " (make it writable, or delete it for a new one)")
        if len(new) > MAX_FILE_BYTES:
            fail(f"run: {path} would be larger than {MAX_FILE_BYTES} bytes, which tessan does not read,"
                     " with the settings the run sets; make it smaller")
    try:
        if data is not None:
            keep(run, data, new)
        if new != data:
            write(path, new)
    except OSError as error:
        discard(kept_path(run))
        fail(f"run: cannot write {path}: {error.strerror}")
    for said in replaced:
        tell(said)
    say(root.value.get("mqtt", {}).get("base", "orvo/rfid"))


for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, signal.SIG_IGN)
if sys.argv[2:] == ["restore"]:
    restore(sys.argv[1])
elif sys.argv[2:] == ["recover"]:
    recover(sys.argv[1])
else:
    configure(*sys.argv[1:])
