"""The temporary key of a SoC update against the test SoC: the key directory
(judged by Python's Fernet and ssh-keygen), installing it under a tag line,
logging in with it, and removing it again."""

import base64
import os
import re
import stat
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from ssh_probe import Probe

HEADER = b"-----BEGIN OPENSSH PRIVATE KEY-----\n"


@pytest.fixture
def temp_root(tmp_path):
    d = tmp_path / "tmp"
    d.mkdir()
    return d


@pytest.fixture
def probe(home, temp_root):
    """The SSH library, with the system temporary directory in temp_root."""
    run = Probe(home)
    return lambda *args, **kw: run(*args, env={"TMPDIR": temp_root}, **kw)


@pytest.fixture
def temp_key(probe, temp_root):
    run = probe("temp-gen", "-")
    assert run.error is None, run.logs
    return run.result


def test_a_failed_key_generation_names_the_tool_without_its_removed_directory(home, temp_root, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "ssh-keygen").write_text("#!/bin/sh\nexit 1\n")
    (tools / "ssh-keygen").chmod(0o755)
    run = Probe(home)("temp-gen", "-", env={"TMPDIR": temp_root, "PATH": f"{tools}:{os.environ['PATH']}"})
    assert run.result is None
    [error] = run.messages("ERROR")
    assert re.fullmatch(r"Failed to generate SSH key: Command 'ssh-keygen -t ed25519 -f temp_key -N '' "
                        r"-C rovial-temp-\d+' returned non-zero exit status 1\.", error), error
    assert os.listdir(temp_root) == []


def authorized_keys(user):
    return user.home / ".ssh" / "authorized_keys"


def login(probe, key, user):
    """Runs a command with the temporary key: its output, or None."""
    key_dir = os.path.dirname(key["private_key_path"])
    return probe("exec", key["random_password"], "echo in", "--temp-key", key_dir, "--user", user.name).result


def test_key_directory_holds_only_the_encrypted_private_key(temp_key, temp_root):
    key_dir = os.path.dirname(temp_key["private_key_path"])
    assert os.listdir(temp_root) == [os.path.basename(key_dir)]
    assert os.path.basename(key_dir).startswith("rovial_temp_ssh_")
    assert stat.S_IMODE(os.stat(key_dir).st_mode) == 0o700
    assert sorted(os.listdir(key_dir)) == ["temp_key.encrypted", "temp_key.pub", "temp_key.salt"]
    assert stat.S_IMODE(os.stat(temp_key["public_key_path"]).st_mode) == 0o644

    password = temp_key["random_password"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", password)
    salt = open(os.path.join(key_dir, "temp_key.salt"), "rb").read()
    assert len(salt) == 16
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000)
    plain = Fernet(base64.urlsafe_b64encode(kdf.derive(password.encode()))).decrypt(
        open(os.path.join(key_dir, "temp_key.encrypted"), "rb").read())
    assert plain.startswith(HEADER)
    private_key = HEADER + plain[len(HEADER) + 16:]

    # The encrypted key is the private half of the public key beside it.
    key_file = temp_root / "check"
    key_file.write_bytes(private_key)
    key_file.chmod(0o600)
    derived = subprocess.run(["ssh-keygen", "-y", "-f", str(key_file)], capture_output=True, text=True, check=True)
    public = open(temp_key["public_key_path"]).read().split()
    assert derived.stdout.split()[:2] == public[:2]
    assert re.fullmatch(r"rovial-temp-\d+", public[2])


def test_install_and_remove_keep_every_other_line(probe, temp_key, soc, soc_user):
    stamp = open(temp_key["public_key_path"]).read().split()[2].removeprefix("rovial-temp-")
    # The operator's own lines, the last one without a line break.
    original = (b"# operator keys\n"
                b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk\r\n"
                b"\n"
                b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorTwo two@desk")
    soc_user.authorize_key("")  # makes ~/.ssh with the user's ownership
    keys = authorized_keys(soc_user)
    keys.write_bytes(original)
    keys.chmod(0o644)
    assert login(probe, temp_key, soc_user) is None

    user_args = ["--user", soc_user.name]
    # Installed twice: one removal takes both pairs.
    for _ in range(2):
        assert probe("temp-install", soc_user.password, temp_key["public_key_path"], *user_args).result is True
    key_line = open(temp_key["public_key_path"]).read().strip().encode()
    pair = b"# ROVIAL_TEMP_KEY_" + stamp.encode() + b"\n" + key_line + b"\n"
    assert keys.read_bytes() == original + b"\n" + pair + pair
    assert stat.S_IMODE(os.stat(keys).st_mode) == 0o600
    assert login(probe, temp_key, soc_user) == "in\n"

    removed = probe("temp-remove", soc_user.password, stamp, temp_key["public_key_path"], *user_args)
    assert removed.result is True
    assert removed.messages("DEBUG")[-1] == "Temporary public key removed successfully"
    assert keys.read_bytes() == original + b"\n"
    assert login(probe, temp_key, soc_user) is None

    # A tag that is not there changes nothing and is no failure.
    assert probe("temp-remove", soc_user.password, "12345", temp_key["public_key_path"], *user_args).result is True
    assert keys.read_bytes() == original + b"\n"


def test_install_makes_a_private_ssh_directory(probe, temp_key, soc):
    fresh = soc.user()
    assert not (fresh.home / ".ssh").exists()
    assert probe("temp-install", fresh.password, temp_key["public_key_path"], "--user", fresh.name).result is True
    assert stat.S_IMODE(os.stat(fresh.home / ".ssh").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(authorized_keys(fresh)).st_mode) == 0o600
    assert login(probe, temp_key, fresh) == "in\n"


def test_failures_give_false_with_the_cause_logged(probe, temp_key, soc, home):
    fresh = soc.user()
    cases = [
        ("unreadable key file", ["temp-install", fresh.password, "/nonexistent/temp_key.pub"],
         ["Failed to install public key: No such file or directory: '/nonexistent/temp_key.pub'"]),
        ("no authorized_keys", ["temp-remove", fresh.password, "1", temp_key["public_key_path"]],
         ["Failed to remove public key: bash: line 1: cd: " + str(fresh.home / ".ssh")]),
        ("wrong SoC password", ["temp-install", "wrong", temp_key["public_key_path"]],
         ["SSH connection failed: Authentication failed", "Failed to install public key: Authentication failed"]),
        ("wrong SoC password on removal", ["temp-remove", "wrong", "1", temp_key["public_key_path"]],
         ["SSH connection failed: Authentication failed", "Failed to remove public key: Authentication failed"]),
    ]
    for name, args, errors in cases:
        run = probe(*args, "--user", fresh.name)
        assert run.result is False, name
        logged = run.messages("ERROR")
        assert len(logged) == len(errors) and all(m.startswith(e) for m, e in zip(logged, errors)), (name, logged)
        if name == "unreadable key file":
            assert not (home / ".ssh").exists(), "no connection without a key to install"
    assert not (fresh.home / ".ssh" / "authorized_keys").exists()


def same_second_keys(tmp_path, stamp, count, tag=""):
    """Public key files of `count` keys that ssh-keygen made with the comment
    of the one second `stamp`."""
    paths = []
    for i in range(count):
        key = tmp_path / f"key{tag}-{i}"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"rovial-temp-{stamp}", "-f", str(key)],
                       check=True)
        paths.append(f"{key}.pub")
    return paths


