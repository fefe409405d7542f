"""`remote send` against a SoC that answers wrongly: an SFTP server that
misbehaves on command (hostile_sftp.py, behind the test SoC's real sshd) and
SoC tools that answer out of range. What the run keeps of the SoC's answers
stays small, what it removes is what it made, and what it may leave on the
SoC is named."""

import os
import re
import signal

import pytest

from hostile_sftp import HostileSftp
from soc_service import signalled
# Fixtures: the test SoC's key in the store of a rovial run as root.
from test_remote_commands import KEY_PASSWORD, client_key, rovial, stored, temp_root  # noqa: F401
from conftest import run_measured

TEMPORARY = re.compile(r"\.(.+)\.rovial-tmp\.[a-z0-9]{8}")
CUT_MARK = "… [answer cut at 64 KiB]"


@pytest.fixture
def hostile(soc, client_key, stored):
    """A SoC user of its own whose SFTP sessions go through the hostile
    server, and `stored` (rovial with the client key) logging in as them."""
    user = soc.user()
    user.authorize_key(client_key.with_suffix(".pub").read_text())
    stored.env = {**stored.env, "REMOTE_SSH_USERNAME": user.name}
    return HostileSftp(user).install()


def soc_dir(user, name, *files):
    """A directory of the SoC user's, with `files` (name, text) in it."""
    path = user.home / name
    path.mkdir()
    for entry, text in files:
        (path / entry).write_text(text)
    for p in (path, *path.iterdir()):
        os.chown(p, user.uid, user.gid)
    return path


def temporaries(path):
    return sorted(p.name for p in path.iterdir() if TEMPORARY.fullmatch(p.name))


def send(stored, local, remote):
    return stored("remote", "send", local, remote, "--password", KEY_PASSWORD, timeout=90)


def test_a_listing_of_overlong_names_keeps_memory_small(hostile, stored, tmp_path):
    """Each READDIR reply holds one regular file whose name is 250 KB long:
    no file system holds such a name, and none of them is kept."""
    hostile.order(long_names=[400, 250_000])
    local = tmp_path / "notes.txt"
    local.write_text("notes")
    soc_dir(hostile.user, "long")
    run, peak_mib = run_measured(stored, "remote", "send", local, "~/long/notes.txt", "--password", KEY_PASSWORD)
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert (hostile.user.home / "long" / "notes.txt").read_text() == "notes"
    # The 400 names are 100 MB; rovial's own floor is about 15 MiB.
    assert peak_mib < 40, peak_mib


@pytest.mark.parametrize("case", ["duplicate write reply", "lost at the plain rename's remove",
                                  "plain rename", "plain rename, its remove refused", "rename unanswered, Ctrl+C"])
