"""A directory on a small file system of its own, filled up to a chosen
number of free bytes: a full disk for one test (tests run as root in their
namespace)."""

import errno
import os
import subprocess
from contextlib import contextmanager

PAGE = 4096


class Disk:
    def __init__(self, path):
        self.path = path
        self.filler = path / ".filler"

    def leave(self, free):
        """Fills the file system with .filler, then frees `free` bytes of it."""
        self.filler.unlink(missing_ok=True)
        with open(self.filler, "wb", buffering=0) as f:
            for _ in range(1 << 20):  # far more pages than any small tmpfs has
                try:
                    f.write(b"\0" * PAGE)
                except OSError as e:
                    assert e.errno == errno.ENOSPC
                    break
            f.truncate(max(0, os.fstat(f.fileno()).st_size // PAGE * PAGE - free))


@contextmanager
def full_disk(path, free=0, size="256k"):
    """A tmpfs of `size` mounted on `path` (made when missing) with `free`
    bytes left."""
    path.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path], check=True)
    try:
        disk = Disk(path)
        disk.leave(free)
        yield disk
    finally:
        subprocess.run(["umount", path], check=True)
