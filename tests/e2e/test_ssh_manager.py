"""SSHManager against the test SoC: logins by stored key, temporary key and
password, commands, sudo, host keys, and uploads of files and trees."""

import base64
import os
import shlex
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from conftest import with_binds
from full_disk import full_disk
from ssh_probe import Probe

KEY_PASSWORD = "key password"
HEADER = b"-----BEGIN OPENSSH PRIVATE KEY-----\n"


def make_key(directory, name):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return path


@pytest.fixture(scope="module")
def keys(tmp_path_factory, soc_user):
    """Two client keys authorised for the SoC user: one for the store, one
    for a temporary key directory."""
    d = tmp_path_factory.mktemp("keys")
    stored, temp = make_key(d, "stored"), make_key(d, "temp")
    for k in (stored, temp):
        soc_user.authorize_key(k.with_suffix(".pub").read_text())
    return stored, temp


@pytest.fixture
def probe(home):
    return Probe(home)


@pytest.fixture
def keyed(probe, keys):
    assert probe("encrypt", KEY_PASSWORD, input=keys[0].read_bytes()).result is True
    return probe


def user_args(user):
    return ["--user", user.name]


def write_temp_key_dir(directory, private_key, password, marker):
    salt = os.urandom(16)
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000)
    token = Fernet(base64.urlsafe_b64encode(kdf.derive(password.encode()))).encrypt(
        HEADER + marker + private_key[len(HEADER):])
    directory.mkdir()
    (directory / "temp_key.encrypted").write_bytes(token)
    (directory / "temp_key.salt").write_bytes(salt)


def program_marker(probe):
    remote = probe.store / "remote"
    salt = (remote / ".remote_salt").read_bytes()
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000)
    plain = Fernet(base64.urlsafe_b64encode(kdf.derive(KEY_PASSWORD.encode()))).decrypt(
        (remote / ".remote_ssh_key").read_bytes())
    return plain[len(HEADER):len(HEADER) + 16]


def test_each_login_mode_runs_commands_and_records_the_host_key(keyed, keys, soc, soc_user, home, tmp_path):
    temp_dir = tmp_path / "rovial_temp_ssh_x"
    write_temp_key_dir(temp_dir, keys[1].read_bytes(), "random pw", program_marker(keyed))
    modes = {
        "stored key": [KEY_PASSWORD],
        "temporary key": ["random pw", "--temp-key", temp_dir],
        "password": [soc_user.password, "--password-auth"],
    }
    for mode, (password, *extra) in modes.items():
        run = keyed("exec", password, "echo hello from $USER", *extra, *user_args(soc_user))
        assert run.result == f"hello from {soc_user.name}\n", (mode, run.logs)

    # First contact recorded the SoC's key, with its fingerprint in a warning.
    known = (home / ".ssh" / "known_hosts").read_text().split()
    assert known[0] == soc.host and " ".join(known[1:3]) == " ".join(soc.host_public_key.split()[:2])
    again = keyed("exec", soc_user.password, "true", "--password-auth", *user_args(soc_user))
    assert again.result == "" and not again.messages("WARNING")

    # A failing command that prints nothing still ran: empty text, not none.
    assert keyed("exec", KEY_PASSWORD, "exit 1", *user_args(soc_user)).result == ""
    bad = keyed("exec", KEY_PASSWORD, "printf '\\377'", *user_args(soc_user))
    assert bad.result is None and bad.messages("ERROR")[-1].startswith("Command execution failed: ")