def test_what_a_failed_upload_may_leave_is_removed_or_named(hostile, stored, tmp_path, case):
    user = hostile.user
    target_dir = soc_dir(user, "in", ("data.bin", "old content"))
    target = target_dir / "data.bin"
    local = tmp_path / "data.bin"
    local.write_bytes(os.urandom(1 << 20))
    if case == "duplicate write reply":
        hostile.order(duplicate_write=1)
    elif case == "lost at the plain rename's remove":
        hostile.order(no_posix_rename=True, close_at="REMOVE")
    elif case == "plain rename":
        hostile.order(no_posix_rename=True)
    elif case == "plain rename, its remove refused":
        hostile.order(no_posix_rename=True, remove_failure=["data.bin", "held by the SoC"])
    else:
        hostile.order(hold_at="RENAME")

    if case == "rename unanswered, Ctrl+C":
        status, out, err, seconds = signalled(
            stored, ["remote", "send", local, target, "--password", KEY_PASSWORD], hostile.held.exists,
            signal.SIGINT)
        # The SoC gets its 3 s to answer, and keeps silent.
        assert seconds < 6, (seconds, out, err)
    else:
        run = send(stored, local, target)
        status, out, err = run.returncode, run.stdout, run.stderr
    left = temporaries(target_dir)
    lines = out.splitlines()

    if case == "plain rename":
        assert status == 0, (out, err)
        assert target.read_bytes() == local.read_bytes()
        assert left == []
        return
    assert status == 1, (out, err)
    assert target.read_text() == "old content"
    if case == "duplicate write reply":
        # The channel stays in step: the temporary file goes.
        assert lines[-1] == f"Transfer failed: Cannot write {target}: " \
                            f"Bad message (unexpected reply from the SFTP server)", out
        assert left == [], out
        assert "temporary file" not in out
    elif case == "lost at the plain rename's remove":
        # The temporary file is whole, and the old target may be gone: it
        # stays, named.
        assert len(left) == 1, left
        assert f"The temporary file {target_dir / left[0]} is left on the SoC with the file sent to {target}" \
               in lines, out
        assert lines[-1] == f"Transfer failed: Cannot replace {target}: " \
                            f"Connection lost (the SFTP channel was closed)", out
        assert (target_dir / left[0]).read_bytes() == local.read_bytes()
    elif case == "plain rename, its remove refused":
        # The old target stays: the temporary file goes, and the line says
        # why the target was not replaced.
        assert lines[-1] == f"Transfer failed: Cannot replace {target}: " \
                            f"Permission denied (SFTP server: held by the SoC)", out
        assert left == [], out
    else:
        # The rename never reached the SoC's server.
        assert len(left) == 1, left
        assert f"The temporary file {target_dir / left[0]} may be left on the SoC" in lines, out
        assert err.splitlines()[-1] == "Aborted!", err


def test_a_rename_refused_onto_a_new_name_names_the_renames_refusal(hostile, stored, tmp_path):
    """A server without posix-rename, whose rename of the temporary file
    onto a target that is not there yet is refused: the removal of that
    missing target is no cause."""
    hostile.order(no_posix_rename=True, rename_failure=["data.bin", "not in this directory"])
    target_dir = soc_dir(hostile.user, "new")
    local = tmp_path / "data.bin"
    local.write_bytes(b"new content")
    run = send(stored, local, target_dir / "data.bin")
    assert run.returncode == 1, (run.stdout, run.stderr)
    assert run.stdout.splitlines()[-1] == f"Transfer failed: Cannot replace {target_dir / 'data.bin'}: " \
                                          f"Permission denied (SFTP server: not in this directory)", run.stdout
    assert os.listdir(target_dir) == []


@pytest.mark.parametrize("message, shown", [
    ("x" * 262_000, "x" * 65536 + CUT_MARK),
    # NUL, BEL and ESC show as other control characters do: not at all.
    ("before\0after\a\x1b", "beforeafter"),
    ("line\nfeed", "line\\nfeed"),
], ids=["long", "NUL", "line feed"])
def test_an_sftp_status_message_is_cut_and_kept_to_its_line(hostile, stored, tmp_path, message, shown):
    hostile.order(open_failure=message)
    local = tmp_path / "notes.txt"
    local.write_text("notes")
    target = soc_dir(hostile.user, "refused") / "notes.txt"
    run = send(stored, local, target)
    assert run.returncode == 1, (run.stdout, run.stderr)
    line = f"Transfer failed: Cannot create {target}: Failure (SFTP server: {shown})"
    assert run.stdout.splitlines()[-1] == line
    log = (stored.home / ".morvane/logs/rovial_ssh.log").read_text()
    assert log.splitlines()[-1].endswith(f"| ERROR | {line}"), log[-300:]


@pytest.mark.parametrize("clock", ["-9223372036854775808", "9223372036854775807"])
def test_a_clock_out_of_range_removes_no_temporary_file(hostile, stored, tmp_path, clock):
    """A temporary file of an earlier send, made a moment ago: only a clock
    of the SoC's tells whether it is a day old, and this one cannot."""
    user = hostile.user
    user.add_stub("date", f"#!/bin/sh\necho '{clock}'\n")
    target_dir = soc_dir(user, "clock", (".notes.txt.rovial-tmp.abcd1234", "another run's"))
    local = tmp_path / "notes.txt"
    local.write_text("notes")
    run = send(stored, local, target_dir / "notes.txt")
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert (target_dir / "notes.txt").read_text() == "notes"
    assert temporaries(target_dir) == [".notes.txt.rovial-tmp.abcd1234"]


