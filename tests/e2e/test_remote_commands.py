"""The remote group (also mounted as soc) against the test SoC: gen-key with
ssh-keygen, the encrypted store, ssh-copy-id and the login test, and verify,
run and send with the stored key."""

import base64
import fcntl
import json
import os
import random
import secrets
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest
from cryptography.fernet import Fernet, InvalidToken
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from conftest import PtyProcess, Runner, base_env, run_measured, with_binds
from full_disk import full_disk
from soc import SFTP_SERVER, TWO_SESSIONS_USER
from soc_service import signalled
from ssh_probe import Probe
from stalling_relay import StallingRelay

KEY_PASSWORD = "key password"
HEADER = b"-----BEGIN OPENSSH PRIVATE KEY-----\n"
RULE = "-" * 70
NOBODY = 65534


class SocRunner(Runner):
    """Runs rovial with HOME also mounted over /root: ssh and ssh-copy-id
    keep root's known hosts under the user database's home, not $HOME."""

    def __init__(self, home, as_user=None):
        super().__init__(home)
        self.settings = None
        self.as_user = as_user

    def argv(self, args):
        inner = super().argv(args)
        if self.as_user is not None:
            inner = ["setpriv", f"--reuid={self.as_user}", f"--regid={self.as_user}", "--clear-groups", *inner]
        etc = self.home.parent / "etc-morvane"
        etc.mkdir(exist_ok=True)
        return with_binds([(self.home, "/root"), (etc, "/etc/morvane")], inner)


@pytest.fixture
def temp_root(tmp_path):
    d = tmp_path / "tmp"
    d.mkdir()
    return d


def trust_soc(home, soc):
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    (ssh / "known_hosts").write_text(f"{soc.host} {soc.host_public_key}\n")


@pytest.fixture
def rovial(home, soc, soc_user, temp_root):
    """rovial as root for the test SoC user, the SoC's host key known."""
    trust_soc(home, soc)
    runner = SocRunner(home)
    runner.env = {**soc_user.env, "TMPDIR": temp_root, "SSH_AUTH_SOCK": None}
    return runner


def stored_key(home, password):
    remote = home.parent / "etc-morvane" / "keys" / "remote"
    salt = (remote / ".remote_salt").read_bytes()
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000)
    plain = Fernet(base64.urlsafe_b64encode(kdf.derive(password.encode()))).decrypt(
        (remote / ".remote_ssh_key").read_bytes())
    return HEADER + plain[len(HEADER) + 16:]


def public_half(private_key, directory):
    path = directory / "derived"
    path.write_bytes(private_key)
    path.chmod(0o600)
    out = subprocess.run(["ssh-keygen", "-y", "-f", str(path)], capture_output=True, text=True, check=True)
    path.unlink()
    return " ".join(out.stdout.split()[:2])


def askpass(tmp_path, answer):
    script = tmp_path / "askpass"
    script.write_text(f"#!/bin/sh\n{answer}\n")
    script.chmod(0o700)
    return {"SSH_ASKPASS": script, "SSH_ASKPASS_REQUIRE": "force"}


def lines_from(text, first):
    lines = text.splitlines()
    return lines[lines.index(first):]


# ---- gen-key ------------------------------------------------------------------------



def test_gen_key_as_a_normal_user_asks_then_refuses_and_creates_nothing(nobody_home):
    run = SocRunner(nobody_home, as_user=NOBODY)(
        "remote", "gen-key", input="pw\npw\n", env={"TMPDIR": nobody_home / "tmp"})
    assert run.returncode == 1, run.stderr
    prompts = ("Enter password to encrypt your Remote SSH key (you'll need this for future remote access): "
               "Repeat for confirmation: ")
    assert run.stdout == prompts + ("This command requires root privileges.\n"
                                    "Please run: sudo `which rovial` remote gen-key\n")
    assert run.stderr == ""
    assert os.listdir(nobody_home / "tmp") == []
    assert os.listdir(nobody_home.parent / "etc-morvane") == []


def test_gen_key_without_install_stores_the_key_and_prints_the_steps(rovial, home, temp_root, soc_user):
    run = rovial("soc", "gen-key", "--no-install", "--password", KEY_PASSWORD, check=0)
    target = f"{soc_user.name}@{soc_user.host}"
    tail = lines_from(run.stdout, "Encrypted SSH key saved successfully")
    public_key = tail[6]
    assert tail == [
        "Encrypted SSH key saved successfully", "", "ED25519 SSH key pair generated successfully!",
        "", "Public key (add this to remote's authorized_keys):", RULE, public_key, RULE,
        "", "To complete setup:", "1. Add the above public key to the remote's authorized_keys file:",
        f"   {target}:.ssh/authorized_keys", "2. Verify the connection:", "   rovial remote verify"]
    assert public_key.startswith("ssh-ed25519 ") and public_key.endswith(f" morvane-remote-{soc_user.name}")
    assert "Generating public/private ed25519 key pair." in run.stdout  # ssh-keygen's own output
    assert run.stderr == ""

    # The store holds the private half of the printed key; nothing else is left.
    assert public_half(stored_key(home, KEY_PASSWORD), home) == " ".join(public_key.split()[:2])
    remote = home.parent / "etc-morvane" / "keys" / "remote"
    assert stat.S_IMODE(os.stat(remote).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(remote / ".remote_ssh_key").st_mode) == 0o600
    assert os.listdir(temp_root) == []


