"""Output that cannot be written (a full device, a full disk, a closed
descriptor) fails the run with one line that names the cause; a closed
standard output never lets a file the program opens take its place."""

import json
import os
import subprocess

import pytest

from conftest import ADMIN_PASSWORD, NOBODY
from test_cli import AsUser


def package(home):
    work = home / "work"
    work.mkdir()
    manifest = {"version": "1.2.3", "created_at": "2024-01-02T03:04:05", "contents": {}}
    (work / "manifest.json").write_text(json.dumps(manifest))
    subprocess.run(["tar", "-cf", home / "p.tar", "-C", work, "manifest.json"], check=True)
    subprocess.run(["zstd", "-q", "-f", home / "p.tar", "-o", home / "p.morvane"], check=True)
    return "p.morvane"


@pytest.mark.parametrize("command", [["--version"], ["--help"], ["firmware", "inspect"]], ids=" ".join)
def test_output_that_cannot_be_written_fails_the_run(rovial, home, unwritable, command):
    stdout, cause = unwritable
    args = [*command, package(home)] if command[0] == "firmware" else command
    result = rovial(*args, stdout=stdout, check=1)
    assert result.stderr == f"Error: cannot write the output: {cause}\n"
    # The log file never stood in for a closed standard output.
    log = (home / ".morvane" / "logs" / "rovial_ssh.log").read_text()
    assert "rovial version" not in log and "Usage" not in log and "Package:" not in log


@pytest.mark.parametrize("owned, line", [
    ([], "Failed to generate certificate: Cannot create directory 'rovial_output/ca': Permission denied"),
    (["rovial_output/ca"],
     "Failed to generate certificate: Cannot create directory 'rovial_output/certs': Permission denied"),
])
def test_a_directory_that_cannot_be_made_is_named_with_the_step_and_the_cause(nobody_home, owned, line):
    # As root every directory can be made: the run is the unprivileged
    # user's, in a directory of root's, where it owns only `owned`.
    cwd = nobody_home.parent
    for name in owned:
        (cwd / name).mkdir(parents=True)
        os.chown(cwd / name, NOBODY, NOBODY)
    run = AsUser(nobody_home, NOBODY)
    r = run("cert", "gen", "robot1", input="n\n", env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, cwd=cwd, check=1)
    assert r.stderr == line + "\n"