def pair(stamp, public_key_path):
    return f"# ROVIAL_TEMP_KEY_{stamp}\n".encode() + open(public_key_path, "rb").read().strip() + b"\n"


def test_removal_takes_only_its_own_key_of_the_same_second(probe, soc_user, tmp_path):
    stamp = "1765721000"
    first, second = same_second_keys(tmp_path, stamp, 2)
    # A key line full of what a pattern would read as special, and the
    # operator's own lines right after a tag of that second.
    odd = tmp_path / "odd.pub"
    odd.write_text(f"ssh-ed25519 AAAA+/.*[a-z]^$\\1&{{2}}|x rovial-temp-{stamp}\n")
    original = (f"# ROVIAL_TEMP_KEY_{stamp}\n".encode() +
                b"ssh-ed25519 AAAA+/.*[a-z]^$\\1&{2}|x rovial-temp-" + stamp.encode() + b" operator\n" +
                b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk\n")
    soc_user.authorize_key("")
    keys = authorized_keys(soc_user)
    keys.write_bytes(original)
    user_args = ["--user", soc_user.name]
    for key in (first, odd, second):
        assert probe("temp-install", soc_user.password, key, *user_args).result is True
    assert keys.read_bytes() == original + pair(stamp, first) + pair(stamp, odd) + pair(stamp, second)

    for key, left in [(odd, [first, second]), (first, [second]), (second, [])]:
        assert probe("temp-remove", soc_user.password, stamp, key, *user_args).result is True
        assert keys.read_bytes() == original + b"".join(pair(stamp, k) for k in left), key
        assert stat.S_IMODE(os.stat(keys).st_mode) == 0o600


def test_installs_and_removals_at_once_lose_no_line(probe, soc_user, tmp_path):
    stamp = "1765722000"
    original = b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk\n"
    soc_user.authorize_key("")
    keys = authorized_keys(soc_user)
    keys.write_bytes(original)
    user_args = ["--user", soc_user.name]

    for round_ in range(3):
        old = same_second_keys(tmp_path, stamp, 3, f"old{round_}")
        new = same_second_keys(tmp_path, stamp, 3, f"new{round_}")
        for key in old:
            assert probe("temp-install", soc_user.password, key, *user_args).result is True
        ops = [op for o, n in zip(old, new) for op in (("temp-install", n), ("temp-remove", stamp, o))]
        with ThreadPoolExecutor(len(ops)) as pool:
            runs = list(pool.map(lambda op: probe(op[0], soc_user.password, *op[1:], *user_args), ops))
        assert [r.result for r in runs] == [True] * len(ops), [r.logs for r in runs]
        content = keys.read_bytes()
        assert content.startswith(original)
        lines = content[len(original):].splitlines(keepends=True)
        pairs = sorted(lines[i] + lines[i + 1] for i in range(0, len(lines), 2))
        assert pairs == sorted(pair(stamp, key) for key in new), round_
        with ThreadPoolExecutor(len(new)) as pool:
            runs = list(pool.map(lambda key: probe("temp-remove", soc_user.password, stamp, key, *user_args), new))
        assert [r.result for r in runs] == [True] * len(new)
        assert keys.read_bytes() == original


def test_a_run_killed_while_it_encrypts_the_key_leaves_no_plain_key(home, temp_root):
    """The key derivation takes a good part of a second; the plain key that
    ssh-keygen wrote is gone before it starts."""
    run = subprocess.Popen(Probe(home).argv("temp-gen", "-"), env={**os.environ, "HOME": str(home),
                                                                   "TMPDIR": str(temp_root)},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(1000):
            if list(temp_root.glob("*/temp_key.pub")) or run.poll() is not None:
                break
            time.sleep(0.005)
        time.sleep(0.1)
        assert run.poll() is None, "the run ended before the signal"
    finally:
        run.kill()
        run.wait()
    files = [path for path in temp_root.rglob("*") if path.is_file()]
    assert files and not any(b"PRIVATE KEY" in path.read_bytes() for path in files), files
