"""The SoC updater against the test SoC: the robot-server executable replaced
under sudo in /opt, the unit stopped and restarted through stub systemctl,
the temporary key gone from both sides whatever the outcome."""

import os
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import ROVIAL, Runner, base_env

BUILD = Path(os.environ.get("ROVIAL_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
PROBE = BUILD / "tests" / "rovial_soc_updater_probe"
REMOTE = Path("/opt/robot-server")
BACKUP = Path("/opt/robot-server.backup")
MIB = 1048576


def stubs(home):
    """systemctl, journalctl, pgrep, pkill and mv that log to one file in the
    user's home (sudo changes HOME, so the paths are fixed) and answer from
    files there."""
    calls = f"{home}/.calls"
    return {
        "systemctl": f"""#!/bin/sh
echo "systemctl $*" >> {calls}
case "$1" in
  is-active) cat {home}/.service-state 2>/dev/null ;;
  restart) if [ -f {home}/.restart-fails ]; then echo "Job for $2 failed." >&2; exit 1; fi ;;
  status) echo "robot-server.service - Robot server"; echo "   Active: failed (Result: exit-code)" ;;
esac
""",
        "journalctl": f"""#!/bin/sh
echo "journalctl $*" >> {calls}
echo "robot-server[42]: cannot open /dev/ttyMCU"
""",
        "pgrep": f"""#!/bin/sh
[ -f {home}/.running ] && echo 4242 && exit 0
exit 1
""",
        "pkill": f"""#!/bin/sh
echo "pkill $*" >> {calls}
""",
        "mv": f"""#!/bin/sh
echo "mv $*" >> {calls}
exec /bin/mv "$@"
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
    fresh calls log; the local temporary directory in tmp_path/tmp."""
    for name in (".restart-fails", ".running", ".service-state"):
        (user.home / name).unlink(missing_ok=True)
    put(user, ".calls")
    put(user, ".running")
    REMOTE.write_bytes(b"\x7fELF old server")
    REMOTE.chmod(0o755)
    BACKUP.unlink(missing_ok=True)
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    (ssh / "known_hosts").write_text(f"{soc.host} {soc.host_public_key}\n")
    local_tmp = tmp_path / "tmp"
    local_tmp.mkdir()
    return local_tmp


def runner(cls, home, user, local_tmp):
    r = cls(home)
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


def assert_no_temporary_key(user, local_tmp):
    keys = (user.home / ".ssh" / "authorized_keys").read_text()
    assert "ROVIAL_TEMP_KEY_" not in keys and "rovial-temp-" not in keys
    assert list(local_tmp.iterdir()) == []
    assert not list(user.home.glob(".robot-server-staging.*"))


def test_update_replaces_the_server_and_restarts_the_unit(rovial, home, user, soc_state, new_server):
    r = runner(Runner, home, user, soc_state)("firmware", "update", new_server, check=0)
    assert r.stdout.splitlines()[-2:] == ["✓ SOC firmware updated and service restarted successfully",
                                          "✓ SOC firmware update completed successfully"], r.stdout
    assert r.stderr == ""
    assert BACKUP.read_bytes() == b"\x7fELF old server"
    assert REMOTE.read_bytes() == new_server.read_bytes()
    st = REMOTE.stat()
    assert (st.st_uid, st.st_gid) == (0, 0) and st.st_mode & stat.S_IXUSR
    log = calls(user)
    assert log[0] == "systemctl stop robot-server.service"
    assert log[1] == "pkill -9 robot-server"
    assert log[2].startswith("mv ") and log[2].endswith("/robot-server /opt/robot-server")
    assert log[3:] == ["systemctl restart robot-server.service"]
    assert_no_temporary_key(user, soc_state)
    assert user.password not in r.stdout + r.stderr


def test_first_install_whose_restart_fails(probe, user, soc_state, new_server):
    REMOTE.unlink()
    put(user, ".restart-fails")
    r = probe(new_server, "--settle", "0", "--retry-delay", "0.1", check=1)
    assert r.stdout.splitlines() == ["false"]
    err = r.stderr.splitlines()
    assert "DEBUG|No existing file to backup" in err
    assert not BACKUP.exists()
    assert REMOTE.read_bytes() == new_server.read_bytes()
    # sudo -S puts its prompt on standard error too.
    assert any(line.startswith("ERROR|Service restart failed: ") and line.endswith("Job for robot-server.service failed.")
               for line in err), err
    assert "ERROR|SOC firmware update failed: Failed to restart service" in err
    assert "✗ SOC firmware update failed: Failed to restart service" in err
    # The result line comes before the clean-up.
    assert err.index("✗ SOC firmware update failed: Failed to restart service") < \
        err.index("DEBUG|Removing temporary SSH key from remote host")
    assert_no_temporary_key(user, soc_state)


def test_a_service_that_never_runs_is_a_failure(probe, user, soc_state, new_server):
    (user.home / ".running").unlink()
    put(user, ".service-state", "activating\n")
    r = probe(new_server, "--settle", "0", "--retry-delay", "0.1", check=1)
    assert r.stdout.splitlines() == ["false"]
    err = r.stderr.splitlines()
    assert "ERROR|Service restart failed" not in r.stderr
    assert err.count("DEBUG|Service is activating, will check again...") == 3
    assert "DEBUG|Service status check attempt 2/3: unknown" in err
    assert "DEBUG|Assuming service is active based on successful restart" not in err
    assert "cannot open /dev/ttyMCU" in r.stderr
    assert "✗ SOC firmware update failed: robot-server.service is not running after the restart " \
           "(state: activating)" in err
    assert calls(user)[-2:] == ["systemctl status robot-server.service",
                                "journalctl -u robot-server.service -n 20 --no-pager"]
    assert BACKUP.read_bytes() == b"\x7fELF old server"
    assert_no_temporary_key(user, soc_state)


def test_wrong_soc_password_fails_before_anything_changes(probe, user, soc_state, new_server):
    probe.secrets = "soc_password = not-the-password\n"
    r = probe(new_server, check=1)
    assert "✗ SOC firmware update failed: Failed to install temporary SSH key" in r.stderr.splitlines()
    assert calls(user) == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert list(soc_state.iterdir()) == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_while_stopped_starts_the_unit_and_removes_the_key(probe, user, soc_state, new_server, sig):
    proc = subprocess.Popen(probe.argv([new_server, "--settle", "20"]), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=base_env(probe.home, **probe.env), cwd=probe.home)
    try:
        deadline = time.monotonic() + 60
        while "pkill -9 robot-server" not in calls(user):
            assert time.monotonic() < deadline and proc.poll() is None, proc.communicate()
            time.sleep(0.05)
        # The unshare wrapper execs into sh, which execs into the probe.
        os.kill(proc.pid, sig)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out.splitlines() == ["interrupted"], (out, err)
    assert "✗" not in err
    assert calls(user)[-1] == "systemctl start robot-server.service"
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_no_temporary_key(user, soc_state)

