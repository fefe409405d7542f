"""Runs rovial (or any program) with private directories bind-mounted over
/etc/environment.d and /etc/profile.d, so each test sees its own robot
environment file and login profile and the test namespace's stay untouched."""

import os
import subprocess
from pathlib import Path

from conftest import NOBODY, ROVIAL, Runner  # noqa: F401 (NOBODY for the tests)

ENV_FILE_NAME = "99-morvane-robot.conf"
PROFILE_NAME = "10-morvane-robot.sh"
PROFILE_TEXT = """\
# Source robot environment variables
if [ -f "/etc/environment.d/99-morvane-robot.conf" ]; then
    while IFS= read -r line; do
        # Skip comments and empty lines
        if [ -z "$line" ]; then
            continue  # Skip empty lines
        elif [[ "$line" == '#'* ]]; then
            continue  # Skip comment lines
        else
            export "$line"
        fi
    done < "/etc/environment.d/99-morvane-robot.conf"
fi
"""

class RobotDirs:
    def __init__(self, base):
        self.env_dir = Path(base) / "environment.d"
        self.profile_dir = Path(base) / "profile.d"
        for d in (self.env_dir, self.profile_dir):
            d.mkdir(parents=True, exist_ok=True)
            d.chmod(0o755)
        self.profile_read_only = False

    @property
    def env_file(self):
        return self.env_dir / ENV_FILE_NAME

    @property
    def profile(self):
        return self.profile_dir / PROFILE_NAME

    def wrap(self, argv, as_user=None):
        if as_user is not None:
            argv = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups", *argv]
        script = 'mount --bind "$0" /etc/environment.d && mount --bind "$1" /etc/profile.d'
        if self.profile_read_only:
            script += " && mount -o remount,bind,ro /etc/profile.d"
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                script + ' && shift && exec "$@"', str(self.env_dir), str(self.profile_dir), *argv]

    def login_value(self, name="ROBOT_NAME"):
        """The variable as a login shell that reads the profile sees it."""
        script = f'. /etc/profile.d/{PROFILE_NAME}; printf %s "${name}"'
        return subprocess.run(self.wrap(["bash", "-c", script]), capture_output=True, check=True).stdout


class RobotRunner(Runner):
    """rovial inside the private robot directories of `dirs`."""

    def __init__(self, home, dirs, as_user=None):
        super().__init__(home)
        self.settings = None
        self.dirs = dirs
        self.as_user = as_user

    def argv(self, args):
        return self.dirs.wrap([ROVIAL, *map(str, args)], self.as_user)


def mode(path):
    return os.stat(path).st_mode & 0o7777
