"""The ports the tests' own listeners take (ports.py): each test's alone,
and never one the kernel gives a socket that names none."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import ports

HERE = Path(__file__).resolve().parent


def kernel_picks():
    """The ports the kernel may give a socket that names none (a bind to
    port 0, a connection's source port)."""
    low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    picks = set(range(low, high + 1))
    for part in Path("/proc/sys/net/ipv4/ip_local_reserved_ports").read_text().strip().split(","):
        if part:
            first, _, last = part.partition("-")
            picks -= set(range(int(first), int(last or first) + 1))
    return picks


def test_parallel_tests_get_ports_of_their_own_that_the_kernel_never_picks(tmp_path, monkeypatch):
    mine = {ports.free_port() for _ in range(32)}
    assert len(mine) == 32
    assert not mine & kernel_picks()

    # Every other port claimed already, by a helper of any language: eight
    # processes at once, as ctest runs the test files, get exactly these,
    # then there is none left.
    claims = tmp_path / "ports"
    claims.mkdir()
    for port in range(ports.FIRST, ports.LAST + 1):
        if port not in mine:
            (claims / str(port)).touch()
    env = {**os.environ, "ROVIAL_TEST_RUN_DIR": str(tmp_path)}
    code = "import ports; print(*(ports.free_port() for _ in range(4)))"
    procs = [subprocess.Popen([sys.executable, "-c", code], cwd=HERE, env=env, stdout=subprocess.PIPE, text=True)
             for _ in range(8)]
    given = [int(port) for proc in procs for port in proc.communicate(timeout=60)[0].split()]
    assert sorted(given) == sorted(mine)
    monkeypatch.setenv("ROVIAL_TEST_RUN_DIR", str(tmp_path))
    with pytest.raises(RuntimeError, match=f"no free test port left in {ports.FIRST}-{ports.LAST}"):
        ports.free_port()
