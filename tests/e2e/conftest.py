"""Shared fixtures: run the built rovial binary as a subprocess, through pipes
or on a pseudo-terminal, with a temporary HOME."""

import hashlib
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

ROVIAL = os.environ.get("ROVIAL_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "rovial")


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """pytest keeps its test directories after the session: in a run of
    scripts/test they go in the run's directory, beside the temporary
    directory that must be empty at the end, and with the run."""
    run_dir = os.environ.get("ROVIAL_TEST_RUN_DIR")
    if run_dir and config.option.basetemp is None:
        (Path(run_dir) / "pytest").mkdir(exist_ok=True)
        config.option.basetemp = tempfile.mkdtemp(prefix=f"{os.getpid()}-", dir=Path(run_dir) / "pytest")


# Variables the product reads from the environment; tests set what they need.
_PRODUCT_VARS = (
    "ROBOT_NAME", "ZENOH_CONFIG", "ROVIAL_ADMIN_KEY", "REMOTE_IP_ADDRESS", "SOC_IP_ADDRESS",
    "REMOTE_SSH_USERNAME", "SOC_SSH_USERNAME", "SUDO_UID", "SUDO_GID", "GITHUB_TOKEN", "NO_COLOR",
)


def with_binds(binds, argv):
    """`argv` in a mount namespace of its own in which each (source, target)
    of `binds` is bind-mounted over its target (a test home over /root,
    private settings over /etc/morvane), with the mounts below it (a small
    file system as a home's .ssh): only that run sees them."""
    script = 'while [ "$1" != -- ]; do mount --rbind "$1" "$2" || exit; shift 2; done; shift; exec "$@"'
    words = [str(word) for pair in binds for word in pair]
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh", *words, "--",
            *map(str, argv)]


def base_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if k not in _PRODUCT_VARS}
    env["HOME"] = str(home)
    env.pop("COLUMNS", None)
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


NOBODY = 65534


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL when `proc` has not ended within `timeout` s."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture
def nobody_home():
    """A home (with a "tmp" directory) that the unprivileged user 65534 owns,
    outside pytest's private temporary tree so that user can reach it."""
    base = Path(tempfile.mkdtemp(prefix="rovial-nobody-"))
    base.chmod(0o755)
    home = base / "home"
    home.mkdir()
    (home / "tmp").mkdir()
    for d in (home, home / "tmp"):
        os.chown(d, NOBODY, NOBODY)
    yield home
    shutil.rmtree(base)


# Runner's stdout for a run whose standard output is closed.
CLOSED = "closed"


@pytest.fixture(params=["/dev/full", "closed", "full disk"])
def unwritable(request, tmp_path):
    """A standard output that takes no byte, for Runner's stdout, and the
    cause rovial should name."""
    if request.param == "closed":
        yield CLOSED, "Bad file descriptor"
    elif request.param == "/dev/full":
        with open("/dev/full", "w") as f:
            yield f, "No space left on device"
    else:
        from full_disk import full_disk
        with full_disk(tmp_path / "full") as disk, open(disk.path / "out", "w") as f:
            yield f, "No space left on device"


ADMIN_PASSWORD = "correct horse battery"
ADMIN_HASH = hashlib.sha256(ADMIN_PASSWORD.encode()).hexdigest()