def test_first_contact_warning_names_the_fingerprint(probe, soc, soc_user, tmp_path):
    # HOME elsewhere: the host key goes where ssh keeps it, in the user
    # database's home (the probe's home, mounted over /root).
    other = tmp_path / "other-home"
    other.mkdir()
    run = probe("exec", soc_user.password, "true", "--password-auth", *user_args(soc_user), env={"HOME": other})
    assert run.result == ""
    [warning] = run.messages("WARNING")
    assert soc.host in warning and soc.host_fingerprint in warning
    assert soc_user.password not in "".join(m for _, m in run.logs)
    assert (probe.home / ".ssh" / "known_hosts").read_text().split()[0] == soc.host
    assert not (other / ".ssh").exists()
    # ssh itself now knows the SoC: it connects without asking.
    ssh = subprocess.run(with_binds([(probe.home, "/root")],
                                    ["ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                     "-o", "PasswordAuthentication=no", f"{soc_user.name}@{soc.host}", "true"]),
                         capture_output=True, text=True, timeout=30)
    assert "Host key verification failed" not in ssh.stderr, ssh.stderr


@pytest.mark.parametrize("free", [0, 64 << 10], ids=["full", "room"])
def test_first_contact_says_recorded_only_once_the_key_is_written(soc, soc_user, home, free):
    probe = Probe(home)
    known = home / ".ssh" / "known_hosts"
    with full_disk(home / ".ssh", free=free):
        runs = [probe("exec", soc_user.password, "echo ran", "--password-auth", *user_args(soc_user))
                for _ in range(2)]
        text = known.read_text() if known.exists() else ""
    # The command runs either way, as a first contact does.
    assert [run.result for run in runs] == ["ran\n", "ran\n"]
    warnings = [run.messages("WARNING") for run in runs]
    if free:
        assert warnings == [[f"Recorded the host key of {soc.host} on first contact: ssh-ed25519 "
                             f"{soc.host_fingerprint}"], []]
        assert text.split() == [soc.host, *soc.host_public_key.split()[:2]]
    else:
        # Said on each connection, since nothing pins the key yet.
        for run in warnings:
            assert len(run) == 1 and run[0].startswith(
                f"Could not record the host key of {soc.host} on first contact (ssh-ed25519 "
                f"{soc.host_fingerprint}): No space left on device"), run
        assert text == ""


def test_a_line_the_disk_takes_only_in_part_is_cut_off_again(soc, soc_user, home):
    """tmpfs fills the last page of a file before it says the disk is full:
    the part of the line written there goes again, byte for byte."""
    probe = Probe(home)
    known = home / ".ssh" / "known_hosts"
    before = b"# hosts of the lab " + b"x" * (4096 - 30)
    with full_disk(home / ".ssh", free=64 << 10) as disk:
        known.write_bytes(before)
        disk.leave(0)
        run = probe("exec", soc_user.password, "echo ran", "--password-auth", *user_args(soc_user))
        after = known.read_bytes()
    assert run.result == "ran\n"
    [warning] = run.messages("WARNING")
    assert warning.startswith(f"Could not record the host key of {soc.host} on first contact") and \
        "No space left on device" in warning, warning
    assert after == before


@pytest.mark.parametrize("pinned, runs, recorded", [
    ("soc", True, False),
    ("other", False, False),
    (None, True, True),
], ids=["its-key-pinned", "another-key-pinned", "nothing-else"])
def test_a_cut_line_in_known_hosts_hides_no_pinned_key(probe, soc, soc_user, tmp_path, pinned, runs, recorded):
    """A line that a full disk cut short names the host but holds no key:
    it is passed over, and the lines around it still pin the host."""
    ssh_dir = probe.home / ".ssh"
    ssh_dir.mkdir()
    key = {"soc": soc.host_public_key.split()[:2],
           "other": make_key(tmp_path, "other").with_suffix(".pub").read_text().split()[:2]}.get(pinned)
    before = (f"{soc.host} {' '.join(key)}\n" if key else "") + f"{soc.host} ssh-ed25519 AAAAC3NzaC1lZDI1"
    (ssh_dir / "known_hosts").write_text(before)
    marker = soc_user.home / f"ran-{pinned}"
    run = probe("exec", soc_user.password, f"touch {marker}", "--password-auth", *user_args(soc_user))
    assert marker.exists() == runs, run.logs
    after = (ssh_dir / "known_hosts").read_text()
    if recorded:
        assert run.messages("WARNING")[0].startswith(f"Recorded the host key of {soc.host}")
        # The new line stands on its own, after the cut one.
        assert after == before + f"\n{soc.host} {' '.join(soc.host_public_key.split()[:2])}\n"
        again = probe("exec", soc_user.password, "true", "--password-auth", *user_args(soc_user))
        assert again.result == "" and not again.messages("WARNING")
    else:
        assert after == before
        assert not run.messages("WARNING")
    if not runs:
        assert run.messages("ERROR")[0].startswith(f"SSH connection failed: Host key for {soc.host} does not match")


def test_a_line_another_tool_appends_meanwhile_is_never_lost(probe, soc, soc_user):
    """ssh's accept-new appends to known_hosts without a lock of ours: a
    recording at the same moment must keep every line it appended."""
    ssh_dir = probe.home / ".ssh"
    ssh_dir.mkdir()
    known = ssh_dir / "known_hosts"
    recorded = f"{soc.host} {' '.join(soc.host_public_key.split()[:2])}\n"
    for trial in range(3):
        known.write_text("# kept\n")
        running = threading.Event()
        running.set()
        appended = []

        def append():
            # Each line as ssh appends one: the file opened anew.
            for n in range(20000):
                if not running.is_set():
                    break
                line = f"10.9.{trial}.{n} ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{n:032}\n"
                fd = os.open(known, os.O_WRONLY | os.O_APPEND)
                try:
                    assert os.write(fd, line.encode()) == len(line)
                finally:
                    os.close(fd)
                appended.append(line)

        appender = threading.Thread(target=append)
        appender.start()
        try:
            run = probe("exec", soc_user.password, "true", "--password-auth", *user_args(soc_user))
        finally:
            running.clear()
            appender.join(timeout=60)
        assert run.result == "" and run.messages("WARNING")[0].startswith(f"Recorded the host key of {soc.host}")
        lines = known.read_text().splitlines(keepends=True)
        assert lines[0] == "# kept\n" and lines.count(recorded) == 1, trial
        assert [line for line in lines[1:] if line != recorded] == appended, \
            f"trial {trial}: {len(appended) - len(lines) + 2} of {len(appended)} appended lines lost"


def test_a_linked_known_hosts_in_a_directory_the_user_cannot_write_is_appended_to(probe, soc, soc_user):
    """As ssh does: the line goes into the file the link leads to, which
    keeps its mode and owner, and the link stays."""
    operator = soc.user()
    ssh_dir = operator.home / ".ssh"
    ssh_dir.mkdir(mode=0o700)
    shared = operator.home / "shared"
    shared.mkdir(mode=0o755)
    target = shared / "known_hosts"
    target.write_text("# shared hosts")
    os.chown(target, operator.uid, operator.gid)
    target.chmod(0o640)
    (ssh_dir / "known_hosts").symlink_to(target)
    os.chown(ssh_dir, operator.uid, operator.gid)
    os.lchown(ssh_dir / "known_hosts", operator.uid, operator.gid)
    run = probe("exec", soc_user.password, "true", "--password-auth", *user_args(soc_user), as_user=operator.uid)
    assert run.result == "", run.logs
    assert run.messages("WARNING") == [f"Recorded the host key of {soc.host} on first contact: ssh-ed25519 "
                                       f"{soc.host_fingerprint}"], run.logs
    # A last line without its end gets one first, as ssh gives it.
    assert target.read_text() == f"# shared hosts\n{soc.host} {' '.join(soc.host_public_key.split()[:2])}\n"
    st = target.stat()
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (operator.uid, 0o640)
    assert (ssh_dir / "known_hosts").is_symlink() and sorted(os.listdir(shared)) == ["known_hosts"]


# Lines as ssh reads them: fields apart by blanks or tabs, a line end of
# CR LF (a file edited on another system), a key marked @revoked.
@pytest.mark.parametrize("line, key, outcome", [
    ("{host}\t{key}\tcomment\n", "other", "changed"),
    ("\t{host} {key}\n", "other", "changed"),
    ("{host} {key}\r\n", "other", "changed"),
    ("{host}\t{key}\r\n", "soc", "pinned"),
    ("@revoked {host} {key}\n", "soc", "revoked"),
    ("@revoked {host} {key}\r\n", "soc", "revoked"),
    ("@revoked {host} {key}\n", "other", "recorded"),
    ("@cert-authority {host} {key}\n", "soc", "recorded"),
    # A host that a negated pattern matches is none of the line's.
    ("!{host},{net}.* {key}\n", "other", "recorded"),
    ("!10.0.0.1,{net}.* {key}\n", "other", "changed"),
], ids=["tabs", "leading-tab", "crlf", "tabs-crlf-same-key", "revoked", "revoked-crlf", "other-revoked",
        "cert-authority", "negated", "negated-other-host"])
def test_known_hosts_lines_are_read_as_ssh_reads_them(probe, soc, soc_user, tmp_path, line, key, outcome):
    ssh_dir = probe.home / ".ssh"
    ssh_dir.mkdir()
    known = ssh_dir / "known_hosts"
    keys = {"soc": soc.host_public_key.split()[:2],
            "other": make_key(tmp_path, "other").with_suffix(".pub").read_text().split()[:2]}
    before = line.format(host=soc.host, net=soc.host.rsplit(".", 1)[0], key=" ".join(keys[key])).encode()
    known.write_bytes(before)
    # ssh itself, on the same file, as the judge.
    judge = subprocess.run(["ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                            f"UserKnownHostsFile={known}", "-o", "GlobalKnownHostsFile=/dev/null",
                            "-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no",
                            f"{soc_user.name}@{soc.host}", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30).stderr
    assert {"changed": "IDENTIFICATION HAS CHANGED", "revoked": "REVOKED HOST KEY",
            "pinned": "Permission denied", "recorded": "Host key verification failed"}[outcome] in judge, judge
    marker = soc_user.home / f"ran-{outcome}-{len(before)}"
    run = probe("exec", soc_user.password, f"touch {marker}", "--password-auth", *user_args(soc_user))
    assert marker.exists() == (outcome in ("pinned", "recorded")), run.logs
    after = known.read_bytes()
    if outcome == "recorded":
        assert run.messages("WARNING")[0].startswith(f"Recorded the host key of {soc.host}")
        assert after == before + f"{soc.host} {' '.join(keys['soc'])}\n".encode()
    else:
        assert after == before
        assert not run.messages("WARNING")
    if outcome in ("changed", "revoked"):
        refusal = {"changed": "does not match the recorded one", "revoked": "is marked as revoked"}[outcome]
        [error, *_] = run.messages("ERROR")
        assert error.startswith(f"SSH connection failed: Host key for {soc.host} {refusal} in /root/.ssh/known_hosts"), \
            error


@pytest.mark.parametrize("password, store, expected", [
    ("wrong", True, "Invalid password or corrupted key"),
    (KEY_PASSWORD, False, "Encrypted SSH key or salt not found. Please run 'sudo rovial remote gen-key' first."),
], ids=["wrong-key-password", "no-store"])
def test_key_failures_reach_the_log(probe, keys, soc_user, password, store, expected):
    if store:
        probe("encrypt", KEY_PASSWORD, input=keys[0].read_bytes())
    run = probe("exec", password, "true", *user_args(soc_user))
    assert run.result is None
    assert run.messages("ERROR") == [f"SSH connection failed: {expected}", f"Command execution failed: {expected}"]
    assert not (probe.home / ".ssh").exists(), "no connection before the key is read"


def test_sudo_with_right_and_wrong_passwords(keyed, soc_user):
    cases = [
        ("password mode", [soc_user.password, "--password-auth"], True),
        ("key mode with sudo password", [KEY_PASSWORD, "--sudo-password", soc_user.password], True),
        ("wrong sudo password", [soc_user.password, "--password-auth", "--sudo-password", "wrong"], False),
        ("key mode without sudo password", [KEY_PASSWORD], False),
    ]
    for name, args, ok in cases:
        run = keyed("sudo", *args, "id -u", *user_args(soc_user), timeout=60)
        assert run.result["success"] is ok, (name, run.result)
        assert run.result["output"] == ("0\n" if ok else ""), name
        if not ok:
            assert "sudo" in run.result["error"], name
    wrong = keyed("sudo", soc_user.password, "id -u", "--password-auth", "--sudo-password", "wrong",
                  *user_args(soc_user), timeout=60)
    assert "incorrect password" in wrong.result["error"]
    assert wrong.messages("DEBUG")[-1] == "Sudo command failed with exit status: 1"
    # The error text is the command's own, without sudo's password prompt.
    failing = keyed("sudo", soc_user.password, "sh -c 'echo boom >&2; exit 3'", "--password-auth",
                    *user_args(soc_user), timeout=60)
    assert failing.result == {"success": False, "output": "", "error": "boom\n"}
    assert "password for" not in wrong.result["error"]


def test_changed_host_key_is_refused_and_nothing_runs(probe, soc, soc_user, tmp_path):
    other = make_key(tmp_path, "other").with_suffix(".pub").read_text().split()
    ssh_dir = probe.home / ".ssh"
    ssh_dir.mkdir()
    known = f"{soc.host} {other[0]} {other[1]}\n"
    (ssh_dir / "known_hosts").write_text(known)
    marker = soc_user.home / "ran-despite-changed-key"
    run = probe("exec", soc_user.password, f"touch {marker}", "--password-auth", *user_args(soc_user))
    assert run.result is None
    assert run.messages("ERROR")[0].startswith(f"SSH connection failed: Host key for {soc.host} does not match")
    assert not marker.exists()
    assert (ssh_dir / "known_hosts").read_text() == known


def test_a_full_error_stream_does_not_stall_the_output(probe, soc_user):
    # 4 MB is more than the channel window: the error stream must be drained
    # while the output is awaited.
    noisy = "head -c 4194304 /dev/zero | tr '\\0' e >&2; echo done"
    wide = ["--output-limit", str(8 << 20)]
    run = probe("exec", soc_user.password, noisy, "--password-auth", *user_args(soc_user), *wide, timeout=60)
    assert run.result == "done\n"
    sudo = ["sudo", soc_user.password, f"sh -c {shlex.quote(noisy)}", "--password-auth", *user_args(soc_user)]
    run = probe(*sudo, *wide, timeout=60)
    assert run.result["success"] and run.result["output"] == "done\n"
    assert run.result["error"].count("e") >= 4194304
    # Within the usual bound the error output is cut with the mark, and reading
    # stops once 16 times as much was dropped: the status is unknown then.
    run = probe(*sudo, timeout=60)
    assert run.result == {"success": False, "output": "", "error": "e" * 65536 + "… [answer cut at 64 KiB]"}


def send(probe, user, source, *dest):
    args = ["--dest", dest[0]] if dest else []
    return probe("send", user.password, source, *args, "--password-auth", *user_args(user))


def test_send_places_a_file_by_the_destination_form(probe, soc_user, tmp_path):
    home = soc_user.home
    for d in ("existing-dir", "dir-named-like-file.bin"):
        (home / d).mkdir()
        os.chown(home / d, soc_user.uid, soc_user.gid)
    cases = [
        ("plain.bin", None, home / "plain.bin"),
        ("dir-named-like-file.bin", None, home / "dir-named-like-file.bin" / "dir-named-like-file.bin"),
        ("tilde.bin", "~", home / "tilde.bin"),
        ("tilde-slash.bin", "~/", home / "tilde-slash.bin"),
        ("renamed.bin", "~/other-name.bin", home / "other-name.bin"),
        ("into-dir.bin", str(home / "existing-dir"), home / "existing-dir" / "into-dir.bin"),
        ("abs-slash.bin", f"{home}/new/app/", home / "new" / "app" / "abs-slash.bin"),
        ("abs-name.bin", f"{home}/made/target", home / "made" / "target"),
        ("bare.bin", "bare-name", home / "bare-name"),
        ("relative.bin", "logs/x", home / "logs" / "x"),
    ]
    for name, dest, where in cases:
        local = tmp_path / name
        local.write_text(f"content of {name}")
        run = send(probe, soc_user, local, *([dest] if dest is not None else []))
        assert run.result is True, (name, dest, run.logs)
        assert where.read_text() == f"content of {name}", (name, dest)
        assert os.stat(where).st_uid == soc_user.uid
        assert run.messages()[-1] == "SSH connection closed"


def test_send_copies_a_tree_without_empty_or_linked_folders(probe, soc_user, tmp_path):
    proj = tmp_path / "proj"
    (proj / "sub" / "deep").mkdir(parents=True)
    (proj / "empty").mkdir()
    (proj / "top.txt").write_text("top")
    (proj / ".hidden").write_text("dot")
    (proj / "sub" / "deep" / "f.txt").write_text("deep")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "not-copied.txt").write_text("x")
    (proj / "linked").symlink_to(outside)

    remote = soc_user.home / "proj"
    for _ in range(2):  # the second time into the existing directory: no proj/proj
        run = send(probe, soc_user, proj)
        assert run.result is True, run.logs
        assert "Directory transfer completed successfully" in run.messages("INFO")
        found = sorted(str(p.relative_to(remote)) for p in remote.rglob("*"))
        assert found == [".hidden", "sub", "sub/deep", "sub/deep/f.txt", "top.txt"]
    assert (remote / "sub" / "deep" / "f.txt").read_text() == "deep"
    assert (remote / ".hidden").read_text() == "dot"


def test_send_delivers_every_byte_of_files_around_the_write_size(probe, soc_user, tmp_path):
    # One write carries a little under 32 KiB; sizes on either side of one
    # and of several writes, and more than the whole window of writes in flight.
    sizes = [0, 1, 32700, 32768, 3 * 32739 + 5, 5 * 1024 * 1024 + 123]
    tree = tmp_path / "sizes"
    tree.mkdir()
    for size in sizes:
        (tree / f"{size}.bin").write_bytes(os.urandom(size))
    for source, dest in [(tree / f"{sizes[-1]}.bin", "one-big.bin"), (tree, None)]:
        run = send(probe, soc_user, source, *([dest] if dest else []))
        assert run.result is True, run.logs
    assert (soc_user.home / "one-big.bin").read_bytes() == (tree / f"{sizes[-1]}.bin").read_bytes()
    for size in sizes:
        assert (soc_user.home / "sizes" / f"{size}.bin").read_bytes() == (tree / f"{size}.bin").read_bytes(), size


@pytest.fixture
def tiny_disk(soc_user):
    """A 1 MiB file system in the SoC user's home (the namespace's own mount)."""
    mount = soc_user.home / "tiny"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=1m,uid={soc_user.uid},gid={soc_user.gid}", "tmpfs",
                    str(mount)], check=True)
    yield mount
    subprocess.run(["umount", str(mount)], check=True)
    mount.rmdir()