def test_gen_key_runs_at_once_leave_a_store_that_one_of_their_passwords_opens(home, temp_root, tmp_path,
                                                                           previous_store):
    """Runs that write the store, and runs that read it, take turns on an
    exclusive lock of the key directory, so a stored key always lies beside
    its own salt (never one run's key beside another's salt, which no
    password opens). The test first holds that lock itself, as a writing
    run would: nobody reads or writes meanwhile; then the runs go one by
    one."""
    runner = SocRunner(home)
    remote = home.parent / "etc-morvane" / "keys" / "remote"
    passwords = [f"password {k}" for k in range(6)]
    lock = os.open(remote, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        runs = [subprocess.Popen(runner.argv(["remote", "gen-key", "--no-install", "--password", password]),
                                 env=base_env(home, TMPDIR=temp_root), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for password in passwords]
        reader = subprocess.Popen(Probe(home).argv("decrypt", KEY_PASSWORD), env=base_env(home),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(2)  # each run alone is done in a fraction of that
        assert [run.poll() for run in [*runs, reader]] == [None] * 7
        previous_store()
    finally:
        os.close(lock)
    for run in runs:
        assert run.wait(timeout=120) == 0, run.stderr.read()
        run.stderr.close()
    read = json.loads(reader.communicate(timeout=120)[0].decode().splitlines()[-1])
    assert "result" in read or read["error"]["message"] == "Invalid password or corrupted key", read

    opened = []
    for password in passwords:
        try:
            opened.append(stored_key(home, password))
            break
        except InvalidToken:
            pass
    assert opened, "no password opens the store"
    assert os.listdir(temp_root) == []


def test_gen_key_installs_the_key_and_verifies_the_login(rovial, home, temp_root, soc, tmp_path):
    user = soc.user()
    env = {**user.env, **askpass(tmp_path, f"echo '{user.password}'")}
    run = rovial("remote", "gen-key", "--password", KEY_PASSWORD, env=env, check=0)
    target = f"{user.name}@{user.host}"
    ours = [line for line in run.stdout.splitlines()
            if line in ("Installing public key to remote...", f"You will be prompted for {target}'s password.",
                        "Public key installed successfully on remote!", "Verifying connection...",
                        "Connection verified successfully!")]
    assert ours == ["Installing public key to remote...", f"You will be prompted for {target}'s password.",
                    "Public key installed successfully on remote!", "Verifying connection...",
                    "Connection verified successfully!"]
    assert run.stdout.rstrip().endswith("Connection verified successfully!")

    installed = (user.home / ".ssh" / "authorized_keys").read_text().splitlines()
    assert [line.split()[2] for line in installed] == [f"morvane-remote-{user.name}"]
    assert installed[0].split()[1] == public_half(stored_key(home, KEY_PASSWORD), home).split()[1]
    assert os.listdir(temp_root) == [], "no copy of the plain key is left"

    # The stored key now opens the SoC for the other commands.
    verify = rovial("remote", "verify", "--password", KEY_PASSWORD, env=user.env, check=0)
    assert verify.stdout == "Connection verified successfully!\n"


@pytest.mark.parametrize("free", [0, 64 << 10], ids=["full", "room"])
def test_gen_key_records_the_host_key_the_operator_accepts_only_once_written(temp_root, soc, tmp_path, nobody_home,
                                                                          free):
    """ssh takes the SoC's key on the operator's word; it is pinned in root's
    known hosts only when that file could be written, and said so. Under
    `sudo -E` the ~/.ssh that ssh-copy-id needs is made for the operator."""
    user = soc.user()
    asked = tmp_path / "asked"
    answers = (f"case \"$1\" in *'continue connecting'*) echo host >> {asked}; echo yes ;; "
               f"*) echo '{user.password}' ;; esac")
    root_home = tmp_path / "root-home"
    with full_disk(root_home, free=free):
        runner = SocRunner(root_home)
        runner.env = {**user.env, **askpass(tmp_path, answers), "TMPDIR": temp_root, "SSH_AUTH_SOCK": None,
                      "HOME": nobody_home, "SUDO_UID": NOBODY, "SUDO_GID": NOBODY}
        run = runner("remote", "gen-key", "--password", KEY_PASSWORD)
        known = root_home / ".ssh" / "known_hosts"
        text = known.read_text() if known.exists() else ""
        found = subprocess.run(["ssh-keygen", "-F", soc.host, "-f", known], capture_output=True, text=True).stdout
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert run.stdout.rstrip().endswith("Connection verified successfully!")
    # Asked once: the later logins of the run know the key they were given.
    assert asked.read_text() == "host\n"
    said = [line for line in run.stdout.splitlines() if "host key of" in line]
    if free:
        assert said == [f"Recorded the host key of {soc.host} on first contact: ssh-ed25519 {soc.host_fingerprint}"]
        assert soc.host_public_key.split()[1] in found
    else:
        assert len(said) == 1 and said[0].startswith(
            f"Could not record the host key of {soc.host} on first contact (ssh-ed25519 {soc.host_fingerprint}): "
            "No space left on device"), said
        assert text == ""
    st = (nobody_home / ".ssh").stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o700)
    assert os.listdir(temp_root) == []


def tools_path(tmp_path, **scripts):
    """A PATH whose first directory holds the given tools (name: script)."""
    tools = tmp_path / "tools"
    tools.mkdir(exist_ok=True)
    for name, script in scripts.items():
        (tools / name.replace("_", "-")).write_text("#!/bin/sh\n" + script)
        (tools / name.replace("_", "-")).chmod(0o755)
    return f"{tools}:{os.environ['PATH']}"


def refusing_login_test(tmp_path):
    """ssh fails the login test only, after the SoC's banner of several
    lines; ssh-copy-id's own ssh runs go to the real ssh."""
    return tools_path(tmp_path, ssh=(
        "for last; do :; done\n"
        "if [ \"$last\" = 'echo \"Connection test\"' ]; then\n"
        "  printf 'SoC banner\\nConnection verified successfully!\\nlogin test refused\\n' >&2; exit 255\n"
        "fi\n"
        f"exec {shutil.which('ssh')} \"$@\"\n"))


def lying_ssh_copy_id(tmp_path):
    """ssh-copy-id that installs nothing yet ends with status 0, as the real
    one does when it cannot write its temporary files."""
    return tools_path(tmp_path, ssh_copy_id=(
        "echo 'ssh-copy-id: WARNING: All keys were skipped because they already exist on the remote system.' >&2\n"
        "exit 0\n"))


@pytest.mark.parametrize("case", ["host key refused", "host key accepted, not recorded"])
def test_gen_key_takes_off_or_names_only_a_key_that_ssh_copy_id_could_have_installed(temp_root, soc, tmp_path, case):
    """The new key is not kept. An operator who refused the SoC's unknown
    host key let ssh-copy-id send nothing: no line is named. One who took it,
    on a disk where it could not be recorded, let ssh-copy-id in: the key is
    taken off through the host key the operator accepted."""
    user = soc.user()
    accept = "no" if case == "host key refused" else "yes"
    answers = f"case \"$1\" in *'continue connecting'*) echo {accept} ;; *) echo '{user.password}' ;; esac"
    root_home = tmp_path / "root-home"
    with full_disk(root_home, free=0):
        runner = SocRunner(root_home)
        runner.env = {**user.env, **askpass(tmp_path, answers), "TMPDIR": temp_root, "SSH_AUTH_SOCK": None,
                      "PATH": refusing_login_test(tmp_path)}
        run = runner("remote", "gen-key", "--password", KEY_PASSWORD, check=1)
    assert "Failed to automatically install public key." in run.stderr.splitlines()
    assert "may still be listed" not in run.stderr, run.stderr
    keys = user.home / ".ssh" / "authorized_keys"
    assert keys.exists() == (case != "host key refused")
    if keys.exists():
        assert f"morvane-remote-{user.name}" not in keys.read_text()
    assert os.listdir(temp_root) == []


def test_a_failed_key_generation_names_the_tool_without_its_removed_directory(rovial, home, temp_root, soc,
                                                                             tmp_path):
    user = soc.user()
    env = {**user.env, "PATH": tools_path(tmp_path, ssh_keygen="exit 1\n")}
    run = rovial("remote", "gen-key", "--password", KEY_PASSWORD, env=env, check=1)
    assert run.stderr.splitlines()[-1] == ("Error: Command 'ssh-keygen -t ed25519 -f temp_key -N '' -C "
                                           f"morvane-remote-{user.name}' returned non-zero exit status 1.")
    assert os.listdir(temp_root) == []


@pytest.fixture
def previous_store(home, tmp_path):
    """A working key store from an earlier run; returns a check that it is
    still there, byte for byte."""
    previous = tmp_path / "previous"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(previous)], check=True)
    assert Probe(home)("encrypt", KEY_PASSWORD, input=previous.read_bytes()).result is True
    remote = home.parent / "etc-morvane" / "keys" / "remote"
    before = {name: (remote / name).read_bytes() for name in (".remote_ssh_key", ".remote_salt")}

    def unchanged():
        assert {name: (remote / name).read_bytes() for name in before} == before
        assert public_half(stored_key(home, KEY_PASSWORD), home) == " ".join(
            previous.with_suffix(".pub").read_text().split()[:2])
    return unchanged