def test_a_stale_temporary_file_another_run_removed_meanwhile_is_no_failure(hostile, stored, tmp_path):
    """Two sends to one target at once both find the same stale temporary
    file; the other one removes it first (here while the SoC's clock is
    read)."""
    user = hostile.user
    target_dir = soc_dir(user, "stale", (".notes.txt.rovial-tmp.abcd1234", "a run of yesterday's"))
    stale = target_dir / ".notes.txt.rovial-tmp.abcd1234"
    os.utime(stale, (86400 * 2, 86400 * 2))
    user.add_stub("date", f"#!/bin/sh\nrm -f {stale}\nexec /bin/date \"$@\"\n")
    local = tmp_path / "notes.txt"
    local.write_text("notes")
    run = send(stored, local, target_dir / "notes.txt")
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert "Cannot remove" not in run.stdout + run.stderr
    assert sorted(os.listdir(target_dir)) == ["notes.txt"]


def test_the_error_output_of_sends_own_commands_is_cut_with_the_mark(hostile, stored, tmp_path):
    hostile.user.add_stub("mkdir", "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' e >&2\nexec /bin/mkdir \"$@\"\n")
    local = tmp_path / "notes.txt"
    local.write_text("notes")
    run = send(stored, local, "~/cut/notes.txt")
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert f"Warning creating parent directory: {'e' * 65536}{CUT_MARK}" in run.stdout.splitlines()


def test_a_directory_missing_at_the_upload_is_made_once_more(hostile, stored, tmp_path):
    """The first mkdir of the subdirectory fails: the upload into it finds
    it missing, makes it and sends the file again."""
    user = hostile.user
    refused = user.home / ".mkdir-refused"
    user.add_stub("mkdir", f"#!/bin/sh\ncase \"$*\" in *tree/sub*) [ -e {refused} ] || "
                           f"{{ touch {refused}; echo 'mkdir: refused' >&2; exit 1; }};; esac\n"
                           "exec /bin/mkdir \"$@\"\n")
    (tmp_path / "tree" / "sub").mkdir(parents=True)
    (tmp_path / "tree" / "sub" / "f.txt").write_text("deep")
    run = send(stored, tmp_path / "tree", "~/tree")
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert "Warning creating subdirectories: mkdir: refused" in run.stdout.splitlines()
    assert (user.home / "tree" / "sub" / "f.txt").read_text() == "deep"


def test_a_stale_temporary_file_of_a_long_target_is_told_from_another_ones(hostile, stored, tmp_path):
    """Killed sends to two targets of 255 bytes that differ in their last
    byte each leave a whole temporary file. A later send to one removes its
    own once a day old, never the other's: it may hold the only copy of its
    target."""
    user = hostile.user
    target_dir = soc_dir(user, "long")
    names = ["n" * 254 + "1", "n" * 254 + "2"]
    for name in names:
        hostile.order(hold_at="RENAME")
        local = tmp_path / name
        local.write_text(f"sent to {name[-1]}")
        signalled(stored, ["remote", "send", local, target_dir / name, "--password", KEY_PASSWORD],
                  hostile.held.exists, signal.SIGKILL)
    left = temporaries(target_dir)
    assert len(left) == 2, left
    for name in left:
        os.utime(target_dir / name, (86400 * 2, 86400 * 2))
    hostile.order()
    run = send(stored, tmp_path / names[0], target_dir / names[0])
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert (target_dir / names[0]).read_text() == "sent to 1"
    assert [(target_dir / name).read_text() for name in temporaries(target_dir)] == ["sent to 2"]