def put_remote(user, path, text, mode):
    path.write_text(text)
    os.chown(path, user.uid, user.gid)
    path.chmod(mode)


def test_send_onto_a_full_disk_fails_with_the_servers_reason_and_keeps_the_old_file(probe, soc_user, tmp_path,
                                                                                    tiny_disk):
    put_remote(soc_user, tiny_disk / "big.bin", "old content", 0o750)
    local = tmp_path / "big.bin"
    local.write_bytes(os.urandom(3 * 1024 * 1024))
    run = send(probe, soc_user, local, f"{tiny_disk}/big.bin")
    assert run.result is False
    errors = run.messages("ERROR")
    assert errors == [f"Transfer failed: Cannot write {tiny_disk}/big.bin: Failure (SFTP server: Failure)"], errors
    assert run.messages()[-1] == "SSH connection closed"
    # The old file is whole, and the partial new one is gone.
    assert (tiny_disk / "big.bin").read_text() == "old content"
    assert os.listdir(tiny_disk) == ["big.bin"]


def test_send_replaces_an_existing_file_whole_and_keeps_its_mode(probe, soc_user, tmp_path):
    target = soc_user.home / "replaced"
    target.mkdir()
    os.chown(target, soc_user.uid, soc_user.gid)
    put_remote(soc_user, target / "tool", "old", 0o750)
    local = tmp_path / "tool"
    local.write_bytes(b"new" * 50000)
    local.chmod(0o644)
    old_inode = os.stat(target / "tool").st_ino
    run = send(probe, soc_user, local, f"{target}/")
    assert run.result is True, run.logs
    assert (target / "tool").read_bytes() == local.read_bytes()
    st = os.stat(target / "tool")
    assert st.st_ino != old_inode, "written beside, then renamed over"
    assert stat.S_IMODE(st.st_mode) == 0o750
    assert os.listdir(target) == ["tool"]

    # The same through a tree copy, which lists the directory instead of
    # asking for each file.
    tree = tmp_path / "tree" / "replaced"
    tree.mkdir(parents=True)
    (tree / "tool").write_bytes(b"newer" * 1000)
    (tree / "fresh").write_text("fresh")
    run = send(probe, soc_user, tree)
    assert run.result is True, run.logs
    assert (target / "tool").read_bytes() == b"newer" * 1000
    assert stat.S_IMODE(os.stat(target / "tool").st_mode) == 0o750
    assert sorted(os.listdir(target)) == ["fresh", "tool"]