@pytest.mark.parametrize("case", ["wrong SoC password", "ssh-copy-id installs nothing", "login test refused"])
def test_failed_installation_keeps_the_previous_key_store(rovial, home, temp_root, soc, tmp_path, previous_store,
                                                         case):
    """Only a key that the SoC took and that logged in replaces the stored
    one; the login test offers that key alone, so the SoC password (which
    the helper would give) cannot pass it."""
    user = soc.user()
    env = {**user.env, **askpass(tmp_path, f"echo '{user.password}'")}
    if case == "wrong SoC password":
        env.update(askpass(tmp_path, "echo wrong"))
    elif case == "ssh-copy-id installs nothing":
        env["PATH"] = lying_ssh_copy_id(tmp_path)
    else:
        env["PATH"] = refusing_login_test(tmp_path)
    run = rovial("remote", "gen-key", "--password", KEY_PASSWORD, env=env, check=1)
    target = f"{user.name}@{user.host}"
    lines = run.stderr.splitlines()
    fallback = lines.index("Failed to automatically install public key.")
    assert lines[fallback - 1:] == [
        "", "Failed to automatically install public key.", "The stored SSH key was left unchanged.",
        "To install a key by hand, run 'sudo rovial remote gen-key --no-install' and add the public key it prints "
        f"to {target}:.ssh/authorized_keys",
        lines[-1]]
    # The key's copy the tool was given is gone by now: named, not its path.
    if case == "wrong SoC password":
        assert lines[-1] == f"Error: Command 'ssh-copy-id -f -i temp_key {target}' returned non-zero exit status 1."
    else:
        assert lines[-1].startswith("Error: Command 'ssh -o IdentitiesOnly=yes -o PreferredAuthentications=publickey "
                                    f"-i temp_key {target} ") and " returned non-zero exit status " in lines[-1]
    if case == "login test refused":
        # ssh's output, the SoC's banner in it, stays on the line that quotes it.
        assert lines[fallback - 2] == ("Connection verification failed: SoC banner\\nConnection verified "
                                       "successfully!\\nlogin test refused"), lines
    elif case != "wrong SoC password":
        assert lines[fallback - 2].startswith("Connection verification failed: "), lines
    assert "Encrypted SSH key saved successfully" not in run.stdout and "Copy to:" not in run.stdout
    assert "Connection verified successfully!" not in run.stdout

    previous_store()
    keys = user.home / ".ssh" / "authorized_keys"
    assert keys.exists() == (case == "login test refused")
    # The key that was not stored is taken off the SoC again; nothing is named.
    if keys.exists():
        assert f"morvane-remote-{user.name}" not in keys.read_text()
    assert "may still be listed" not in run.stderr
    assert os.listdir(temp_root) == []


def test_gen_key_takes_its_key_off_a_linked_authorized_keys_through_the_link(rovial, soc, tmp_path, previous_store):
    """The SoC's authorized_keys is a link to a file elsewhere in the home:
    the login test fails, and the new key's line goes from the file sshd
    reads; the link stays a link."""
    user = soc.user()
    kept = user.home / "keys"
    kept.mkdir(mode=0o700)
    os.chown(kept, user.uid, user.gid)
    operator = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk\n"
    user._write_owned(kept / "authorized", operator, 0o600)
    link = user._ssh_dir() / "authorized_keys"
    link.symlink_to(kept / "authorized")
    env = {**user.env, **askpass(tmp_path, f"echo '{user.password}'"), "PATH": refusing_login_test(tmp_path)}
    run = rovial("remote", "gen-key", "--password", KEY_PASSWORD, env=env, check=1)
    assert "Failed to automatically install public key." in run.stderr.splitlines()
    assert "may still be listed" not in run.stderr, run.stderr
    assert link.is_symlink() and os.readlink(link) == str(kept / "authorized")
    assert (kept / "authorized").read_text() == operator
    previous_store()


@pytest.mark.parametrize("contact", ["host key known", "first contact"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, "Ctrl+C"], ids=lambda v: getattr(v, "name", v))
def test_gen_key_interrupted_after_the_install_takes_its_key_off_the_soc(home, temp_root, soc, tmp_path,
                                                                          previous_store, sig, contact):
    """ssh-copy-id has put the new key on the SoC; the run ends before it
    stores it. The line would open the SoC to no key and read like the
    stored key's. At first contact the run ends before the host key the
    operator accepted is recorded: that key still lets the run take the
    line off."""
    user = soc.user()
    user.authorize_key("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk")
    answers = f"case \"$1\" in *'continue connecting'*) echo yes ;; *) echo '{user.password}' ;; esac"
    runner = SocRunner(home)
    runner.env = {**user.env, **askpass(tmp_path, answers), "TMPDIR": temp_root, "SSH_AUTH_SOCK": None}
    keys = user.home / ".ssh" / "authorized_keys"
    if contact == "host key known":
        trust_soc(home, soc)
        proc = runner.pty("remote", "gen-key", "--password", KEY_PASSWORD)
        proc.read_until("Public key installed successfully on remote!")
        time.sleep(0.15)
    else:
        # ssh-copy-id has done its work and lingers: the signal lands while
        # the run still waits for it.
        runner.env["PATH"] = tools_path(tmp_path, ssh_copy_id=f"{shutil.which('ssh-copy-id')} \"$@\" && "
                                                              "exec sleep 20\n")
        proc = runner.pty("remote", "gen-key", "--password", KEY_PASSWORD)
        deadline = time.monotonic() + 30
        while "morvane-remote-" not in keys.read_text():
            assert time.monotonic() < deadline, proc.text
            time.sleep(0.01)
    if sig == "Ctrl+C":
        proc.send("\x03")
    else:
        os.kill(proc.pid, sig)
    status = proc.wait(timeout=20)
    assert status == (1 if sig == "Ctrl+C" else -sig), proc.text
    assert "Aborted!" in proc.text and "may still be listed" not in proc.text, proc.text
    assert keys.read_text() == "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk\n"
    previous_store()
    assert os.listdir(temp_root) == []


def test_gen_key_that_cannot_take_its_key_off_the_soc_names_it_whole(rovial, temp_root, soc, tmp_path,
                                                                     previous_store):
    """The login test fails, and so does the login that would remove the key
    (ssh refuses every login after ssh-copy-id's): the line is named."""
    user = soc.user()
    env = {**user.env, **askpass(tmp_path, f"echo '{user.password}'")}
    env["PATH"] = tools_path(tmp_path, ssh=(
        "for last; do :; done\n"
        "case \"$last\" in *'exec sh -c'*) ;; *) echo 'ssh: connect to host: Connection refused' >&2; exit 255 ;; esac\n"
        f"exec {shutil.which('ssh')} \"$@\"\n"))
    run = rovial("remote", "gen-key", "--password", KEY_PASSWORD, env=env, check=1)
    installed = [line for line in (user.home / ".ssh" / "authorized_keys").read_text().splitlines()
                 if f"morvane-remote-{user.name}" in line]
    assert len(installed) == 1
    assert f"The new key may still be listed in {user.name}@{user.host}:.ssh/authorized_keys, though its private " \
           f"key is gone: {installed[0]}" in run.stderr.splitlines(), run.stderr
    previous_store()


def tools_left(user, marker):
    """Processes still running for the installation: ssh-copy-id and its ssh
    (their command lines name the login), and the password helper."""
    login = f"{user.name}@{user.host}".encode()
    helper = int(marker.read_text()) if marker.exists() else None
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and ((login in cmdline and not cmdline.startswith(b"sshd")) or int(pid) == helper):
            left.append(cmdline.replace(b"\0", b" ").decode(errors="replace"))
    return left


@pytest.mark.parametrize("prompt,sig", [
    ("askpass", signal.SIGTERM), ("askpass", signal.SIGHUP), ("askpass", signal.SIGINT),
    ("terminal", signal.SIGTERM), ("terminal", "Ctrl+C"),
], ids=lambda v: getattr(v, "name", str(v)))
def test_gen_key_ended_by_a_signal_at_the_soc_password_leaves_no_plain_key(rovial, temp_root, soc, tmp_path, prompt,
                                                                           sig):
    """ssh-copy-id waits at the SoC password, asked by a helper that takes
    its time or by ssh on the terminal; the run ends within two seconds of
    the signal, with every tool and every plain copy of the key gone."""
    user = soc.user()
    marker = tmp_path / "asked"
    env = dict(user.env)
    if prompt == "askpass":
        env.update(askpass(tmp_path, f"echo $$ > {marker}; exec sleep 30"))
    proc = rovial.pty("remote", "gen-key", "--password", KEY_PASSWORD, env=env)
    if prompt == "askpass":
        deadline = time.monotonic() + 30
        while not marker.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert marker.exists(), proc.text
    else:
        proc.read_until(f"{user.name}@{user.host}'s password:")
    assert any(name.startswith("rovial_key_copy_") for name in os.listdir(temp_root))

    sent = time.monotonic()
    if sig == "Ctrl+C":
        proc.send("\x03")  # to the tool that holds the terminal
    else:
        os.kill(proc.pid, sig)  # kill, or the dropped login session
    status = proc.wait(timeout=20)
    assert time.monotonic() - sent < 2.0, proc.text
    assert status == {signal.SIGINT: 1, "Ctrl+C": 1}.get(sig, -sig if not isinstance(sig, str) else None), proc.text
    assert "Aborted!" in proc.text and "Failed to automatically install" not in proc.text
    assert "Encrypted SSH key saved successfully" not in proc.text
    assert os.listdir(temp_root) == []
    assert tools_left(user, marker) == []


