"""The encrypted SSH key store under /etc/morvane/keys, judged by Python's
own Fernet and PBKDF2, and its refusals."""

import base64
import os
import stat
import subprocess
import time

import pytest
from cryptography.fernet import Fernet, InvalidToken
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from ssh_probe import Probe

HEADER = b"-----BEGIN OPENSSH PRIVATE KEY-----\n"
NOBODY = 65534
DIR_DENIED = ("PermissionError", "Permission denied: Cannot access SSH key directory. "
              "Please run the command with sudo: 'sudo rovial remote run ...'")
FILES_DENIED = ("PermissionError", "Permission denied: Cannot read SSH key files. "
                "Please run the command with sudo: 'sudo rovial remote run ...'")
NOT_FOUND = ("NotFoundError", "Encrypted SSH key or salt not found. Please run 'sudo rovial remote gen-key' first.")
BAD_PASSWORD = ("ValueError", "Invalid password or corrupted key")
BAD_FORMAT = ("ValueError", "Invalid key format")


def fernet_for(password, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000)
    return Fernet(base64.urlsafe_b64encode(kdf.derive(password.encode())))


@pytest.fixture(scope="module")
def private_key(tmp_path_factory):
    path = tmp_path_factory.mktemp("key") / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return path.read_bytes()


@pytest.fixture
def probe(home):
    return Probe(home)


def store_files(probe):
    remote = probe.store / "remote"
    return remote / ".remote_ssh_key", remote / ".remote_salt"


@pytest.fixture
def marker(probe, private_key):
    """The program's marker, read back from a store it wrote."""
    assert probe("encrypt", "pw", input=private_key).result is True
    key_file, salt_file = store_files(probe)
    return fernet_for("pw", salt_file.read_bytes()).decrypt(key_file.read_bytes())[len(HEADER):len(HEADER) + 16]


def test_store_is_a_fernet_token_that_python_opens_and_makes(probe, private_key):
    password = "pässword with spaces"
    run = probe("encrypt", password, input=private_key)
    assert run.result is True and run.stdout_lines == ["Encrypted SSH key saved successfully"]

    key_file, salt_file = store_files(probe)
    salt, token = salt_file.read_bytes(), key_file.read_bytes()
    assert len(salt) == 16 and token.startswith(b"gAAAAA") and not token.endswith(b"\n")
    plain = fernet_for(password, salt).decrypt(token)
    marker = plain[len(HEADER):len(HEADER) + 16]
    assert plain.startswith(HEADER) and len(marker) == 16 and all(c in b"0123456789abcdefABCDEF" for c in marker)
    assert plain[len(HEADER) + 16:] == private_key[len(HEADER):]
    assert probe("decrypt", password).result == private_key.decode()

    # A store written by Python alone decrypts in rovial.
    new_salt = os.urandom(16)
    key_file.write_bytes(fernet_for("other", new_salt).encrypt(HEADER + marker + private_key[len(HEADER):]))
    salt_file.write_bytes(new_salt)
    assert probe("decrypt", "other").result == private_key.decode()

    # Every write draws a new salt: the old token no longer opens.
    probe("encrypt", password, input=private_key)
    assert salt_file.read_bytes() != salt and key_file.read_bytes() != token
    with pytest.raises(InvalidToken):
        fernet_for(password, salt_file.read_bytes()).decrypt(token)


@pytest.mark.parametrize("env, as_user, owner", [
    ({"SUDO_UID": "1234", "SUDO_GID": "5678"}, None, (1234, 5678)),
    ({}, NOBODY, (NOBODY, NOBODY)),
], ids=["sudo-ids", "real-ids"])
def test_store_belongs_to_the_invoking_user(probe, private_key, env, as_user, owner):
    runs_as = as_user or 0
    os.chown(probe.etc, runs_as, runs_as)
    # Existing directories with other modes are handed over as well.
    (probe.store / "remote").mkdir(parents=True, mode=0o755)
    for d in (probe.store, probe.store / "remote"):
        os.chown(d, runs_as, runs_as)
    assert probe("encrypt", "pw", input=private_key, env=env, as_user=as_user).result is True
    key_file, salt_file = store_files(probe)
    for path, mode in ((probe.store, 0o700), (probe.store / "remote", 0o700), (key_file, 0o600), (salt_file, 0o600)):
        st = os.lstat(path)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (*owner, mode), path
    assert sorted(p.name for p in (probe.store / "remote").iterdir()) == [".remote_salt", ".remote_ssh_key"]


RSA_KEY = b"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n"


@pytest.mark.parametrize("make_key, env, expected", [
    (lambda key: RSA_KEY, {}, "Invalid SSH key format"),
    (lambda key: key.replace(b"\n", b"\r\n"), {}, "Invalid SSH key format"),
    (lambda key: key, {"SUDO_UID": "12ab"}, "SUDO_UID is not a decimal id: 12ab"),
], ids=["rsa-pem", "crlf", "bad-sudo-uid"])
def test_refused_writes_create_nothing(probe, private_key, make_key, env, expected):
    run = probe("encrypt", "pw", input=make_key(private_key), env=env)
    assert run.error["message"] == expected
    assert list(probe.etc.iterdir()) == []


