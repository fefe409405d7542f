"""An SFTP server that misbehaves on command: a proxy in front of the test
SoC's real sftp-server, run as the SoC user's `Subsystem sftp` (see
HostileSftp.install), that passes every packet on both ways except where its
orders say otherwise.

The orders are the JSON object in ~/.hostile-sftp.json of the SoC user, read
as each SFTP session starts (several may be given at once):

  long_names: [count, size]  the first `count` READDIR requests of each
                             listing are answered by the proxy, each with one
                             regular file whose name is `size` bytes long
  duplicate_write: n         the reply to the n-th WRITE goes out twice
  no_posix_rename: true      VERSION without the posix-rename extension
  close_at: "REMOVE"         the session ends, the channel closes, when a
                             request of that type comes (it is not passed on)
  hold_at: "RENAME"          from a request of that type on (posix-rename
                             counts as RENAME) nothing more is passed on or
                             answered; ~/.hostile-sftp.held is then written
  open_failure: text         every OPEN that creates a file is answered
                             with SSH_FX_FAILURE and `text` (latin-1) as its
                             message
  remove_failure: [name, text]  every REMOVE of a file named `name` (in any
                             directory) is answered with
                             SSH_FX_PERMISSION_DENIED and `text` as its message
  rename_failure: [name, text]  every RENAME (posix-rename too) onto a file
                             named `name` is answered the same way
"""

import json
import os
import struct
import subprocess
import sys
import threading
from pathlib import Path

SFTP_SERVER = "/usr/lib/openssh/sftp-server"
ORDERS = ".hostile-sftp.json"
HELD = ".hostile-sftp.held"

INIT, VERSION, OPEN, CLOSE, READ, WRITE = 1, 2, 3, 4, 5, 6
REMOVE, RENAME, READDIR, STATUS, HANDLE, NAME, EXTENDED = 13, 18, 12, 101, 102, 104, 200
TYPES = {"REMOVE": REMOVE, "RENAME": RENAME, "WRITE": WRITE, "OPEN": OPEN, "CLOSE": CLOSE}
CREAT = 0x08
PERMISSION_DENIED = 3


def u32(v):
    return struct.pack(">I", v)


def string(b):
    return u32(len(b)) + b


def read_packet(stream):
    head = stream.read(4)
    if len(head) < 4:
        return None
    body = stream.read(struct.unpack(">I", head)[0])
    return body if body else None


def take_string(body, at):
    n = struct.unpack(">I", body[at:at + 4])[0]
    return body[at + 4:at + 4 + n], at + 4 + n


class Proxy:
    def __init__(self, orders, held_mark):
        self.orders = orders
        self.held_mark = held_mark
        self.out = sys.stdout.buffer
        self.out_lock = threading.Lock()
        self.server = subprocess.Popen([SFTP_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.types = {}  # request id -> type
        self.writes_answered = 0
        self.listed = {}  # directory handle -> READDIR requests answered here
        self.holding = False

    def send(self, body):
        with self.out_lock:
            if not self.holding:
                self.out.write(u32(len(body)) + body)
                self.out.flush()

    def replies(self):
        """Passes the real server's replies on, as the orders change them."""
        while (body := read_packet(self.server.stdout)) is not None:
            kind = body[0]
            if kind == VERSION and self.orders.get("no_posix_rename"):
                at, kept = 5, body[:5]
                while at < len(body):
                    name, at = take_string(body, at)
                    data, at = take_string(body, at)
                    if name != b"posix-rename@openssh.com":
                        kept += string(name) + string(data)
                body = kept
            self.send(body)
            if kind != VERSION and self.types.pop(struct.unpack(">I", body[1:5])[0], None) == WRITE:
                self.writes_answered += 1
                if self.writes_answered == self.orders.get("duplicate_write"):
                    self.send(body)

    def request_type(self, body):
        kind = body[0]
        if kind == EXTENDED and take_string(body, 5)[0] == b"posix-rename@openssh.com":
            return RENAME
        return kind

    def answered_here(self, body):
        """The reply of the proxy's own to request `body`, or None."""
        kind, request_id = body[0], body[1:5]
        if kind == OPEN and "open_failure" in self.orders:
            _, at = take_string(body, 5)
            if struct.unpack(">I", body[at:at + 4])[0] & CREAT:
                message = self.orders["open_failure"].encode("latin-1")
                return bytes([STATUS]) + request_id + u32(4) + string(message) + string(b"")
        if kind == REMOVE and "remove_failure" in self.orders:
            name, message = self.orders["remove_failure"]
            path, _ = take_string(body, 5)
            if path.rsplit(b"/", 1)[-1] == name.encode():
                return bytes([STATUS]) + request_id + u32(PERMISSION_DENIED) + string(message.encode()) + string(b"")
        if self.request_type(body) == RENAME and "rename_failure" in self.orders:
            name, message = self.orders["rename_failure"]
            at = 5 if kind == RENAME else take_string(body, 5)[1]
            _, at = take_string(body, at)
            path, _ = take_string(body, at)
            if path.rsplit(b"/", 1)[-1] == name.encode():
                return bytes([STATUS]) + request_id + u32(PERMISSION_DENIED) + string(message.encode()) + string(b"")
        if kind == READDIR and "long_names" in self.orders:
            count, size = self.orders["long_names"]
            handle, _ = take_string(body, 5)
            done = self.listed.get(handle, 0)
            if done < count:
                self.listed[handle] = done + 1
                name = (b"%08d" % done + b"n" * size)[:size]
                attrs = u32(0x04 | 0x08) + u32(0o100644) + u32(0) + u32(0)
                return bytes([NAME]) + request_id + u32(1) + string(name) + string(b"") + attrs
        return None

    def run(self):
        threading.Thread(target=self.replies, daemon=True).start()
        stdin = sys.stdin.buffer
        while (body := read_packet(stdin)) is not None:
            if self.holding:
                continue
            kind = self.request_type(body)
            if kind == TYPES.get(self.orders.get("close_at")):
                os._exit(0)
            if kind == TYPES.get(self.orders.get("hold_at")):
                with self.out_lock:
                    self.holding = True
                self.held_mark.write_text("")
                continue
            if (reply := self.answered_here(body)) is not None:
                self.send(reply)
                continue
            if kind != INIT:
                self.types[struct.unpack(">I", body[1:5])[0]] = kind
            self.server.stdin.write(u32(len(body)) + body)
            self.server.stdin.flush()
        # The client is gone: so is the real server's input.
        self.server.stdin.close()
        self.server.wait()


class HostileSftp:
    """Makes a SoC user's SFTP sessions go through this proxy."""

    def __init__(self, user):
        self.user = user

    def install(self):
        # sshd starts the subsystem as `bash -c <server>`, which reads
        # ~/.bashrc first when its input is the connection.
        bashrc = self.user.home / ".bashrc"
        hook = (f'[ "$BASH_EXECUTION_STRING" = {SFTP_SERVER} ] && '
                f'exec /usr/bin/python3 {Path(__file__).resolve()} serve\n')
        if hook not in bashrc.read_text():
            self.user._write_owned(bashrc, hook, 0o644, append=True)
        return self

    def order(self, **orders):
        self.user._write_owned(self.user.home / ORDERS, json.dumps(orders), 0o644)
        self.held.unlink(missing_ok=True)

    @property
    def held(self):
        return self.user.home / HELD


if __name__ == "__main__" and sys.argv[1:] == ["serve"]:
    home = Path(os.environ["HOME"])
    try:
        given = json.loads((home / ORDERS).read_text())
    except (OSError, ValueError):
        given = {}
    Proxy(given, home / HELD).run()
