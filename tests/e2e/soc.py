"""The test SoC: a real OpenSSH sshd on the SoC's address (port 22) inside the
test namespace, with users that have a password, a home and real sudo.

Only ever used inside the private network and mount namespace that
scripts/test makes: the address 192.168.50.21 lives on that namespace's
loopback, and everything this module mounts (/home, /etc/passwd, /etc/shadow,
/etc/group, /etc/sudoers.d, /run/sshd, /run/sudo) is mounted in that
namespace only and vanishes with it.

ctest runs several test files at once in one namespace, so one sshd is shared:
each pytest process registers itself under a lock, the first one starts a
keeper process that runs sshd, and the keeper stops sshd once no registered
process is alive any more. A later process starts a new one.

running_soc() is the same as a context manager, for scripts that are no
tests (scripts/bench); it raises SocUnavailable outside the test namespace.

Fixtures:
  soc       the server: .host, .port, .host_public_key, .host_fingerprint,
            .user(name=None) -> SocUser: a new user with a random name, or
            the named one, made once per namespace and shared (for example
            soc.user("morvane-soc"), the default SSH user of rovial)
  soc_user  a user of its own for this pytest process (SocUser), so that
            test files running at the same time never share a home

soc.user(shell="/bin/zsh") makes a user with that login shell; the user named
TWO_SESSIONS_USER may have two sessions open on one connection (MaxSessions).

SocUser: .name, .password, .home, .uid, .gid, .host, .env (REMOTE_IP_ADDRESS
and REMOTE_SSH_USERNAME for a rovial run), .authorize_key(public_key_line),
.processes(text): its live processes whose command line holds the text,
.add_stub(command, script): an executable placed first in the user's PATH
for SSH commands and in sudo's secure_path, .without(command): a PATH for
SSH commands in which `command` is missing.
"""

import fcntl
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

SOC_ADDRESS = "192.168.50.21"
SSH_PORT = 22
SSHD = "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# A SoC whose sshd allows this user two sessions per connection.
TWO_SESSIONS_USER = "soc-two-sessions"

# /home is a tmpfs of the namespace once prepared, so the state goes with it.
STATE = Path("/home/.rovial-soc")
KEEPER_PID = STATE / "keeper.pid"
CLIENTS = STATE / "clients"


def run_lock_path(name):
    """A lock file of this run, in the directory that scripts/test-namespace
    makes for the run and removes after it, so no lock is left behind."""
    run_dir = os.environ.get("ROVIAL_TEST_RUN_DIR")
    if not run_dir:
        raise SocUnavailable("ROVIAL_TEST_RUN_DIR is not set: run the tests through scripts/test")
    return Path(run_dir) / name


@contextmanager
def run_lock(name, timeout=120, create=True):
    """The exclusive lock `name`, shared by the test processes of one run.
    Without `create` a missing lock file (the run is over) raises
    FileNotFoundError instead of making one in a directory being removed."""
    with open(run_lock_path(name), "a" if create else "r") as f:
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"test lock {name} not released in time")
                time.sleep(0.05)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _locked(create=True):
    return run_lock("soc.lock", create=create)