def test_writes_replace_symlinks_instead_of_following_them(probe, private_key, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    remote = probe.store / "remote"
    remote.mkdir(parents=True)
    (remote / ".remote_ssh_key").symlink_to(victim)
    assert probe("encrypt", "pw", input=private_key, env={"SUDO_UID": "1234", "SUDO_GID": "1234"}).result is True
    assert victim.read_text() == "keep me" and os.stat(victim).st_uid == 0
    assert stat.S_ISREG(os.lstat(remote / ".remote_ssh_key").st_mode)

    # A store directory swapped for a symlink is refused, its target untouched.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o755)
    for p in remote.iterdir():
        p.unlink()
    remote.rmdir()
    remote.symlink_to(elsewhere)
    run = probe("encrypt", "pw", input=private_key, env={"SUDO_UID": "1234", "SUDO_GID": "1234"})
    assert run.error["type"] == "OSError"
    st = os.stat(elsewhere)
    assert (st.st_uid, stat.S_IMODE(st.st_mode), list(elsewhere.iterdir())) == (0, 0o755, [])


def test_read_failures_name_the_remedy(probe, private_key, marker):
    key_file, salt_file = store_files(probe)
    body = private_key[len(HEADER):]

    def store(plaintext, password="pw"):
        salt = os.urandom(16)
        key_file.write_bytes(fernet_for(password, salt).encrypt(plaintext))
        salt_file.write_bytes(salt)

    cases = [
        ("wrong password", lambda: store(HEADER + marker + body, "other"), BAD_PASSWORD),
        ("replaced salt", lambda: (store(HEADER + marker + body), salt_file.write_bytes(os.urandom(16))), BAD_PASSWORD),
        ("no marker", lambda: store(HEADER + body), BAD_FORMAT),
        ("wrong marker", lambda: store(HEADER + b"0" * 16 + body), BAD_FORMAT),
        ("wrong header", lambda: store(b"-----BEGIN RSA PRIVATE KEY-----\n" + marker + body), BAD_FORMAT),
        ("missing salt", lambda: salt_file.unlink(), NOT_FOUND),
    ]
    for name, arrange, expected in cases:
        arrange()
        run = probe("decrypt", "pw")
        assert (run.error["type"], run.error["message"]) == expected, name
    key_file.unlink()
    assert probe("decrypt", "pw").error["message"] == NOT_FOUND[1]

    # Without root: a directory or files that the user may not read.
    store(HEADER + marker + body)
    key_file.chmod(0o600)
    salt_file.chmod(0o600)
    os.chown(probe.store / "remote", NOBODY, NOBODY)
    os.chmod(probe.store, 0o755)
    run = probe("decrypt", "pw", as_user=NOBODY)
    assert (run.error["type"], run.error["message"]) == FILES_DENIED
    # A directory that may be listed but not entered: the files cannot be found.
    os.chmod(probe.store / "remote", 0o400)
    run = probe("decrypt", "pw", as_user=NOBODY)
    assert (run.error["type"], run.error["message"]) == NOT_FOUND
    os.chmod(probe.store / "remote", 0o700)
    os.chown(probe.store / "remote", 0, 0)
    run = probe("decrypt", "pw", as_user=NOBODY)
    assert (run.error["type"], run.error["message"]) == DIR_DENIED


def test_missing_store_says_how_to_create_one_to_root_and_others(probe):
    for user in (None, NOBODY):
        run = probe("decrypt", "pw", as_user=user)
        assert (run.error["type"], run.error["message"]) == NOT_FOUND, user


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def replaced(path, make):
    path.unlink()
    make(path)


@pytest.mark.parametrize("which, make, refusal", [
    ("key", lambda p, t: replaced(p, lambda q: q.symlink_to("/dev/zero")), "Refusing to follow the symbolic link '{p}'"),
    ("key", lambda p, t: replaced(p, os.mkfifo), "Not a regular file: '{p}'"),
    ("key", lambda p, t: sparse(p, 300 << 20), "File too large (over 16384 bytes): '{p}'"),
    ("salt", lambda p, t: replaced(p, lambda q: q.symlink_to("/dev/zero")), "Refusing to follow the symbolic link '{p}'"),
    ("salt", lambda p, t: sparse(p, 300 << 20), "File too large (over 16384 bytes): '{p}'"),
    # Even a link to a good copy: nothing in the store is a link.
    ("key", lambda p, t: (t.write_bytes(p.read_bytes()), replaced(p, lambda q: q.symlink_to(t))),
     "Refusing to follow the symbolic link '{p}'"),
], ids=["key-to-dev-zero", "key-fifo", "key-huge", "salt-to-dev-zero", "salt-huge", "key-to-a-copy"])
def test_verify_refuses_store_files_that_are_no_small_regular_files(rovial, probe, private_key, tmp_path,
                                                                      which, make, refusal):
    assert probe("encrypt", "pw", input=private_key).result is True
    key_file, salt_file = store_files(probe)
    local = key_file if which == "key" else salt_file
    make(local, tmp_path / "copy")
    started = time.monotonic()
    result = rovial("remote", "verify", "--password", "pw", timeout=30, check=1)
    assert time.monotonic() - started < 10
    cause = refusal.format(p=f"/etc/morvane/keys/remote/{local.name}")
    assert result.stdout.splitlines() == [f"SSH connection failed: {cause}", f"Command execution failed: {cause}"]


@pytest.mark.parametrize("link_at", ["keys", "keys/remote"])
def test_gen_key_creates_nothing_through_a_link_in_the_store_path(rovial, probe, tmp_path, link_at):
    victim = tmp_path / "x"
    victim.mkdir()
    link = probe.etc / link_at
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(victim)
    temp = tmp_path / "tmp"
    temp.mkdir()
    result = rovial("remote", "gen-key", "--no-install", "--password", "pw", env={"TMPDIR": temp}, check=1)
    assert result.stderr == f"Error: Refusing to follow the symbolic link '/etc/morvane/{link_at}'\n"
    assert list(victim.iterdir()) == [] and list(temp.iterdir()) == []