@pytest.mark.parametrize("how", ["file by file", "as a tree"])
def test_a_file_not_all_may_read_gets_no_more_rights_on_the_soc(probe, soc_user, tmp_path, how):
    # name: source mode, mode of the file it replaces (None: a new file), mode on the SoC
    cases = {
        "private": (0o600, None, 0o600),
        "group": (0o640, None, 0o640),
        "public": (0o644, None, 0o644),
        "private-over-public": (0o600, 0o644, 0o600),
        "group-over-tool": (0o640, 0o755, 0o740),
        "public-over-tool": (0o644, 0o750, 0o750),
    }
    local = tmp_path / "modes"
    local.mkdir()
    remote = soc_user.home / f"modes-{how.replace(' ', '-')}"
    remote.mkdir()
    os.chown(remote, soc_user.uid, soc_user.gid)
    for name, (source, existing, _) in cases.items():
        (local / name).write_text(f"new {name}")
        (local / name).chmod(source)
        if existing is not None:
            put_remote(soc_user, remote / name, "old", existing)
    if how == "as a tree":
        assert send(probe, soc_user, local, str(remote)).result is True
    else:
        for name in cases:
            assert send(probe, soc_user, local / name, f"{remote}/").result is True, name
    found = {name: (stat.S_IMODE(os.stat(remote / name).st_mode), (remote / name).read_text()) for name in cases}
    assert found == {name: (mode, f"new {name}") for name, (_, _, mode) in cases.items()}