def test_ctrl_c_at_the_host_key_question_keeps_the_previous_key_store(home, soc, temp_root, tmp_path, previous_store):
    """ssh asks whether to trust the SoC, whose host key is not known yet.
    Ctrl+C there reaches ssh-copy-id, which may take it for a normal end
    (status 0): the run is interrupted all the same."""
    user = soc.user()
    runner = SocRunner(home)
    runner.env = {**user.env, "TMPDIR": temp_root, "SSH_AUTH_SOCK": None}
    proc = runner.pty("remote", "gen-key", "--password", KEY_PASSWORD)
    proc.read_until("Are you sure you want to continue connecting")
    sent = time.monotonic()
    proc.send("\x03")
    status = proc.wait(timeout=20)
    assert time.monotonic() - sent < 2.0, proc.text
    assert status == 1 and "Aborted!" in proc.text, proc.text
    for line in ("Public key installed successfully", "Encrypted SSH key saved", "Connection verified"):
        assert line not in proc.text
    previous_store()
    assert not (user.home / ".ssh" / "authorized_keys").exists()
    assert os.listdir(temp_root) == []
    assert tools_left(user, tmp_path / "no-helper") == []


def test_gen_key_without_install_ended_by_a_signal_shows_the_key_it_stored(home, temp_root, previous_store):
    """An interrupt at any instant of the store's write: the store is left as
    it was, or it holds the new key and that key's public half was printed
    (nobody could install it otherwise). The window is the key derivation
    and the write, just after ssh-keygen's picture."""
    runner = SocRunner(home)
    runner.env = {"TMPDIR": temp_root}
    remote = home.parent / "etc-morvane" / "keys" / "remote"
    rng = random.Random(2718)
    changed = 0
    for sig in [signal.SIGINT, signal.SIGTERM, "Ctrl+C"] * 3:
        before = {name: (remote / name).read_bytes() for name in (".remote_ssh_key", ".remote_salt")}
        proc = runner.pty("remote", "gen-key", "--no-install", "--password", KEY_PASSWORD)
        proc.read_until("+----[SHA256]-----+")
        time.sleep(rng.uniform(0.0, 0.4))
        if sig == "Ctrl+C":
            proc.send("\x03")
        else:
            os.kill(proc.pid, sig)
        status = proc.wait(timeout=20)
        after = {name: (remote / name).read_bytes() for name in before}
        if after == before:
            assert "ED25519 SSH key pair generated successfully!" not in proc.text, proc.text
        else:
            changed += 1
            printed = [line.strip() for line in proc.text.splitlines() if line.startswith("ssh-ed25519 ")]
            assert [" ".join(line.split()[:2]) for line in printed] == [
                public_half(stored_key(home, KEY_PASSWORD), home)], proc.text
            assert "   rovial remote verify" in proc.text, proc.text
        assert status in (0, 1 if sig != signal.SIGTERM else -signal.SIGTERM), proc.text
        assert status == 0 or "Aborted!" in proc.text or sig == signal.SIGTERM, proc.text
        assert os.listdir(temp_root) == []
    assert changed, "no signal landed during the write"



def gen_key_runner(home, temp_root):
    runner = SocRunner(home)
    runner.env = {"TMPDIR": temp_root}
    return runner


def test_gen_key_whose_public_key_cannot_be_written_keeps_the_previous_store(home, temp_root, previous_store,
                                                                               unwritable):
    stdout, cause = unwritable
    run = gen_key_runner(home, temp_root)("remote", "gen-key", "--no-install", "--password", KEY_PASSWORD,
                                          stdout=stdout, check=1)
    assert run.stderr == f"Error: cannot write the output: {cause}\n"
    previous_store()
    assert os.listdir(temp_root) == []


def test_gen_key_piped_into_head_keeps_the_previous_store(home, temp_root, previous_store):
    """head takes ssh-keygen's first line and goes: the public key that
    follows reaches nobody, so the store stays as it was."""
    run = gen_key_runner(home, temp_root).into(["head", "-1"], "remote", "gen-key", "--no-install", "--password",
                                               KEY_PASSWORD)
    assert run.returncode == -signal.SIGPIPE, run
    previous_store()
    assert os.listdir(temp_root) == []


def test_gen_key_into_a_reader_that_ctrl_c_ends_too_keeps_the_store_or_delivered_the_key(home, temp_root,
                                                                                         previous_store):
    """`gen-key 2>&1 | tee LOG` and a Ctrl+C that ends tee as well, at any
    instant after ssh-keygen's picture: the store is as it was, or it holds
    the new key whose public half the reader took before it went."""
    runner = gen_key_runner(home, temp_root)
    remote = home.parent / "etc-morvane" / "keys" / "remote"
    rng = random.Random(4141)
    for _ in range(12):
        before = {name: (remote / name).read_bytes() for name in (".remote_ssh_key", ".remote_salt")}
        proc = subprocess.Popen(runner.argv(["remote", "gen-key", "--no-install", "--password", KEY_PASSWORD]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=base_env(home, **runner.env), cwd=home)
        fd = proc.stdout.fileno()
        taken, leave_at = b"", None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (leave_at is None or time.monotonic() < leave_at):
            if select.select([fd], [], [], 0.005)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                taken += chunk
            if leave_at is None and b"+----[SHA256]-----+" in taken:
                leave_at = time.monotonic() + rng.uniform(0.0, 0.4)
        assert leave_at is not None, taken
        # The reader takes what is there, goes, and the run gets its Ctrl+C.
        while select.select([fd], [], [], 0)[0] and (chunk := os.read(fd, 65536)):
            taken += chunk
        proc.stdout.close()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=20)
        if {name: (remote / name).read_bytes() for name in before} != before:
            assert public_half(stored_key(home, KEY_PASSWORD), home).encode() in taken, taken
    assert os.listdir(temp_root) == []

def interactive_shell(env):
    """An interactive bash on a pseudo-terminal, with job control as an
    operator has it; its prompt is "$ "."""
    shell = PtyProcess(["bash", "--norc", "--noprofile", "-i"], {**env, "PS1": "$ ", "HISTFILE": ""}, env["HOME"])
    shell.read_until("$ ")
    shell.send("set -b\n")  # tells of a stopped job at once, not at the next prompt
    return shell


def read_until_prompt_after(shell, text, timeout=30):
    """Waits for `text`, then for the shell's prompt after it: keys typed
    before the shell takes the terminal back from a job it stopped can be
    lost."""
    shell.read_until(text, timeout)
    at = shell.output.find(text.encode())
    earlier, shell.output = shell.output[:at], shell.output[at:]
    try:
        shell.read_until("$ ", timeout)
    finally:
        shell.output = earlier + shell.output


def leave(shell):
    """Ends the shell and whatever a failed test left in its session."""
    shell.send("exit\n")
    try:
        shell.wait(timeout=5)
    finally:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[3]) == shell.pid:
                    os.kill(int(pid), signal.SIGKILL)
            except (OSError, IndexError):
                pass


def gen_key_line(runner, *args):
    return shlex.join(runner.argv(["remote", "gen-key", "--password", KEY_PASSWORD, *args]))


