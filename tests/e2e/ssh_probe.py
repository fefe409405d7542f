"""Runs tests/helpers/rovial_ssh_probe (the SSH library, one operation per
run) with a temporary HOME, also mounted over /root, and a private
/etc/morvane, as root or as another user."""

import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from conftest import base_env, with_binds

BUILD = Path(os.environ.get("ROVIAL_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
PROBE = BUILD / "tests" / "rovial_ssh_probe"


@dataclass
class ProbeRun:
    result: object
    error: dict
    logs: list          # (LEVEL, message) in the order logged
    stdout_lines: list  # lines printed before the JSON result
    returncode: int

    def messages(self, level=None):
        return [m for lv, m in self.logs if level is None or lv == level]


class Probe:
    def __init__(self, home):
        self.home = Path(home)
        # Same place as the rovial runner's, so both see one /etc/morvane.
        self.etc = self.home.parent / "etc-morvane"
        self.etc.mkdir(exist_ok=True)

    @property
    def store(self):
        """The key store directory as the probe sees /etc/morvane/keys."""
        return self.etc / "keys"

    def argv(self, *args, as_user=None):
        inner = [str(PROBE), *map(str, args)]
        if as_user is not None:
            inner = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups", *inner]
        # The home over /root too: known hosts live in the user database's home.
        return with_binds([(self.etc, "/etc/morvane"), (self.home, "/root")], inner)

    def __call__(self, *args, input=None, env=None, as_user=None, timeout=120):
        proc = subprocess.run(self.argv(*args, as_user=as_user), input=input, capture_output=True, timeout=timeout,
                              env=base_env(self.home, **(env or {})))
        lines = proc.stdout.decode().splitlines()
        assert lines, (proc.returncode, proc.stderr.decode(errors="replace"))
        out = json.loads(lines[-1])
        logs = [tuple(line.split("|", 1)) for line in proc.stderr.decode(errors="replace").splitlines() if "|" in line]
        return ProbeRun(out.get("result"), out.get("error"), logs, lines[:-1], proc.returncode)
