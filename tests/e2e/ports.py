"""Loopback ports for the tests' own listeners, which must know their port
before they listen (a peer's address in another's configuration).

A port that was free a moment ago is not enough: between its release and
the listen, a parallel test's socket can take it (the kernel picks the
source port of a connection and a bind to port 0 from its own range).
These ports come from a range below that range (32768-60999 unless set
otherwise), which scripts/test-namespace also reserves from the kernel's
picks; within a run (ROVIAL_TEST_RUN_DIR) each is given once, to one test,
by a claim file that only one process can create. The unit tests
(tests/unit/zenoh_fixture.hpp) and the Zenoh shim's (zenoh-shim/test_ports.rs)
take theirs the same way, from the same range and claims."""

import os
import random
import socket
from pathlib import Path

FIRST, LAST = 20000, 29999
# Outside a run: the ports this process gave.
_given = set()


def _claim(port):
    run_dir = os.environ.get("ROVIAL_TEST_RUN_DIR")
    if not run_dir:
        if port in _given:
            return False
        _given.add(port)
        return True
    claims = Path(run_dir) / "ports"
    claims.mkdir(exist_ok=True)
    try:
        os.close(os.open(claims / str(port), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    except FileExistsError:
        return False
    return True


def _listenable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A TCP port on 127.0.0.1 for this test alone."""
    count = LAST - FIRST + 1
    start = random.randrange(count)
    for step in range(count):
        port = FIRST + (start + step) % count
        if _claim(port) and _listenable(port):
            return port
    raise RuntimeError(f"no free test port left in {FIRST}-{LAST}")