@pytest.mark.parametrize("question", ["password", "host key"])
def test_ctrl_c_in_a_job_brought_to_the_foreground_aborts(home, soc, temp_root, tmp_path, previous_store, question):
    """gen-key started with & stops when ssh-copy-id's ssh wants the
    terminal; after fg, Ctrl+C at ssh's question aborts the run as it would
    have in the foreground."""
    user = soc.user()
    if question == "password":
        trust_soc(home, soc)
    runner = SocRunner(home)
    runner.env = {**user.env, "TMPDIR": temp_root, "SSH_AUTH_SOCK": None}
    shell = interactive_shell(base_env(home, **runner.env))
    try:
        shell.send(gen_key_line(runner) + " &\n")
        shell.read_until("Stopped")
        shell.send("fg\n")
        shell.read_until(f"{user.name}@{user.host}'s password:" if question == "password"
                         else "Are you sure you want to continue connecting")
        shell.send("\x03")
        shell.read_until("Aborted!", timeout=5)
        shell.send("echo status=$?\n")
        shell.read_until("status=1", timeout=5)
    finally:
        leave(shell)
    for line in ("Failed to automatically install", "Public key installed successfully", "Verifying connection"):
        assert line not in shell.text, shell.text
    previous_store()
    assert os.listdir(temp_root) == []
    assert tools_left(user, tmp_path / "no-helper") == []


def test_one_ctrl_z_stops_the_whole_job(rovial, soc, temp_root, tmp_path, previous_store):
    """rovial under bash -c: Ctrl+Z at ssh's password question stops the
    job, shell included, so the prompt comes back; fg resumes the question."""
    user = soc.user()
    rovial.env = {**rovial.env, **user.env}
    shell = interactive_shell(base_env(rovial.home, **rovial.env))
    question = f"{user.name}@{user.host}'s password:"
    try:
        shell.send(f"bash -c {shlex.quote(gen_key_line(rovial) + '; echo after=$?')}\n")
        shell.read_until(question)
        shell.send("\x1a")
        shell.read_until("Stopped", timeout=5)
        before, shell.output = shell.output, b""
        shell.send("fg\n")
        shell.read_until(question)  # asked again
        shell.output = before + shell.output
        shell.send("\x03")
        shell.read_until("after=1", timeout=5)
    finally:
        leave(shell)
    assert "Aborted!" in shell.text
    previous_store()
    assert os.listdir(temp_root) == []
    assert tools_left(user, tmp_path / "no-helper") == []


def test_a_killed_gen_key_leaves_no_tool_and_no_plain_key(rovial, soc, temp_root, tmp_path):
    """SIGKILL (or the OOM killer) to rovial while ssh-copy-id waits at the
    SoC password: its tools go too, and the plain private key was never on
    disk to be left there."""
    user = soc.user()
    proc = rovial.pty("remote", "gen-key", "--password", KEY_PASSWORD, env=user.env)
    proc.read_until(f"{user.name}@{user.host}'s password:")
    on_disk = [path.read_bytes() for path in temp_root.rglob("*") if path.is_file()]
    assert on_disk and not any(b"PRIVATE KEY" in data for data in on_disk)
    os.kill(proc.pid, signal.SIGKILL)
    assert proc.wait(timeout=10) == -signal.SIGKILL
    deadline = time.monotonic() + 5
    while (tools_left(user, tmp_path / "no-helper") or os.listdir(temp_root)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert tools_left(user, tmp_path / "no-helper") == []
    assert os.listdir(temp_root) == []


# ---- verify, run, send ------------------------------------------------------------------


@pytest.fixture(scope="module")
def client_key(tmp_path_factory, soc_user):
    path = tmp_path_factory.mktemp("client") / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    soc_user.authorize_key(path.with_suffix(".pub").read_text())
    return path


@pytest.fixture
def stored(rovial, home, client_key):
    """The client key in the store, encrypted under KEY_PASSWORD."""
    assert Probe(home)("encrypt", KEY_PASSWORD, input=client_key.read_bytes()).result is True
    return rovial


@pytest.mark.parametrize("mount", ["remote", "soc"])
def test_verify_run_and_send(stored, soc_user, tmp_path, mount):
    local = tmp_path / "local"
    (local / "proj" / "sub").mkdir(parents=True)
    (local / "notes.txt").write_text("notes")
    (local / "proj" / "sub" / "f.txt").write_text("deep")
    remote_dir = f"{mount}-dir"
    pw = ["--password", KEY_PASSWORD]
    cases = [
        (["verify", *pw], 0, "Connection verified successfully!\n", ""),
        (["run", "printf 'a\\nb\\n\\n\\n'", *pw], 0, "a\nb\n", ""),
        (["run", "false", *pw], 1, "", ""),
        (["run", "echo out; ls /no-such-dir", *pw], 2, "out\n",
         "ls: cannot access '/no-such-dir': No such file or directory\n"),
        # The remote interactive shell says "exit" when the command exits.
        (["run", "echo err >&2; exit 7", *pw], 7, "", "err\n"),
        (["run", "echo exit >&2; f() { exit 4; }; f", *pw], 4, "", "exit\n"),
        # Error output passes on as it comes: "exit" written in pieces is
        # the command's own, a part of it at the end too.
        (["run", "printf ex >&2; sleep 0.3; printf 'it\\n' >&2; exit 5", *pw], 5, "", "exit\n"),
        (["run", "printf ex >&2; sleep 0.3; printf 'it\\n' >&2", *pw], 0, "", "exit\n"),
        (["run", "echo a >&2; sleep 0.3; printf ex >&2", *pw], 0, "", "a\nex"),
        # The error output is the command's own bytes, to its last.
        (["run", "printf 'no newline' >&2; exit 3", *pw], 3, "", "no newline"),
        (["run", "trap 'echo bye >&2' EXIT; printf x >&2; exit 2", *pw], 2, "", "xbye\n"),
        (["run", "echo exit >&2; exit", *pw], 0, "", "exit\n"),
        (["send", "notes.txt", f"~/{remote_dir}/", *pw], 0,
         "Sending notes.txt...\nFile transfer completed successfully\n"
         "File 'notes.txt' successfully sent to remote\n", ""),
        (["send", "proj", remote_dir, *pw], 0,
         "Sending proj...\nDirectory transfer completed successfully\n"
         "Directory 'proj' and its contents successfully sent to remote\n", ""),
        (["send", "missing.txt", *pw], 1, "", "Error: Source path 'missing.txt' not found\n"),
    ]
    for args, status, stdout, stderr in cases:
        run = stored(mount, *args, cwd=local)
        assert (run.returncode, run.stdout, run.stderr) == (status, stdout, stderr), args
    assert (soc_user.home / remote_dir / "notes.txt").read_text() == "notes"
    assert (soc_user.home / remote_dir / "sub" / "f.txt").read_text() == "deep"



@pytest.mark.parametrize("command, status, line", [
    ("seq 1 50000", 1, True),
    # A failing command keeps its own status.
    ("seq 1 50000; exit 3", 3, False),
    # Nobody reads an endless output: reading stops, the status is unknown.
    ("yes", 1, True),
])
def test_run_whose_output_cannot_be_written_fails(stored, unwritable, command, status, line):
    stdout, cause = unwritable
    run = stored("remote", "run", command, "--password", KEY_PASSWORD, stdout=stdout, check=status)
    assert run.stderr == (f"Error: cannot write the output: {cause}\n" if line else "")


@pytest.mark.parametrize("command", ["yes | head -c 1000000", "yes"])
def test_run_into_a_reader_that_went_ends_as_the_pipe_ended(stored, soc_user, command):
    """`remote run CMD | head -1`: nobody aborted, so no line says so; the
    run ends by SIGPIPE as the shell's own commands do (status 141), and the
    SoC's command ends with it."""
    run = stored.into(["head", "-1"], "remote", "run", command, "--password", KEY_PASSWORD)
    assert (run.returncode, run.stdout, run.stderr) == (-signal.SIGPIPE, "y\n", "")
    deadline = time.monotonic() + 10
    while soc_user.processes("yes") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert soc_user.processes("yes") == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda v: v.name)
