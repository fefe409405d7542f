"""Output that cannot be written (a full device, a full disk, a closed
descriptor) fails the run with one line that names the cause; a closed
standard output never lets a file the program opens take its place."""

import json
import subprocess

import pytest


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