def _run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def _is_mountpoint(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


NAMESPACE_MARK = "mount-namespace"


def _in_test_namespace():
    """True inside the mount namespace that scripts/test-namespace made for
    this run: it leaves that namespace's id in the run directory. The
    namespace itself answers, however the run was started (setsid, nohup, a
    service manager) and whichever of its starters are gone."""
    run_dir = os.environ.get("ROVIAL_TEST_RUN_DIR")
    if not run_dir:
        return False
    try:
        return (Path(run_dir) / NAMESPACE_MARK).read_text().strip() == os.readlink("/proc/self/ns/mnt")
    except OSError:
        return False


class SocUnavailable(Exception):
    """The test SoC cannot run here; the text says why."""


def _check_namespace():
    """Refuses to touch /etc or the SoC address outside the test namespace."""
    if os.geteuid() != 0:
        raise SocUnavailable("the test SoC needs root: run the tests through scripts/test")
    if not os.access(SSHD, os.X_OK) or not shutil.which("sudo") or not shutil.which("visudo"):
        raise SocUnavailable("openssh-server and sudo are needed for the test SoC: run scripts/setup")
    if not _in_test_namespace():
        raise SocUnavailable("the test SoC runs only in the test's own mount namespace: use scripts/test")
    addresses = _run("ip", "-o", "-4", "addr", "show", "dev", "lo").stdout
    if f"{SOC_ADDRESS}/" not in addresses:
        raise SocUnavailable(f"{SOC_ADDRESS} is not on this namespace's loopback: use scripts/test")


def _mount_tmpfs(path, mode):
    if not os.path.isdir(path):
        # The packages' own runtime directory, normally made at boot.
        os.makedirs(path, mode=0o755)
    _run("mount", "-t", "tmpfs", "-o", f"mode={mode:o}", "tmpfs", path)


def _prepare():
    """Once per namespace: private copies of the account files, a host key
    and the sshd configuration."""
    # Prepared in this namespace: a run started inside another run's
    # namespace finds that run's SoC in the mounts it was given.
    ready = STATE / "ready"
    if _is_mountpoint("/home") and ready.exists() and ready.read_text() == os.readlink("/proc/self/ns/mnt"):
        return
    _mount_tmpfs("/home", 0o755)
    STATE.mkdir(mode=0o755)
    (STATE / "etc").mkdir(mode=0o755)
    (STATE / "stubs").mkdir(mode=0o755)
    CLIENTS.mkdir(mode=0o700)
    for name in ("passwd", "group", "shadow"):
        copy = STATE / "etc" / name
        shutil.copy2(f"/etc/{name}", copy)
        st = os.stat(f"/etc/{name}")
        os.chown(copy, st.st_uid, st.st_gid)
        _run("mount", "--bind", str(copy), f"/etc/{name}")
    _mount_tmpfs("/etc/sudoers.d", 0o755)
    _mount_tmpfs("/run/sshd", 0o755)
    _mount_tmpfs("/run/sudo", 0o711)

    key = STATE / "ssh_host_ed25519_key"
    _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rovial-test-soc", "-f", str(key))
    (STATE / "sshd_config").write_text(f"""\
Port {SSH_PORT}
ListenAddress {SOC_ADDRESS}
HostKey {key}
PidFile {STATE / 'sshd.pid'}
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PermitRootLogin no
PermitUserEnvironment yes
StrictModes yes
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 200
LogLevel VERBOSE
Subsystem sftp {SFTP_SERVER}
Match User {TWO_SESSIONS_USER}
    MaxSessions 2
""")
    _run(SSHD, "-t", "-f", str(STATE / "sshd_config"))
    ready.write_text(os.readlink("/proc/self/ns/mnt"))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        # A zombie is no client.
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _keeper_alive():
    try:
        pid = int(KEEPER_PID.read_text())
        return _alive(pid) and b"soc.py" in Path(f"/proc/{pid}/cmdline").read_bytes()
    except (OSError, ValueError):
        return False


def _wait_for_sshd(timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((SOC_ADDRESS, SSH_PORT), timeout=1) as s:
                s.settimeout(2)
                if s.recv(64).startswith(b"SSH-2.0-"):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    log = (STATE / "sshd.log").read_text(errors="replace") if (STATE / "sshd.log").exists() else ""
    raise RuntimeError(f"test sshd did not start; its log:\n{log}")


def _keep():
    """The keeper: runs sshd until no registered pytest process is alive."""
    with open(STATE / "sshd.log", "ab") as log:
        sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", str(STATE / "sshd_config")],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        while sshd.poll() is None:
            time.sleep(0.5)
            # The keeper may outlive the run: it never makes the lock again.
            with _locked(create=False):
                live = [p for p in CLIENTS.iterdir() if _alive(int(p.name))]
                for p in set(CLIENTS.iterdir()) - set(live):
                    p.unlink(missing_ok=True)
                if not live:
                    KEEPER_PID.unlink(missing_ok=True)
                    _stop(sshd)
                    return
    finally:
        _stop(sshd)


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


def _days_since_epoch():
    return int(time.time() // 86400)


class SocUser:
    def __init__(self, name, password, uid, gid):
        self.name = name
        self.password = password
        self.uid = uid
        self.gid = gid
        self.home = Path("/home") / name
        self.host = SOC_ADDRESS
        self.stub_dir = STATE / "stubs" / name

    @property
    def env(self):
        return {"REMOTE_IP_ADDRESS": self.host, "REMOTE_SSH_USERNAME": self.name}

    def _ssh_dir(self):
        ssh = self.home / ".ssh"
        ssh.mkdir(mode=0o700, exist_ok=True)
        os.chown(ssh, self.uid, self.gid)
        return ssh

    def _write_owned(self, path, text, mode, append=False):
        with open(path, "a" if append else "w") as f:
            f.write(text)
        os.chown(path, self.uid, self.gid)
        os.chmod(path, mode)

    def authorize_key(self, public_key_line):
        self._write_owned(self._ssh_dir() / "authorized_keys", public_key_line.strip() + "\n", 0o600, append=True)

    def processes(self, text):
        """Ids of this user's live processes whose command line holds `text`.
        Only this SoC's: another one, in a mount namespace of its own (the
        send benchmark's), gives its users the same ids."""
        here = (STATE / "ready").read_text()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{pid}").st_uid == self.uid and os.readlink(f"/proc/{pid}/ns/mnt") == here and \
                        text.encode() in Path(f"/proc/{pid}/cmdline").read_bytes():
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def add_stub(self, command, script):
        """Puts `script` (its whole text, with a #! line) first in this user's
        PATH for SSH commands and in sudo's secure_path, as `command`."""
        stub = self.stub_dir / command
        stub.write_text(script)
        stub.chmod(0o755)
        self._write_owned(self._ssh_dir() / "environment", f"PATH={self.stub_dir}:{SYSTEM_PATH}\n", 0o600)

    def without(self, command):
        """Makes `command` unknown to this user's SSH commands, as on a
        minimal image: their PATH is one directory of links to every other
        program of the system's PATH. Returns the user."""
        bare = STATE / "bare" / self.name
        bare.mkdir(parents=True, mode=0o755)
        for directory in SYSTEM_PATH.split(":"):
            for entry in os.scandir(directory):
                if entry.name != command and not os.path.lexists(bare / entry.name):
                    (bare / entry.name).symlink_to(entry.path)
        self._write_owned(self._ssh_dir() / "environment", f"PATH={bare}\n", 0o600)
        return self


def _read_users():
    path = STATE / "users.json"
    return json.loads(path.read_text()) if path.exists() else {}


def _add_user(name, shell="/bin/bash"):
    users = _read_users()
    if name in users:
        return SocUser(name, **users[name])
    etc = STATE / "etc"
    used = {int(line.split(":")[2]) for line in (etc / "passwd").read_text().splitlines() if line.count(":") >= 6}
    used |= {int(line.split(":")[2]) for line in (etc / "group").read_text().splitlines() if line.count(":") >= 3}
    uid = 20000
    while uid in used:
        uid += 1
    password = secrets.token_urlsafe(12)
    crypted = _run("openssl", "passwd", "-6", "-stdin", input=password).stdout.strip()
    # Appended in place: the files are bind-mounted over /etc.
    with open(etc / "passwd", "a") as f:
        f.write(f"{name}:x:{uid}:{uid}:rovial test SoC:/home/{name}:{shell}\n")
    with open(etc / "group", "a") as f:
        f.write(f"{name}:x:{uid}:\n")
    with open(etc / "shadow", "a") as f:
        f.write(f"{name}:{crypted}:{_days_since_epoch()}:0:99999:7:::\n")

    user = SocUser(name, password, uid, uid)
    user.home.mkdir(mode=0o755)
    os.chown(user.home, uid, uid)
    # Quiet start-up files: `bash -ic` reads .bashrc, and nothing may print.
    user._write_owned(user.home / ".bashrc", "# test SoC user\n", 0o644)
    user._write_owned(user.home / ".hushlogin", "", 0o644)
    user.stub_dir.mkdir(mode=0o755)

    sudoers = Path("/etc/sudoers.d") / name
    sudoers.write_text(
        f'Defaults:{name} secure_path="{user.stub_dir}:{SYSTEM_PATH}", lecture=never, timestamp_timeout=0, '
        f"!syslog, !set_utmp\n"
        f"{name} ALL=(ALL:ALL) ALL\n")
    sudoers.chmod(0o440)
    _run("visudo", "-c", "-q", "-f", str(sudoers))

    users[name] = {"password": password, "uid": uid, "gid": uid}
    (STATE / "users.json").write_text(json.dumps(users))
    return user


class SocServer:
    host = SOC_ADDRESS
    port = SSH_PORT

    @property
    def host_public_key(self):
        return (STATE / "ssh_host_ed25519_key.pub").read_text().strip()

    @property
    def host_fingerprint(self):
        out = _run("ssh-keygen", "-l", "-E", "sha256", "-f", str(STATE / "ssh_host_ed25519_key.pub")).stdout
        return out.split()[1]

    def user(self, name=None, shell="/bin/bash"):
        name = name or f"soc-{secrets.token_hex(4)}"
        with _locked():
            return _add_user(name, shell)


@contextmanager
def running_soc():
    """The shared sshd, kept running for as long as this process is inside."""
    _check_namespace()
    me = str(os.getpid())
    with _locked():
        _prepare()
        (CLIENTS / me).write_text("")
        if not _keeper_alive():
            with open(STATE / "keeper.log", "ab") as log:
                keeper = subprocess.Popen([sys.executable, os.path.abspath(__file__), "keep"],
                                          start_new_session=True, stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=log, cwd="/")
            KEEPER_PID.write_text(str(keeper.pid))
            _wait_for_sshd()
    try:
        yield SocServer()
    finally:
        (CLIENTS / me).unlink(missing_ok=True)


@pytest.fixture(scope="session")
def soc():
    try:
        with running_soc() as server:
            yield server
    except SocUnavailable as e:
        pytest.fail(str(e))


@pytest.fixture(scope="session")
def soc_user(soc):
    return soc.user()


if __name__ == "__main__" and sys.argv[1:] == ["keep"]:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _keep()