class Runner:
    def __init__(self, home):
        self.home = Path(home)
        self.env = {}
        # Text of /etc/morvane/rovial.conf for this run, or None to leave it.
        self.settings = f"admin_hash = {ADMIN_HASH}\n"
        # Owner and mode of that file.
        self.settings_owner, self.settings_mode = 0, 0o644
        # Text of /etc/morvane/secrets.conf (root, 0600) for this run, or None.
        self.secrets = None
        # Mount the home over /root as well, for runs that reach the SoC: ssh
        # and rovial keep root's known hosts in the user database's home.
        self.bind_root_home = False
        # A directory (see private_dev) mounted over /dev for the run.
        self.dev = None
        self._secrets_dir = None

    def _settings_dir(self):
        if self.secrets is None:
            settings_dir = self.home.parent / "etc-morvane"
            settings_dir.mkdir(exist_ok=True)
            return settings_dir
        # A password stays on the test namespace's tmpfs over /etc/morvane,
        # never on the disk.
        if self._secrets_dir is None:
            with open("/proc/self/mountinfo") as f:
                if not any(line.split()[4] == "/etc/morvane" and " - tmpfs " in line for line in f):
                    pytest.fail("secrets need the test namespace's tmpfs on /etc/morvane: use scripts/test")
            self._secrets_dir = Path(tempfile.mkdtemp(prefix=".rovial-test-", dir="/etc/morvane"))
        secrets = self._secrets_dir / "secrets.conf"
        secrets.unlink(missing_ok=True)
        fd = os.open(secrets, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.secrets)
        return self._secrets_dir

    def argv(self, args):
        argv = [ROVIAL, *map(str, args)]
        binds = []
        if self.settings is not None:
            # A mount namespace of its own per run, so parallel tests can each
            # have their own installation settings without touching the real /etc.
            settings_dir = self._settings_dir()
            settings_file = settings_dir / "rovial.conf"
            settings_file.write_text(self.settings)
            os.chown(settings_file, self.settings_owner, 0)
            settings_file.chmod(self.settings_mode)
            binds.append((settings_dir, "/etc/morvane"))
            if self.bind_root_home:
                binds.append((self.home, "/root"))
        if self.dev is not None:
            binds.append((self.dev, "/dev"))
        if not binds:
            return argv
        return with_binds(binds, argv)

    def __call__(self, *args, input=None, env=None, cwd=None, timeout=120, check=None, stdout=subprocess.PIPE,
                 text=True):
        """`stdout` may be a file, or CLOSED for a run whose standard output
        is closed (`>&-`); result.stdout is then None. With text False the
        streams are bytes."""
        argv = self.argv(args)
        if stdout is CLOSED:
            # Closed by a shell just before rovial starts: nothing on the way
            # (unshare, the mount) can open a file in its place.
            at = argv.index(ROVIAL)
            argv[at:at] = ["sh", "-c", 'exec "$@" >&-', "sh"]
            stdout = None
        full_env = base_env(self.home, **{**self.env, **(env or {})})
        result = subprocess.run(
            argv, input=input, stdout=stdout, stderr=subprocess.PIPE, text=text,
            env=full_env, cwd=cwd or self.home, timeout=timeout)
        if check is not None:
            assert result.returncode == check, (result.returncode, result.stdout, result.stderr)
        return result

    def into(self, reader, *args, input=None, env=None, timeout=120):
        """rovial with its standard output piped into the program `reader`
        (an argument list, e.g. head -1): rovial's status and standard error,
        and what the reader printed."""
        full_env = base_env(self.home, **{**self.env, **(env or {})})
        proc = subprocess.Popen(self.argv(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env, cwd=self.home)
        taker = subprocess.Popen(reader, stdin=proc.stdout, stdout=subprocess.PIPE)
        proc.stdout.close()
        try:
            _, stderr = proc.communicate(input=(input or "").encode(), timeout=timeout)
            shown = taker.communicate(timeout=timeout)[0]
        finally:
            for p in (proc, taker):
                if p.poll() is None:
                    p.kill()
                    p.wait()
        return subprocess.CompletedProcess(proc.args, proc.returncode, shown.decode(errors="replace"),
                                           stderr.decode(errors="replace"))

    def pty(self, *args, env=None, cwd=None):
        return PtyProcess(self.argv(args), base_env(self.home, **{**self.env, **(env or {})}), cwd or self.home)


def run_measured(runner, *args, program=ROVIAL):
    """Runs `runner` (a Runner) as runner(...) does, without input, and
    returns the result with the peak resident memory of `program` (rovial
    unless given) in MiB, as /usr/bin/time measures it: the test process's
    own memory, which a forked child shares at first, is no part of it."""
    report = runner.home.parent / "peak-kib"
    argv = runner.argv(args)
    at = argv.index(str(program))
    argv[at:at] = ["/usr/bin/time", "-f", "%M", "-o", str(report)]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env=base_env(runner.home, **runner.env), cwd=runner.home, timeout=120)
    return result, int(report.read_text().split()[-1]) / 1024


@pytest.fixture
def rovial(home):
    """Runs rovial with HOME set to a fresh temporary directory."""
    return Runner(home)


class PtyProcess:
    """The binary on a pseudo-terminal: write answers, read the screen, send Ctrl+C."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        self.output = b""

    def read_until(self, text, timeout=30):
        needle = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while needle not in self.output:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"timed out waiting for {text!r}; got {self.output!r}")
            ready, _, _ = select.select([self.fd], [], [], remaining)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"process ended before {text!r}; got {self.output!r}")
                self.output += chunk
        return self.output.decode(errors="replace")

    def send(self, text):
        os.write(self.fd, text.encode())

    def interrupt(self):
        os.kill(self.pid, signal.SIGINT)

    def wait(self, timeout=30):
        """Drains output until exit; returns the exit status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                self.output += chunk
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                try:
                    while True:
                        chunk = os.read(self.fd, 4096)
                        if not chunk:
                            break
                        self.output += chunk
                except OSError:
                    pass
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise AssertionError(f"process did not exit; output {self.output!r}")

    @property
    def text(self):
        return self.output.decode(errors="replace")


# The test SoC (a real sshd inside the test namespace); see soc.py.
from soc import soc, soc_user  # noqa: E402,F401


@pytest.fixture
def release_server():
    """A stand-in for the release API on 127.0.0.1; see release_server.py."""
    from release_server import ReleaseServer
    server = ReleaseServer()
    yield server
    server.close()