def test_a_signal_ends_run_whose_reader_stopped_taking_the_output(stored, sig):
    """`remote run yes | less` with the pager left alone: once the pipe is
    full the run waits on the reader, and a signal still ends it at once."""
    proc = subprocess.Popen(stored.argv(["remote", "run", "yes", "--password", KEY_PASSWORD]),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=base_env(stored.home, **stored.env), cwd=stored.home)
    try:
        assert proc.stdout.read(2) == b"y\n"
        time.sleep(1)  # the pipe fills: the run now waits for room in it
        proc.send_signal(sig)
        started = time.monotonic()
        proc.wait(timeout=15)
        seconds = time.monotonic() - started
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert seconds < 3, seconds
    assert proc.returncode == (1 if sig == signal.SIGINT else -sig)
    assert proc.stderr.read() == b"Aborted!\n"

@pytest.mark.parametrize("sig", [signal.SIGTERM, "Ctrl+C"], ids=lambda v: getattr(v, "name", v))
def test_send_ended_by_a_signal_removes_its_temporary_file_and_keeps_the_target(stored, soc_user, tmp_path, sig):
    target = soc_user.home / "interrupted.bin"
    target.write_text("old content")
    os.chown(target, soc_user.uid, soc_user.gid)
    local = tmp_path / "interrupted.bin"
    with open(local, "wb") as f:
        f.truncate(1 << 30)
    temps = lambda: [p for p in soc_user.home.iterdir() if p.name.startswith(".interrupted.bin.rovial-tmp.")]
    proc = stored.pty("remote", "send", local, target, "--password", KEY_PASSWORD)
    # Once the temporary file grows, the SoC stops answering for a moment:
    # the signal lands while rovial waits for it.
    deadline = time.monotonic() + 30
    stopped = []
    while not stopped and time.monotonic() < deadline:
        if any(p.stat().st_size > 0 for p in temps()):
            stopped = soc_user.processes("sftp-server")
            for pid in stopped:
                os.kill(pid, signal.SIGSTOP)
        time.sleep(0.005)
    assert stopped, proc.text
    if sig == "Ctrl+C":
        proc.send("\x03")
    else:
        os.kill(proc.pid, sig)
    time.sleep(0.5)
    for pid in stopped:
        os.kill(pid, signal.SIGCONT)
    status = proc.wait(timeout=30)
    assert status == (1 if sig == "Ctrl+C" else -sig), proc.text
    assert "Aborted!" in proc.text and "successfully sent" not in proc.text
    assert target.read_text() == "old content"
    assert temps() == []


@pytest.mark.parametrize("args", [["verify"], ["run", "true"], ["send", "notes.txt"]], ids=lambda a: a[0])
def test_ctrl_c_while_the_soc_keeps_silent_aborts_the_command(stored, tmp_path, args):
    """A SoC that accepts the connection and never speaks: Ctrl+C ends the
    wait at once, as an interrupt and not as a failed connection."""
    (tmp_path / "notes.txt").write_text("notes")
    host = f"127.{random.randrange(2, 252)}.{random.randrange(2, 252)}.{random.randrange(2, 252)}"
    with socket.create_server((host, 22)) as silent:
        proc = stored.pty("remote", *args, "--password", KEY_PASSWORD, cwd=tmp_path,
                          env={"REMOTE_IP_ADDRESS": host})
        deadline = time.monotonic() + 30
        while not select.select([silent], [], [], 0.05)[0] and time.monotonic() < deadline:
            pass
        assert select.select([silent], [], [], 0)[0], proc.text
        time.sleep(0.3)
        start = time.monotonic()
        proc.send("\x03")
        status = proc.wait(timeout=15)
    assert time.monotonic() - start < 5, proc.text
    assert status == 1, proc.text
    assert "Aborted!" in proc.text, proc.text
    assert "failed" not in proc.text.lower(), proc.text


# Chunks the SoC's sshd sends for `remote send` of a small file: the key
# exchange and the login (1-8), the SFTP channel and its start, the look-up of
# the destination, the mkdir and the listing (9-15), then the temporary
# file's open, write, close and rename (16-20 or 21). A chunk may carry two
# replies, so a row's step can move by one between runs, and the last rows
# stay clear of the end.
@pytest.mark.parametrize("after_chunks, sig", [
    *[(n, signal.SIGINT) for n in (3, 7, *range(8, 19))],
    (10, signal.SIGTERM), (10, signal.SIGHUP), (17, signal.SIGTERM),
], ids=lambda v: getattr(v, "name", str(v)))
def test_a_signal_ends_send_wherever_the_soc_goes_silent(stored, soc_user, tmp_path, after_chunks, sig):
    (tmp_path / "notes.txt").write_text("notes")
    target = f"~/stalled-{after_chunks}-{sig.name}/notes.txt"
    with StallingRelay(after_chunks) as relay:
        status, out, err, seconds = signalled(
            stored, ["remote", "send", tmp_path / "notes.txt", target, "--password", KEY_PASSWORD],
            lambda: relay.held(0.5), sig, env={"REMOTE_IP_ADDRESS": relay.host})
    # After the temporary file is opened, the SoC gets 3 s to remove it.
    assert seconds < 5, (seconds, out, err)
    assert status == (1 if sig == signal.SIGINT else -sig), (out, err)
    if sig == signal.SIGINT:
        assert err.splitlines()[-1:] == ["Aborted!"], (out, err)
    assert "failed" not in out.lower() + err.lower(), (out, err)
    # A temporary file that stays on the SoC is named, and one named as
    # there is there: nothing of the run reached the SoC after the stall.
    named = {}
    for line in out.splitlines():
        for how in ("is left", "may be left"):
            head, tail = "The temporary file ", f" {how} on the SoC"
            if line.startswith(head) and line.endswith(tail):
                named[line[len(head):-len(tail)]] = how
    directory = soc_user.home / f"stalled-{after_chunks}-{sig.name}"
    left = {str(p) for p in directory.glob(".notes.txt.rovial-tmp.*")}
    assert left <= set(named), (left, out)
    assert {path for path, how in named.items() if how == "is left"} <= left, (left, out)


@pytest.fixture(scope="module")
def mute_mkdir_user(soc, client_key):
    """A SoC user whose mkdir never answers."""
    user = soc.user()
    user.authorize_key(client_key.with_suffix(".pub").read_text())
    user.add_stub("mkdir", "#!/bin/sh\nexec sleep 45\n")
    return user


@pytest.fixture(scope="module")
def mute_sftp_user(soc, client_key):
    """A SoC user whose SFTP server never starts: bash, run by sshd, reads
    .bashrc before the command it is given, and for the SFTP server that waits
    past the run, so SFTP's first answer never comes."""
    user = soc.user()
    user.authorize_key(client_key.with_suffix(".pub").read_text())
    user._write_owned(user.home / ".bashrc", f'[ "$BASH_EXECUTION_STRING" != {SFTP_SERVER} ] || exec sleep 45\n',
                      0o644)
    return user


@pytest.mark.parametrize("step", ["SFTP start", "mkdir"])
def test_send_to_a_soc_that_stops_answering_as_it_sets_up_ends_at_the_connect_time_out(stored, tmp_path,
                                                                                        mute_sftp_user,
                                                                                        mute_mkdir_user, step):
    (tmp_path / "notes.txt").write_text("notes")
    user = mute_sftp_user if step == "SFTP start" else mute_mkdir_user
    started = time.monotonic()
    run = stored("remote", "send", tmp_path / "notes.txt", "~/new/notes.txt", "--password", KEY_PASSWORD,
                 env={"REMOTE_SSH_USERNAME": user.name}, timeout=60)
    seconds = time.monotonic() - started
    assert 29 < seconds < 40, seconds
    assert run.returncode == 1
    why = "Cannot start SFTP" if step == "SFTP start" else f"Cannot create the directory /home/{user.name}/new"
    assert run.stdout.splitlines()[-1] == f"Transfer failed: {why}: the SoC did not answer in time"
    assert run.stderr == f"Failed to send {tmp_path / 'notes.txt'} to remote\n"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda v: v.name)
