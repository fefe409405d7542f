"""What the tests of SoC updates share: the test SoC with stub systemctl,
journalctl, pgrep, pkill, mv and cp for robot-server.service, an old server in
/opt (locked, since /opt is one for every test file of the namespace), and
runners of rovial and of the updater probe."""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import ROVIAL, Runner, base_env
from soc import run_lock

BUILD = Path(os.environ.get("ROVIAL_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
PROBE = BUILD / "tests" / "rovial_soc_updater_probe"
REMOTE = Path("/opt/robot-server")
BACKUP = Path("/opt/robot-server.backup")
MIB = 1048576


def stubs(home):
    """systemctl, journalctl, pgrep, pkill and mv that log to one file in the
    user's home (sudo changes HOME, so the paths are fixed) and answer from
    files there; systemctl keeps the unit's state in .unit-state (stop leaves
    it inactive, a restart failed, a start or restart active) and
    is-active answers .service-state when there; with .sudoers-gone-after
    holding "stop" or "mv", that command, once done, takes the user out of
    sudoers; pgrep answers 4242 with .running, else it is the real one;
    mv fails with .mv-fails, cp copies only a part with
    .cp-truncates, systemctl stop hangs with .stop-hangs, systemctl restart and
    start answer as many seconds late as .restart-delay holds, journalctl answers
    as many bytes as .journal-bytes holds, then its newest line. rm and sed log their call and
    take as many seconds as .rm-delay and .sed-delay hold (rm with .rm-late
    removes first, then logs and answers that late); sed fails with
    .sed-fails, chmod with .chmod-fails; mktemp makes its file or directory,
    then logs its call and answers as many seconds late as .mktemp-delay
    holds."""
    calls = f"{home}/.calls"
    out_of_sudoers = f"""if [ "$(cat {home}/.sudoers-gone-after 2>/dev/null)" = "$1" ]; then
  /bin/rm -f /etc/sudoers.d/{os.path.basename(home)}
fi"""
    return {
        "systemctl": f"""#!/bin/sh
echo "systemctl $*" >> {calls}
case "$1" in
  is-active) cat {home}/.service-state 2>/dev/null || cat {home}/.unit-state 2>/dev/null || echo active ;;
  stop) echo inactive > {home}/.unit-state
        # A stop that hangs changes nothing once its run has gone.
        if [ -f {home}/.stop-hangs ]; then exec sleep 30; fi
        {out_of_sudoers.replace('"$1"', 'stop')} ;;
  restart) if [ -f {home}/.restart-delay ]; then sleep "$(cat {home}/.restart-delay)"; fi
           if [ -f {home}/.restart-fails ]; then echo failed > {home}/.unit-state; echo "Job for $2 failed." >&2; exit 1; fi
           /bin/rm -f {home}/.unit-state ;;
  start) if [ -f {home}/.restart-delay ]; then sleep "$(cat {home}/.restart-delay)"; fi
         /bin/rm -f {home}/.unit-state ;;
  status) echo "robot-server.service - Robot server"; echo "   Active: failed (Result: exit-code)" ;;
esac
""",
        "journalctl": f"""#!/bin/sh
echo "journalctl $*" >> {calls}
if [ -f {home}/.journal-bytes ]; then
  yes "robot-server[42]: cannot open /dev/ttyMCU" | head -c "$(cat {home}/.journal-bytes)"
  echo "robot-server[42]: gave up"
  exit 0
fi
echo "robot-server[42]: cannot open /dev/ttyMCU"
""",
        "pgrep": f"""#!/bin/sh
[ -f {home}/.running ] && echo 4242 && exit 0
exec /usr/bin/pgrep "$@"
""",
        "pkill": f"""#!/bin/sh
echo "pkill $*" >> {calls}
""",
        "mv": f"""#!/bin/sh
echo "mv $*" >> {calls}
if [ -f {home}/.mv-fails ]; then echo "mv: cannot move: Input/output error" >&2; exit 1; fi
/bin/mv "$@" || exit
{out_of_sudoers.replace('"$1"', 'mv')}
""",
        "cp": f"""#!/bin/sh
if [ -f {home}/.cp-truncates ]; then head -c 1000 "$1" > "$2"; exit 0; fi
exec /bin/cp "$@"
""",
        "rm": f"""#!/bin/sh
if [ -f {home}/.rm-late ]; then /bin/rm "$@"; echo "rm $*" >> {calls}; exec sleep "$(cat {home}/.rm-late)"; fi
if [ -f {home}/.rm-delay ]; then echo "rm $*" >> {calls}; sleep "$(cat {home}/.rm-delay)"; fi
exec /bin/rm "$@"
""",
        "sed": f"""#!/bin/sh
if [ -f {home}/.sed-delay ]; then echo "sed $*" >> {calls}; sleep "$(cat {home}/.sed-delay)"; fi
if [ -f {home}/.sed-fails ]; then echo "sed: couldn't open temporary file: Read-only file system" >&2; exit 4; fi
exec /bin/sed "$@"
""",
        "mktemp": f"""#!/bin/sh
made=$(/bin/mktemp "$@") || exit
if [ -f {home}/.mktemp-delay ]; then echo "mktemp $*" >> {calls}; sleep "$(cat {home}/.mktemp-delay)"; fi
echo "$made"
""",
        "chmod": f"""#!/bin/sh
if [ -f {home}/.chmod-fails ]; then echo "chmod: changing permissions: Operation not permitted" >&2; exit 1; fi
exec /bin/chmod "$@"
""",
    }


@pytest.fixture(scope="module")
def user(soc):
    u = soc.user()
    for name, script in stubs(u.home).items():
        u.add_stub(name, script)
    return u


def put(user, name, text=""):
    path = user.home / name
    path.write_text(text)
    os.chown(path, user.uid, user.gid)


class ProbeRunner(Runner):
    def argv(self, args):
        argv = super().argv(args)
        argv[argv.index(ROVIAL)] = str(PROBE)
        return argv


@pytest.fixture
def soc_state(user, soc, home, tmp_path):
    """The SoC with an old robot-server in /opt and the service running; a
    fresh calls log; the local temporary directory in tmp_path/tmp. Holds
    the lock of /opt/robot-server for the test."""
    with run_lock("opt-robot-server.lock", timeout=600):
        yield _prepare_soc(user, soc, home, tmp_path)


def _prepare_soc(user, soc, home, tmp_path):
    for name in (".restart-fails", ".running", ".service-state", ".mv-fails", ".cp-truncates", ".stop-hangs",
                 ".journal-bytes", ".rm-delay", ".rm-late", ".sed-delay", ".sed-fails", ".chmod-fails",
                 ".mktemp-delay", ".restart-delay", ".unit-state", ".sudoers-gone-after"):
        (user.home / name).unlink(missing_ok=True)
    put(user, ".calls")
    put(user, ".running")
    REMOTE.write_bytes(b"\x7fELF old server")
    REMOTE.chmod(0o755)
    if BACKUP.is_dir() and not BACKUP.is_symlink():
        shutil.rmtree(BACKUP)
    BACKUP.unlink(missing_ok=True)
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    (ssh / "known_hosts").write_text(f"{soc.host} {soc.host_public_key}\n")
    local_tmp = tmp_path / "tmp"
    local_tmp.mkdir()
    return local_tmp


def runner(cls, home, user, local_tmp):
    r = cls(home)
    r.bind_root_home = True
    r.env = {**user.env, "TMPDIR": str(local_tmp)}
    r.secrets = f"soc_password = {user.password}\n"
    return r


@pytest.fixture
def probe(home, user, soc_state):
    return runner(ProbeRunner, home, user, soc_state)


@pytest.fixture
def new_server(tmp_path):
    path = tmp_path / "build" / "robot-server"
    path.parent.mkdir()
    path.write_bytes(b"\x7fELF" + os.urandom(MIB))
    return path


def calls(user):
    return (user.home / ".calls").read_text().splitlines()


def assert_nothing_left(user, local_tmp):
    """No temporary key on either side, no staged or temporary server."""
    keys = (user.home / ".ssh" / "authorized_keys").read_text()
    assert "ROVIAL_TEMP_KEY_" not in keys and "rovial-temp-" not in keys, keys
    assert list(local_tmp.iterdir()) == []
    assert not list(user.home.glob(".robot-server-staging.*"))
    assert not list(REMOTE.parent.glob(".robot-server.*"))




def signalled(runner, args, ready, sig, env=None, reader_gone=False):
    """Starts `runner` with `args` and sends `sig` (or each signal of a list,
    0.3 s apart) once ready() holds: its exit status, standard output,
    standard error, and the seconds from the last signal to its end. With
    `reader_gone` both outputs go to one pipe that is closed just before the
    signal (`2>&1 | tee` ended by the same Ctrl+C); nothing is read then."""
    proc = subprocess.Popen(runner.argv(args), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if reader_gone else subprocess.PIPE, text=True,
                            env=base_env(runner.home, **{**runner.env, **(env or {})}), cwd=runner.home)
    try:
        deadline = time.monotonic() + 60
        while not ready():
            assert time.monotonic() < deadline and proc.poll() is None, proc.communicate()
            time.sleep(0.05)
        if reader_gone:
            proc.stdout.close()
        # The unshare wrapper execs into sh, which execs into the program.
        for k, s in enumerate(sig if isinstance(sig, list) else [sig]):
            if k:
                time.sleep(0.3)
            os.kill(proc.pid, s)
        sent = time.monotonic()
        out, err = ("", "") if reader_gone else proc.communicate(timeout=60)
        if reader_gone:
            proc.wait(timeout=60)
        return proc.returncode, out, err, time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