@pytest.mark.parametrize("how", ["a file", "a tree"])
def test_send_removes_its_own_temporary_files_older_than_a_day(probe, soc_user, tmp_path, how):
    remote = soc_user.home / f"stale-{how.replace(' ', '-')}"
    remote.mkdir()
    os.chown(remote, soc_user.uid, soc_user.gid)
    two_days_ago = time.time() - 2 * 86400
    # name beside the target: whether the send removes it
    cases = {
        ".app.bin.rovial-tmp.ab12cd34": True,    # left by an earlier send of app.bin
        ".app.bin.rovial-tmp.zz99zz99": False,   # written just now: another send may own it
        ".app.bin.rovial-tmp.AB12CD34": False,   # not a name a send gives
        ".app.bin.rovial-tmp.ab12cd3": False,    # one letter short
        ".app.bin.rovial-tmp.ab12cd345": False,  # one letter more
        ".other.bin.rovial-tmp.ab12cd34": False,  # another target's, which is not sent now
        "app.bin.rovial-tmp.ab12cd34": False,    # not hidden
        # The operator's own, in a shape that people and other tools use.
        ".app.bin.tmp20240611": False,
        ".app.bin.tmpab12cd34": False,
    }
    for name in cases:
        put_remote(soc_user, remote / name, "partial", 0o600)
        if name != ".app.bin.rovial-tmp.zz99zz99":
            os.utime(remote / name, (two_days_ago, two_days_ago))
    local = tmp_path / "tree"
    local.mkdir()
    (local / "app.bin").write_text("new")
    run = send(probe, soc_user, local, str(remote)) if how == "a tree" else \
        send(probe, soc_user, local / "app.bin", f"{remote}/")
    assert run.result is True, run.logs
    assert (remote / "app.bin").read_text() == "new"
    assert {name: not (remote / name).exists() for name in cases} == cases


