"""The suite runs from wherever the checkout lies: under /tmp or /opt, which
the test namespace hides, under /root, which tests hide with their homes, or
at a path with spaces. Each case shows this checkout and its build at such a
place in a mount namespace of its own, hides the paths they were configured
at, and runs a few tests of the suite from there through
scripts/test-namespace, as scripts/test does."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import Runner, with_binds
from ssh_probe import Probe

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ROVIAL_BUILD_DIR") or SOURCE / "build")
PEER = os.environ.get("ROVIAL_TEST_PEER")

# What the nested runs take: tests that reach the sources (protoc reads the
# schema files), the build's helpers (the robot-server stand-in) and the test
# below, which runs the build's programs under a home over /root once the
# SoC's /home is mounted. The Zenoh shim's tests (cargo in the sources, its
# target directory in the build) in one case of the four, as they take a while.
NESTED = ["RobotServerMessages.ProtocReadsOurMessagesAndWeReadProtocs",
          "RobotServerPeerProgram.BeatsAnswersAsProgrammedAndRecordsTheQueries",
          "e2e.test_checkout_paths"]
PROBE_TEST = "the_build_stays_reachable_under_the_tests_own_mounts"


def test_the_build_stays_reachable_under_the_tests_own_mounts(soc_user, home):
    # soc_user: the SoC's /home is mounted. Each program runs with the test
    # home over /root.
    runner = Runner(home)
    runner.bind_root_home = True
    assert runner("--version", check=0).stdout.startswith("rovial ")
    login = Probe(home)("exec", soc_user.password, "echo reached", "--password-auth", "--user", soc_user.name)
    assert login.result == "reached\n", login.logs
    if PEER:
        peer = subprocess.run(with_binds([(home, "/root")], [PEER, "--help"]), capture_output=True, text=True,
                              timeout=60)
        assert peer.stdout.startswith("usage: rovial-test-peer"), (peer.stdout, peer.stderr)


def cmake_cache():
    """The build's CMake cache: each entry's value by its name."""
    values = {}
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        name, _, value = line.partition("=")
        values[name.split(":")[0]] = value
    return values


def configured():
    """The paths the build was configured at: the sources, the build and
    cargo's target directory (or None)."""
    values = cmake_cache()
    return values["CMAKE_HOME_DIRECTORY"], values["CMAKE_CACHEFILE_DIR"], values.get("ROVIAL_CARGO_TARGET_DIR")


# Shows the checkout ($1) and the build ($2) at $4/checkout and $4/build,
# $4 made under $3 (on an overlay whose changes go to a tmpfs on $5, so
# nothing is written there), hides the paths after that up to "--", then runs
# the rest.
SHOW_CHECKOUT = r'''
set -euo pipefail
source=$1 build=$2 place=$3 at=$4 scratch=$5
shift 5
# Held open: the overlay shows $3 without the mounts under it.
exec {source_fd}<"$source" {build_fd}<"$build"
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=$place,upperdir=$scratch/upper,workdir=$scratch/work" "$place"
mkdir -p "$at/checkout" "$at/build"
mount --no-canonicalize --bind "/proc/self/fd/$source_fd" "$at/checkout"
mount --no-canonicalize --bind "/proc/self/fd/$build_fd" "$at/build"
exec {source_fd}<&- {build_fd}<&-
# ctest's own records of the nested run stay apart from this run's.
[ ! -d "$at/build/Testing" ] || mount -t tmpfs tmpfs "$at/build/Testing"
while [ "$1" != -- ]; do mount -t tmpfs -o size=1m,mode=0755 tmpfs "$1"; shift; done
shift
exec "$@"
'''


@pytest.mark.parametrize("place, at, with_cargo", [
    ("/tmp", "/tmp/rovial checkout", True),
    ("/root", "/root/src/rovial", False),
    ("/opt", "/opt/rovial", False),
    ("/tmp", "/tmp/a b/c d", False),
], ids=["tmp", "root", "opt", "spaces"])
def test_the_suite_runs_from_a_checkout_under_a_hidden_path(tmp_path, place, at, with_cargo):
    selected = NESTED + (["zenoh_shim.cargo_test"] if with_cargo and PEER else [])
    regex = "^(" + "|".join(name.replace(".", r"\.") for name in selected) + ")$"
    env = {"PATH": os.environ["PATH"], "HOME": "/root", "LANG": "C.UTF-8",
           # Only the reachability test of this file, not these cases again.
           "PYTEST_ADDOPTS": f"-k {PROBE_TEST}"}
    run = from_checkout_at(tmp_path, place, at, env,
                           ["unshare", "--net", "--mount", "--fork", "--", f"{at}/checkout/scripts/test-namespace",
                            "-R", regex])
    output = run.stdout + run.stderr
    assert run.returncode == 0, output
    assert f"100% tests passed, 0 tests failed out of {len(selected)}" in output, output


def from_checkout_at(tmp_path, place, at, env, argv):
    """Runs `argv` with this checkout and its build shown at `at` under
    `place` (see SHOW_CHECKOUT), the paths they were configured at hidden."""
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    source, build, _ = configured()
    # A cargo target directory of its own stays where it was configured: it
    # is shared by checkouts, not moved with one.
    hidden = [p for p in (source, build) if os.path.isdir(p)]
    # The innermost first: one inside another is hidden before the other.
    hidden.sort(key=len, reverse=True)
    # The build named as scripts/test names it: "build" in the checkout, else
    # by its path.
    if build != f"{source}/build":
        env = {**env, "ROVIAL_BUILD_DIR": f"{at}/build"}
    return subprocess.run(list(map(str, ["unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
                                         SHOW_CHECKOUT, "bash", SOURCE, BUILD, place, at, scratch, *hidden, "--",
                                         *argv])),
                          capture_output=True, text=True, env=env, timeout=600)


@pytest.mark.parametrize("place, at", [("/root", "/root/src/rovial"), ("/opt", "/opt/rovial")], ids=["root", "opt"])
def test_the_send_benchmark_runs_from_a_checkout_under_a_hidden_path(tmp_path, place, at):
    # The benchmark's own home goes over /root, the namespace's tmpfs over /opt.
    env = {"PATH": os.environ["PATH"], "HOME": "/root", "LANG": "C.UTF-8"}
    run = from_checkout_at(tmp_path, place, at, env, ["python3", f"{at}/checkout/scripts/bench", "send",
                                                      "--send-runs", "1"])
    output = run.stdout + run.stderr
    assert run.returncode == 0, output
    for measured in ("send 20 MB file: rovial peak RSS", "send 200 MB file: speed of rovial / sftp",
                     "send 5,000 small files: speed of rovial / sftp"):
        assert measured in output, output


def test_the_builds_own_steps_take_a_path_that_a_shell_would_read_otherwise(tmp_path):
    # Quotes, a dollar sign and parentheses: each step of the build's own
    # gets its paths quoted for the shell that runs it.
    build = tmp_path / "build q'1 $HOME (x)"
    cache = cmake_cache()
    env = {"PATH": os.environ["PATH"], "HOME": "/root", "LANG": "C.UTF-8"}
    configure = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                f"-DROVIAL_CARGO={cache['ROVIAL_CARGO']}"],
                               capture_output=True, text=True, env=env, timeout=300)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    check = subprocess.run(["cmake", "--build", build, "--target", "rovial_layer_check"],
                           capture_output=True, text=True, env=env, timeout=300)
    assert check.returncode == 0, check.stdout + check.stderr
    assert (build / "layer-check.stamp").is_file()