@pytest.fixture
def private_dev(tmp_path):
    """A /dev for runs with Runner.dev set, mounted over /dev in the run's own
    mount namespace: the few devices a run needs (mknod) and the links to the
    standard streams, so an output named /dev/stdout or /dev/null never
    meets the machine's."""
    dev = tmp_path / "dev"
    dev.mkdir()
    for name, minor in (("null", 3), ("zero", 5), ("full", 7), ("random", 8), ("urandom", 9)):
        os.mknod(dev / name, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        (dev / name).chmod(0o666)
    for fd, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{fd}", dev / name)
    os.symlink("/proc/self/fd", dev / "fd")
    return dev


@pytest.fixture(scope="session")
def stop_after_rename(tmp_path_factory):
    """A library that, preloaded into a run, stops it (SIGSTOP) right after
    it renames a file to the path in ROVIAL_TEST_STOP_AFTER_RENAME_TO; see
    kill_after_rename."""
    library = tmp_path_factory.mktemp("preload") / "stop_after_rename.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(Path(__file__).with_name("stop_after_rename.c")),
                    "-ldl"], check=True)
    return library


def kill_after_rename(runner, args, renamed_to, library, input="", env=None):
    """Runs `args` through `runner` (a Runner) with `library` (the
    stop_after_rename fixture) and SIGKILLs the run at the instant it has
    renamed a file to `renamed_to`: the one instant a kill must not cut a
    set of files in two."""
    full_env = base_env(runner.home, **{**runner.env, **(env or {}), "LD_PRELOAD": library,
                                        "ROVIAL_TEST_STOP_AFTER_RENAME_TO": renamed_to})
    proc = subprocess.Popen(runner.argv(args), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=full_env, cwd=runner.home)
    proc.stdin.write(input.encode())
    proc.stdin.close()
    deadline = time.monotonic() + 60
    stopped = False
    while not stopped and proc.poll() is None and time.monotonic() < deadline:
        with open(f"/proc/{proc.pid}/stat") as f:
            stopped = f.read().rsplit(")", 1)[1].split()[0] == "T"
        time.sleep(0.01)
    proc.kill()
    proc.wait(timeout=30)
    assert stopped, f"the run never renamed a file to {renamed_to}"


# The kinds of output path that OutputTarget makes.
OUTPUT_KINDS = ["stdout", "stdout link", "null", "fifo", "link", "existing", "new"]


class OutputTarget:
    """An output path of one kind, for a run on `dev` (private_dev): the
    standard output, a link to it, /dev/null, a FIFO with a reader, a
    relative link to an existing file, an existing file of mode 0640, or a
    new name. With `direct` False the devices are reached through a link
    named `name` in `where`, for a command that names the file itself.
    Use as a context: the FIFO's reader runs inside it."""

    def __init__(self, kind, where, name, dev, direct=True):
        self.kind, self.where, self.dev = kind, Path(where), Path(dev)
        self.where.mkdir(parents=True, exist_ok=True)
        self.file = self.where / name
        self.real = self.where / ("real-" + name)
        self.path = self.file
        self._reader = None
        self._data = b""
        device = {"stdout": "/dev/stdout", "null": "/dev/null"}.get(kind)
        if device and direct:
            self.path = Path(device)
        elif device:
            os.symlink(device, self.file)
        elif kind == "stdout link":
            os.symlink("/dev/stdout", self.file)
        elif kind == "fifo":
            os.mkfifo(self.file)
        elif kind == "link":
            self.real.write_bytes(b"old")
            self.real.chmod(0o640)
            os.symlink(self.real.name, self.file)
        elif kind == "existing":
            self.file.write_bytes(b"old" * 100000)
            self.file.chmod(0o640)

    def __enter__(self):
        if self.kind == "fifo":
            import threading

            def read():
                with open(self.file, "rb") as f:
                    self._data = f.read()
            self._reader = threading.Thread(target=read)
            self._reader.start()
        return self

    def __exit__(self, *exc):
        if self._reader:
            self._reader.join(timeout=10)
            if self._reader.is_alive():
                # Nobody opened the FIFO: an empty writer lets the reader end.
                os.close(os.open(self.file, os.O_WRONLY | os.O_NONBLOCK))
                self._reader.join(timeout=10)

    def received(self, result):
        """The bytes that reached where the path points."""
        if self.kind in ("stdout", "stdout link"):
            return result.stdout
        if self.kind == "null":
            return None
        if self.kind == "fifo":
            return self._data
        return (self.real if self.kind == "link" else self.file).read_bytes()

    def check_kept(self, new_mode, existing_mode=0o640):
        """What the path was stays what it was, a file has its mode (a new
        one `new_mode`), and nothing else is left beside it."""
        assert (self.dev / "stdout").is_symlink() and stat.S_ISCHR((self.dev / "null").stat().st_mode)
        made = {"new": [self.file], "link": [self.file, self.real]}.get(self.kind, [self.file])
        if self.path != self.file:
            made = []
        assert sorted(self.where.iterdir()) == sorted(made), self.kind
        if not made:
            return
        kept = {"fifo": stat.S_ISFIFO, "existing": stat.S_ISREG, "new": stat.S_ISREG}.get(self.kind, stat.S_ISLNK)
        assert kept(self.file.lstat().st_mode), self.kind
        if self.kind in ("new", "existing", "link"):
            mode = stat.S_IMODE(self.file.stat().st_mode)
            assert mode == (new_mode if self.kind == "new" else existing_mode), oct(mode)