@pytest.mark.parametrize("name", ["a" * 250, "b" * 255, "\u00e9" * 127 + "c"], ids=["250", "255", "255 UTF-8"])
@pytest.mark.parametrize("how", ["a file", "a tree"])
def test_send_takes_a_target_name_of_any_length_a_directory_holds(probe, soc_user, tmp_path, name, how):
    """A name of up to 255 bytes is legal: its temporary file beside it must
    be too."""
    remote = soc_user.home / f"long-{how.replace(' ', '-')}-{len(name)}-{name[0]}"
    remote.mkdir()
    os.chown(remote, soc_user.uid, soc_user.gid)
    put_remote(soc_user, remote / name, "old", 0o640)
    local = tmp_path / "tree"
    local.mkdir()
    (local / name).write_bytes(b"new" * 1000)
    run = send(probe, soc_user, local, str(remote)) if how == "a tree" else \
        send(probe, soc_user, local / name, f"{remote}/")
    assert run.result is True, run.logs
    assert os.listdir(remote) == [name]
    assert (remote / name).read_bytes() == b"new" * 1000
    assert stat.S_IMODE(os.stat(remote / name).st_mode) == 0o640


@pytest.mark.parametrize("how", ["a file", "a tree"])
def test_send_to_a_name_no_directory_holds_says_it_is_too_long(probe, soc_user, tmp_path, how):
    local = tmp_path / "tree"
    local.mkdir()
    (local / "app.bin").write_text("new")
    remote = f"{soc_user.home}/{'n' * 256}/"
    run = send(probe, soc_user, local, remote) if how == "a tree" else send(probe, soc_user, local / "app.bin", remote)
    assert run.result is False, run.logs
    assert ("ERROR", f"Transfer failed: File name too long: '{remote}'") in run.logs, run.logs