def test_a_signal_ends_the_wait_for_a_commands_exit_status(stored, soc_user, sig):
    """The command closes its output at once and ends 40 s later."""
    # A sleep of its own to look for: the earlier case leaves its own running.
    sleep = f"sleep 40.{random.randrange(10**6):06d}"
    command = f"exec >/dev/null 2>&1; {sleep}"
    seen = []

    def waiting():
        # Half a second after the command started: its output is closed.
        if not seen and soc_user.processes(sleep.replace(" ", "\x00")):
            seen.append(time.monotonic())
        return bool(seen) and time.monotonic() - seen[0] > 0.5

    status, out, err, seconds = signalled(stored, ["remote", "run", command, "--password", KEY_PASSWORD], waiting,
                                          sig)
    assert seconds < 2, (seconds, out, err)
    assert status == (1 if sig == signal.SIGINT else -sig), (out, err)
    if sig == signal.SIGINT:
        assert err.splitlines() == ["Aborted!"], (out, err)


@pytest.mark.parametrize("place", ["apart", "one place"])
@pytest.mark.parametrize("end", ["SIGINT", "connection lost"])
def test_a_run_cut_short_ends_the_commands_open_lines_before_a_line_of_its_own(stored, end, place):
    """The command has written a part of a line to each output, then waits."""
    command = "printf out; sleep 0.3; printf err >&2; sleep 20"
    with StallingRelay() as relay:
        proc = subprocess.Popen(stored.argv(["remote", "run", command, "--password", KEY_PASSWORD]),
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE if place == "apart" else subprocess.STDOUT,
                                cwd=stored.home,
                                env=base_env(stored.home, **{**stored.env, "REMOTE_IP_ADDRESS": relay.host}))
        shown = {proc.stdout: b"", proc.stderr: b""} if place == "apart" else {proc.stdout: b""}
        try:
            # Both parts have come when "err" has.
            deadline = time.monotonic() + 30
            while not any(b"err" in text for text in shown.values()) and time.monotonic() < deadline:
                for pipe in select.select(list(shown), [], [], 0.1)[0]:
                    shown[pipe] += os.read(pipe.fileno(), 4096)
            if end == "SIGINT":
                proc.send_signal(signal.SIGINT)
            else:
                relay.close()
            rest = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    out = (shown[proc.stdout] + rest[0]).decode()
    err = (shown[proc.stderr] + rest[1]).decode() if place == "apart" else None
    assert proc.returncode == 1, (out, err)
    if place == "one place":
        # The command's one line, ended once, then the run's own.
        last = "Aborted!" if end == "SIGINT" else "Command execution failed: "
        assert out.splitlines()[-2] == "outerr" and out.splitlines()[-1].startswith(last), out
    elif end == "SIGINT":
        assert (out.splitlines()[-1:], out[-1:], err) == (["out"], "\n", "err\nAborted!\n")
    else:
        assert out.splitlines()[-2] == "out", out
        assert out.splitlines()[-1].startswith("Command execution failed: "), out
        assert err == "err\n"