def test_a_connection_lost_mid_upload_leaves_the_old_file_and_says_so(probe, soc_user, tmp_path):
    target = soc_user.home / "dropped.bin"
    put_remote(soc_user, target, "old content", 0o644)
    local = tmp_path / "dropped.bin"
    block = os.urandom(1024 * 1024)
    with open(local, "wb") as f:
        for _ in range(300):
            f.write(block)
    outcome = {}
    sender = threading.Thread(target=lambda: outcome.setdefault("run", send(probe, soc_user, local, str(target))))
    sender.start()
    # Once the temporary file grows, the SoC side of the transfer dies.
    deadline = time.monotonic() + 30
    killed = False
    while not killed and time.monotonic() < deadline and sender.is_alive():
        temps = [p for p in soc_user.home.iterdir() if p.name.startswith(".dropped.bin.rovial-tmp.")]
        servers = soc_user.processes("sftp-server")
        if temps and servers and temps[0].stat().st_size > 0:
            for pid in servers:
                os.kill(pid, signal.SIGKILL)
            killed = True
        time.sleep(0.005)
    sender.join(timeout=60)
    assert killed, "the upload ended before it could be cut"
    run = outcome["run"]
    assert run.result is False
    [error] = run.messages("ERROR")
    # Whether the next write or the next read meets the closed channel first.
    assert error in [f"Transfer failed: Cannot write {target}: Connection lost ({cause})"
                     for cause in ("the SFTP channel was closed", "Remote channel is closed")], error
    assert target.read_text() == "old content"
    [left] = [p for p in soc_user.home.iterdir() if p.name.startswith(".dropped.bin.rovial-tmp.")]
    assert run.messages("WARNING")[-1] == f"The temporary file {left} is left on the SoC"


def test_send_of_a_missing_source_fails_before_connecting(probe, soc_user):
    run = send(probe, soc_user, "missing.txt")
    assert run.error == {"type": "NotFoundError", "message": "Source not found: missing.txt"}
    assert run.logs == [("DEBUG", "Preparing to send: missing.txt"), ("ERROR", "Source not found: missing.txt")]
    assert not (probe.home / ".ssh").exists()