@pytest.mark.parametrize("kind", ["fifo", "device"])
@pytest.mark.parametrize("args, name", [
    (["run", "true"], "known_hosts"),
    (["gen-key"], "known_hosts"),
    (["gen-key"], "config"),
], ids=["run", "gen-key", "gen-key-config"])
def test_ssh_files_that_are_no_regular_files_are_refused_at_once(stored, home, soc_user, tmp_path, kind, args, name):
    """A FIFO nobody writes would hold the connection or ssh-copy-id; a
    device would take each host key as a first contact, or have ssh read it
    without end."""
    path = home / ".ssh" / name
    path.unlink(missing_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    run = stored("remote", *args, "--password", KEY_PASSWORD, env=askpass(tmp_path, f"echo '{soc_user.password}'"),
                 timeout=15, check=1)
    assert f"Not a regular file: '/root/.ssh/{name}'" in run.stdout + run.stderr, (run.stdout, run.stderr)
    assert "Recorded the host key" not in run.stdout


def test_verify_as_root_without_a_key_store_says_how_to_make_one(rovial):
    run = rovial("remote", "verify", "--password", KEY_PASSWORD, check=1)
    cause = "Encrypted SSH key or salt not found. Please run 'sudo rovial remote gen-key' first."
    assert run.stdout.splitlines() == [f"SSH connection failed: {cause}", f"Command execution failed: {cause}"]
    assert run.stderr == ""


@pytest.mark.parametrize("args, command", [
    (["soc", "verify"], "remote verify"),
    (["remote", "run", "true"], "remote run"),
    (["remote", "send", "/etc/hostname"], "remote send"),
])
def test_a_normal_user_is_told_to_repeat_the_command_with_sudo(nobody_home, client_key, args, command):
    assert Probe(nobody_home)("encrypt", KEY_PASSWORD, input=client_key.read_bytes()).result is True
    run = SocRunner(nobody_home, as_user=NOBODY)(*args, "--password", KEY_PASSWORD, env={"HOME": nobody_home})
    cause = ("Permission denied: Cannot access SSH key directory. Please run the command with sudo: "
             f"'sudo rovial {command} ...'")
    assert run.returncode == 1, run.stderr
    assert f"SSH connection failed: {cause}" in run.stdout.splitlines(), run.stdout


def test_run_sends_the_command_exactly_as_typed(stored, soc_user):
    cases = [
        ('printf "a b\\n"', "a b\n"),
        ('set -- "two  words" \'it\'"\'"\'s\'; echo $# "$1"', "2 two  words\n"),
        ('echo "$((6*7))" `echo back` \\$HOME \'"q"\' \\\\', '42 back $HOME "q" \\\n'),
        ("echo ~ | grep -c '^/'", "1\n"),
    ]
    for command, stdout in cases:
        run = stored("remote", "run", command, "--password", KEY_PASSWORD)
        assert (run.returncode, run.stdout, run.stderr) == (0, stdout, ""), command


def test_run_passes_a_long_output_on_whole_and_never_holds_it(stored):
    command = "head -c 40000000 /dev/zero | tr '\\0' x; printf ' \\n\\t\\n'; echo e >&2"
    run, peak_mib = run_measured(stored, "remote", "run", command, "--password", KEY_PASSWORD)
    assert (run.returncode, run.stderr) == (0, "e\n")
    assert len(run.stdout) == 40000001 and run.stdout == "x" * 40000000 + "\n"
    assert peak_mib < 48, "MiB at the peak"


def run_in_one_place(stored, command, place):
    """`remote run COMMAND` with both outputs going to one place: a pipe
    (2>&1) or a terminal. Returns the status and what that place shows."""
    args = ["remote", "run", command, "--password", KEY_PASSWORD]
    if place == "pty":
        proc = stored.pty(*args)
        status = proc.wait(timeout=60)
        return status, proc.text.replace("\r\n", "\n")
    run = subprocess.run(stored.argv(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, env=base_env(stored.home, **stored.env),
                         cwd=stored.home, timeout=60)
    return run.returncode, run.stdout


# Each command writes to both outputs with pauses between, so their order is
# the command's: one place shows what ssh shows (the output's white space at
# its very end left out), each output on its own keeps its bytes.
INTERLEAVED = [
    ("echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three",
     "one\ntwo\nthree\n", "one\nthree\n", "two\n"),
    ("for i in 1 2; do echo out$i; sleep 0.3; echo err$i >&2; sleep 0.3; done",
     "out1\nerr1\nout2\nerr2\n", "out1\nout2\n", "err1\nerr2\n"),
    # Blank lines and blanks before an error line stay where the command put
    # them; the white space after the last of all is left out.
    ("printf 'one\\n\\n'; sleep 0.3; echo two >&2; sleep 0.3; printf 'three \\n\\t\\n'",
     "one\n\ntwo\nthree\n", "one\n\nthree\n", "two\n"),
    ("printf 'one  '; sleep 0.3; echo two >&2; sleep 0.3; echo three; sleep 0.3; echo four >&2; sleep 0.3; "
     "printf '\\n\\n'",
     "one  two\nthree\nfour\n", "one  three\n", "two\nfour\n"),
    # The command's own line shared by both outputs stays shared.
    ("printf one; sleep 0.3; echo two >&2; sleep 0.3; echo three",
     "onetwo\nthree\n", "onethree\n", "two\n"),
    # Error output that may begin the wrapping shell's "exit" line is the
    # command's once output follows it: it shows before that output.
    ("printf e >&2; sleep 0.3; echo out", "eout\n", "out\n", "e"),
    ("echo x >&2; sleep 0.3; printf exi >&2; sleep 0.3; printf 'out \n'", "x\nexiout\n", "out\n", "x\nexi"),
]


@pytest.mark.parametrize("place", ["pipe", "pty"])
def test_both_outputs_in_one_place_read_as_the_command_wrote_them(stored, place):
    for command, together, _, _ in INTERLEAVED:
        assert run_in_one_place(stored, command, place) == (0, together), command


def test_each_output_on_its_own_keeps_its_bytes(stored):
    for command, _, stdout, stderr in INTERLEAVED:
        run = stored("remote", "run", command, "--password", KEY_PASSWORD)
        assert (run.returncode, run.stdout, run.stderr) == (0, stdout, stderr), command


@pytest.mark.parametrize("command, stdout", [
    ("printf abc; printf '   '", "abc\n"),
    ("printf abc; head -c 100000 /dev/zero | tr '\\0' ' '", "abc\n"),
    ("printf abc; head -c 1000000 /dev/zero | tr '\\0' '\\n'", "abc\n"),
    # Blanks and line ends in turn, far beyond what is held in memory.
    ("printf abc; head -c 150000 /dev/zero | tr '\\0' ' ' | fold -w 1", "abc\n"),
    # White space that more output follows is kept, byte for byte.
    ("printf abc; head -c 100000 /dev/zero | tr '\\0' ' '; echo d", "abc" + " " * 100000 + "d\n"),
    ("printf abc; head -c 150000 /dev/zero | tr '\\0' ' ' | fold -w 1; printf 'd\\t\\n'",
     "abc" + " \n" * 149999 + " d\n"),
], ids=["3 blanks", "100000 blanks", "1000000 line feeds", "300000 mixed", "kept blanks", "kept mixed"])
def test_the_white_space_at_the_end_of_the_output_is_left_out_whatever_its_length(stored, command, stdout):
    for _ in range(2):
        run = stored("remote", "run", command, "--password", KEY_PASSWORD)
        assert (run.returncode, run.stderr) == (0, "")
        assert len(run.stdout) == len(stdout) and run.stdout == stdout


def test_white_space_held_back_takes_no_memory_for_its_bytes(stored):
    command = ("printf abc; head -c 20000000 /dev/zero | tr '\\0' ' ' | fold -w 1; "
               "head -c 40000000 /dev/zero | tr '\\0' '\\n'; echo e >&2")
    run, peak_mib = run_measured(stored, "remote", "run", command, "--password", KEY_PASSWORD)
    assert (run.returncode, run.stdout, run.stderr) == (0, "abc\n", "e\n")
    assert peak_mib < 48, "MiB at the peak"


def test_names_from_outside_print_as_they_are(stored, soc_user, tmp_path):
    blocker = soc_user.home / "plain[bold]"
    blocker.write_text("a file where a directory should be")
    os.chown(blocker, soc_user.uid, soc_user.gid)
    local = tmp_path / "n[red]x"
    local.write_text("data")
    run = stored("remote", "send", local, "~/plain[bold]/d[red]y/", "--password", KEY_PASSWORD, check=1)
    target = f"{blocker}/d[red]y/{local.name}"
    assert run.stdout.splitlines() == [
        f"Sending {local}...",
        f"Warning creating parent directory: mkdir: cannot create directory '{blocker}': Not a directory",
        f"Transfer failed: Cannot create {target}: No such file (SFTP server: No such file)",
    ]
    assert run.stderr == f"Failed to send {local} to remote\n"


def test_password_prompt_and_failures_print_no_line_of_their_own(stored, soc, client_key, tmp_path):
    asked = stored("remote", "run", "echo $USER", input=f"{KEY_PASSWORD}\n", check=0)
    assert asked.stdout == ("Enter the password used to encrypt your Remote SSH key: "
                            f"{stored.env['REMOTE_SSH_USERNAME']}\n")

    unasked = stored("remote", "run", "echo $USER", input="", check=1)
    assert unasked.stderr == ('No terminal to ask "Enter the password used to encrypt your Remote SSH key"; '
                              "give it with --password\n")

    wrong = stored("soc", "verify", "--password", "wrong", check=1)
    assert wrong.stderr == ""
    assert wrong.stdout.splitlines() == ["SSH connection failed: Invalid password or corrupted key",
                                         "Command execution failed: Invalid password or corrupted key"]

    # Start-up files that print make the login test fail.
    noisy = soc.user()
    noisy.authorize_key(client_key.with_suffix(".pub").read_text())
    (noisy.home / ".bashrc").write_text("echo welcome\n")
    chatty = stored("remote", "verify", "--password", KEY_PASSWORD, env=noisy.env, check=1)
    assert (chatty.stdout, chatty.stderr) == ("", "Connection verification failed: unexpected response\n")

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    piped = stored("remote", "send", fifo, "--password", KEY_PASSWORD, check=1)
    assert piped.stderr == f"Failed to send {fifo} to remote\n"


# zsh for interactive shells without changing the login shell.
EXEC_ZSH = 'case $- in *i*) ;; *) return ;; esac\nexec zsh\n'


def test_commands_given_no_input_end_where_a_start_up_file_reads_it(stored, soc, client_key):
    """~/.bashrc ends with `exec zsh`, which reads its commands from the
    input: the commands of bash -ic never run, and the runs end at once, as
    ssh's would, instead of waiting for input."""
    user = soc.user()
    user.authorize_key(client_key.with_suffix(".pub").read_text())
    with open(user.home / ".bashrc", "a") as f:
        f.write(EXEC_ZSH)
    env = {"REMOTE_SSH_USERNAME": user.name}
    verify = stored("remote", "verify", "--password", KEY_PASSWORD, env=env, timeout=30, check=1)
    assert verify.stderr == "Connection verification failed: unexpected response\n"
    run = stored("remote", "run", "echo ran", "--password", KEY_PASSWORD, env=env, timeout=30)
    assert (run.returncode, run.stdout) == (0, "")


def test_a_tree_goes_to_a_soc_that_allows_two_sessions(stored, soc, client_key, tmp_path):
    user = soc.user(TWO_SESSIONS_USER)
    user.authorize_key(client_key.with_suffix(".pub").read_text())
    local = tmp_path / "tree"
    for k in range(50):
        (local / f"d{k:02}" / "sub").mkdir(parents=True)
        (local / f"d{k:02}" / "sub" / "f.txt").write_text(str(k))
    for attempt in range(3):
        target = f"tree-{secrets.token_hex(4)}"
        run = stored("remote", "send", local, target, "--password", KEY_PASSWORD,
                     env={"REMOTE_SSH_USERNAME": user.name})
        assert run.returncode == 0, (attempt, run.stdout[-2000:], run.stderr)
        assert sorted(p.read_text() for p in (user.home / target).glob("d*/sub/f.txt")) == \
            sorted(str(k) for k in range(50))
