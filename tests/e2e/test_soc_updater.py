"""The SoC updater against the test SoC: the robot-server executable replaced
under sudo in /opt, the unit stopped and restarted through stub systemctl,
the temporary key gone from both sides whatever the outcome."""

import fcntl
import os
import re
import secrets
import select
import shutil
import signal
import socket
import stat
import subprocess
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

import pytest

from conftest import Runner, base_env, run_measured
from stalling_relay import StallingRelay
from soc_service import (BACKUP, MIB, PROBE, REMOTE, ProbeRunner, assert_nothing_left, calls, new_server,  # noqa: F401
                         probe, put, runner, signalled, soc_state, stubs, user)


def test_update_replaces_the_server_and_restarts_the_unit(rovial, home, user, soc_state, new_server):
    r = runner(Runner, home, user, soc_state)("firmware", "update", new_server, check=0)
    assert r.stdout.splitlines()[-2:] == ["✓ SOC firmware updated and service restarted successfully",
                                          "✓ SOC firmware update completed successfully"], r.stdout
    assert r.stderr == ""
    assert BACKUP.read_bytes() == b"\x7fELF old server"
    assert REMOTE.read_bytes() == new_server.read_bytes()
    st = REMOTE.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o755)
    log = calls(user)
    assert log[0] == "systemctl stop robot-server.service"
    assert log[1] == "pkill -9 robot-server"
    # One rename inside /opt puts the new server in place.
    assert re.fullmatch(r"mv -T /opt/\.robot-server\.[a-z0-9]{8}\.\w{6} /opt/robot-server", log[2]), log
    assert log[3:] == ["systemctl restart robot-server.service", "systemctl is-active robot-server.service"]
    assert_nothing_left(user, soc_state)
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
    # sudo's own password prompt is no part of the error.
    assert "ERROR|Service restart failed: Job for robot-server.service failed." in err, err
    assert "ERROR|SOC firmware update failed: Failed to restart service" in err
    assert "✗ SOC firmware update failed: Failed to restart service" in err
    # The result line comes before the clean-up.
    assert err.index("✗ SOC firmware update failed: Failed to restart service") < \
        err.index("DEBUG|Removing temporary SSH key from remote host")
    assert_nothing_left(user, soc_state)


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
    assert_nothing_left(user, soc_state)


@contextmanager
def small_opt(size):
    """/opt as a file system of `size` for one test: a stacked tmpfs in the test
    namespace, under the lock of /opt that soc_state holds."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", "/opt"], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "/opt"], check=True)


@pytest.mark.parametrize("case, reason, stopped", [
    # A 1 MiB /opt holding a 700 KB server has no room for a 2 MiB update.
    ("full /opt", "Failed to execute: cp ", False),
    ("copy in /opt differs", "Transferred firmware does not match the local file (SHA-256)", False),
    ("backup is a directory", "Failed to execute: ln -fT /opt/robot-server /opt/robot-server.backup", False),
    ("rename fails", "Failed to execute: mv -T /opt/.robot-server.", True),
])
def test_a_failure_before_the_rename_keeps_the_old_server_whole(probe, user, soc_state, tmp_path, case, reason,
                                                                stopped):
    new = tmp_path / "robot-server"
    new.write_bytes(b"\x7fELF" + os.urandom(2 * MIB))
    old = b"\x7fELF" + os.urandom(700_000)
    with ExitStack() as stack:
        if case == "full /opt":
            stack.enter_context(small_opt("1m"))
        REMOTE.write_bytes(old)
        REMOTE.chmod(0o755)
        if case == "backup is a directory":
            BACKUP.mkdir()
        flag = {"copy in /opt differs": ".cp-truncates", "rename fails": ".mv-fails"}.get(case)
        if flag:
            put(user, flag)

        r = probe(new, "--settle", "0", "--retry-delay", "0.1", check=1)
        assert r.stdout.splitlines() == ["false"]
        err = r.stderr.splitlines()
        assert any(line.startswith("✗ SOC firmware update failed: " + reason) for line in err), err
        if case == "full /opt":
            assert "No space left on device" in r.stderr
        assert REMOTE.read_bytes() == old and stat.S_IMODE(REMOTE.stat().st_mode) == 0o755
        if case == "backup is a directory":
            assert list(BACKUP.iterdir()) == []
        elif stopped:
            assert BACKUP.read_bytes() == old
        else:
            assert not BACKUP.exists()
        log = calls(user)
        if stopped:
            assert "systemctl stop robot-server.service" in log
            assert log[-1] == "systemctl start robot-server.service", log
        else:
            assert log == [], log
        assert_nothing_left(user, soc_state)


def test_wrong_soc_password_fails_before_anything_changes(probe, user, soc_state, new_server):
    probe.secrets = "soc_password = not-the-password\n"
    r = probe(new_server, check=1)
    assert "✗ SOC firmware update failed: Failed to install temporary SSH key" in r.stderr.splitlines()
    assert calls(user) == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert list(soc_state.iterdir()) == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_while_stopped_starts_the_unit_and_removes_the_key(probe, user, soc_state, new_server, sig):
    _, out, err, _ = signalled(probe, [new_server, "--settle", "20"], lambda: "pkill -9 robot-server" in calls(user),
                               sig)
    assert out.splitlines() == ["interrupted"], (out, err)
    assert "✗" not in err
    assert calls(user)[-1] == "systemctl start robot-server.service"
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(user, soc_state)


def test_ctrl_c_that_also_ends_the_reader_of_the_output_still_puts_the_soc_right(probe, user, soc_state,
                                                                                   new_server):
    """`... 2>&1 | tee log` and Ctrl+C: the lines of the clean-up go to a pipe
    nobody reads any more, and the clean-up still runs to its end."""
    signalled(probe, [new_server, "--settle", "20"], lambda: "pkill -9 robot-server" in calls(user), signal.SIGINT,
              reader_gone=True)
    assert calls(user)[-1] == "systemctl start robot-server.service"
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(user, soc_state)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_a_remote_command_that_never_returns(probe, user, soc_state, new_server, sig):
    put(user, ".stop-hangs")
    _, out, err, seconds = signalled(probe, [new_server, "--settle", "0"],
                                  lambda: "systemctl stop robot-server.service" in calls(user), sig)
    assert out.splitlines() == ["interrupted"], (out, err)
    assert seconds < 5, err
    assert calls(user)[-1] == "systemctl start robot-server.service"
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(user, soc_state)


def test_a_soc_that_never_answers_holds_the_run_only_for_the_clean_up_time(probe, soc_state, new_server):
    # Accepts connections (the kernel does, for the backlog) and never speaks.
    host = f"127.{secrets.randbelow(250) + 2}.{secrets.randbelow(250) + 2}.{secrets.randbelow(250) + 2}"
    with socket.create_server((host, 22)) as silent:
        def connected():
            return bool(select.select([silent], [], [], 0)[0])

        _, out, err, seconds = signalled(probe, [new_server], connected, signal.SIGINT, env={"REMOTE_IP_ADDRESS": host})
    assert out.splitlines() == ["interrupted"], (out, err)
    assert seconds < 10, err
    # The key was never sent: nothing is named as left.
    assert "WARNING|" not in err, err
    assert "Timeout connecting" not in err
    assert list(soc_state.iterdir()) == []


# Chunks the SoC's sshd sends on the update's fourth connection, the upload
# of the server: the login (1-8), the SFTP start and the look-ups (9-18).
# Inside the writes a count of chunks says little (a loaded sshd sends many
# replies in one), so the last row stops once half the server went out.
@pytest.mark.parametrize("after_chunks, after_client_bytes", [
    (8, None), (11, None), (14, None), (18, None), (None, MIB // 2),
], ids=["8", "11", "14", "18", "half the server sent"])
def test_a_signal_ends_the_upload_wherever_the_soc_goes_silent(probe, user, soc_state, new_server, after_chunks,
                                                                after_client_bytes):
    with StallingRelay(after_chunks, connection=4, after_client_bytes=after_client_bytes) as relay:
        _, out, err, seconds = signalled(probe, [new_server, "--settle", "0"], lambda: relay.held(0.5), signal.SIGINT,
                                         env={"REMOTE_IP_ADDRESS": relay.host})
    assert out.splitlines() == ["interrupted"], (out, err)
    # The upload gives the SoC 3 s to remove its temporary file, the update
    # then removes its key and staging directory over new connections.
    assert seconds < 8, err
    assert calls(user) == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(user, soc_state)
    # The upload's temporary file went with the staging directory: nothing
    # is named as left.
    assert [line for line in err.splitlines() if line.startswith("WARNING|") and " left on the SoC" in line] == [], err


# The staging directory, then the copy beside the server: each is made on
# the SoC and its name is on the way back when the signal lands.
@pytest.mark.parametrize("made", ["mktemp -d", "mktemp /opt/"])
def test_a_signal_while_the_soc_names_a_new_file_leaves_nothing_there(probe, user, soc_state, new_server, made):
    put(user, ".mktemp-delay", "1")
    since = []

    def named():
        if not since and any(line.startswith(made) for line in calls(user)):
            since.append(time.monotonic())
        return bool(since) and time.monotonic() - since[0] >= 0.3

    status, out, err, _ = signalled(probe, [new_server, "--settle", "0"], named, signal.SIGINT)
    assert (status, out.splitlines()) == (1, ["interrupted"]), err
    # Nothing was stopped or moved.
    assert [line for line in calls(user) if not line.startswith("mktemp")] == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(user, soc_state)


def test_a_large_server_is_checked_without_holding_it_in_memory(probe, user, soc_state, tmp_path):
    new = tmp_path / "robot-server"
    with open(new, "wb") as f:
        f.write(b"\x7fELF" + os.urandom(MIB))
        f.truncate(160 * MIB)
    peak = tmp_path / "peak-kib"
    argv = probe.argv([new, "--settle", "0"])
    at = argv.index(str(PROBE))
    argv[at:at] = ["/usr/bin/time", "-f", "%M", "-o", str(peak)]
    r = subprocess.run(argv, capture_output=True, text=True, env=base_env(probe.home, **probe.env), cwd=probe.home,
                       timeout=120)
    assert r.stdout.splitlines()[-1] == "true", (r.stderr[-3000:], calls(user))
    assert REMOTE.stat().st_size == 160 * MIB
    assert int(peak.read_text().split()[-1]) < 64 * 1024, "KiB at the peak"
    assert_nothing_left(user, soc_state)


def failures(err):
    return [line for line in err.splitlines() if line.startswith(("ERROR|", "WARNING|", "✗"))]


def test_updates_at_once_each_complete_and_remove_only_their_own_key(probe, user, soc_state, tmp_path):
    # Started together, the runs make their keys within one second.
    keys = user.home / ".ssh" / "authorized_keys"
    keys.parent.mkdir(mode=0o700, exist_ok=True)
    os.chown(keys.parent, user.uid, user.gid)
    before = b"# operator keys\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk\n"
    keys.write_bytes(before)
    os.chown(keys, user.uid, user.gid)
    keys.chmod(0o600)
    servers = []
    for i in range(3):
        servers.append(tmp_path / f"robot-server-{i}")
        servers[-1].write_bytes(b"\x7fELF" + os.urandom(MIB))
    env = base_env(probe.home, **probe.env)
    for round_ in range(2):
        procs = [subprocess.Popen(probe.argv([s, "--settle", "0", "--retry-delay", "0.1"]), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env, cwd=probe.home) for s in servers]
        try:
            outcomes = [p.communicate(timeout=120) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        for (out, err), p in zip(outcomes, procs):
            assert (p.returncode, out.splitlines()[-1:]) == (0, ["true"]), (round_, failures(err))
            assert failures(err) == [], round_
        assert REMOTE.read_bytes() in {s.read_bytes() for s in servers}
        assert keys.read_bytes() == before, round_
        st = keys.stat()
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (user.uid, user.gid, 0o600)
        assert_nothing_left(user, soc_state)


# ---- the last clean-up, and what is named as left -------------------------------------

SUCCESS = "✓ SOC firmware updated and service restarted successfully"
# "is still authorised for" when the key is there for certain, else "may
# still be authorised for".
KEY_LEFT = " authorised for "
KEY_THERE = " is still authorised for "


def left_named(err):
    """Which leftovers the run named: "staging is" (there for certain),
    "staging may be", "key"."""
    lines = err.splitlines()
    named = [f"staging {how}" for how in ("is", "may be")
             if any(line.startswith(f"WARNING|The staging directory {how} left on the SoC: ") for line in lines)]
    return named + (["key"] if any(KEY_LEFT in line for line in lines) else [])


def put_the_soc_right(user):
    """Removes what an update cut short left: temporary keys, staging directories."""
    keys = user.home / ".ssh" / "authorized_keys"
    if keys.exists():
        lines = keys.read_text().splitlines(keepends=True)
        keys.write_text("".join(line for line in lines if "ROVIAL_TEMP_KEY_" not in line and "rovial-temp-" not in line))
    for staging in user.home.glob(".robot-server-staging.*"):
        shutil.rmtree(staging)


@pytest.mark.parametrize("slow, wait, sigs, left", [
    # The first signal lets the clean-up run to its end...
    (".rm-delay", 0.0, [signal.SIGINT], []),
    (".rm-delay", 0.8, [signal.SIGTERM], []),
    (".sed-delay", 0.2, [signal.SIGHUP], []),
    # ...a second one cuts it short, as does the end of the clean-up time:
    # the removal was sent, so the directory may be gone.
    (".rm-delay", 0.3, [signal.SIGINT, signal.SIGINT], ["staging may be", "key"]),
    (".rm-delay=30", 0.3, [signal.SIGTERM], ["staging may be", "key"]),
    # The removal ran, only its answer is lost: no fact is made of it.
    (".rm-late", 0.3, [signal.SIGINT, signal.SIGINT], ["staging may be", "key"]),
])
def test_signals_after_the_success_line_let_the_clean_up_finish_once(probe, user, soc_state, new_server, slow,
                                                                      wait, sigs, left):
    flag, _, seconds = slow.partition("=")
    put(user, flag, seconds or "1.5")
    step = flag.strip(".").split("-")[0] + " "
    since = []

    def in_the_slow_step():
        if not since and any(line.startswith(step) for line in calls(user)):
            since.append(time.monotonic())
        return bool(since) and time.monotonic() - since[0] >= wait

    status, out, err, took = signalled(probe, [new_server, "--settle", "0", "--retry-delay", "0.1"],
                                       in_the_slow_step, sigs)
    # The update itself is done; the run then ends as an interrupted one.
    assert (status, out.splitlines()) == (1, [SUCCESS, "interrupted"]), err
    assert REMOTE.read_bytes() == new_server.read_bytes()
    assert left_named(err) == left, err
    if not left:
        assert took < 5, err
        assert_nothing_left(user, soc_state)
    else:
        assert took < (7.5 if seconds else 2), err
        if flag == ".rm-late":
            assert not list(user.home.glob(".robot-server-staging.*"))
        put_the_soc_right(user)


# The relay resets every connection from the given one on: the SoC is gone
# before that request could leave. The update's connections are: 1 the
# key's installation, 2 the update lock (held to the end), 3 the staging
# directory, 4 the copy, 5 to 16 the commands under sudo, 17 the unit's
# state, 18 the staging directory's removal, 19 the key's.
@pytest.mark.parametrize("reset_from, status, named", [
    # No staging directory was asked for: none is named.
    (3, 1, ["key"]),
    # Made for certain, and its removal never left.
    (18, 0, ["staging is", "key"]),
])
def test_a_soc_gone_before_a_request_left_names_what_is_known(probe, user, soc_state, new_server, reset_from, status,
                                                               named):
    with StallingRelay(reset_from=reset_from) as relay:
        r = probe(new_server, "--settle", "0", "--retry-delay", "0.1", env={"REMOTE_IP_ADDRESS": relay.host},
                  check=status)
    assert left_named(r.stderr) == named, r.stderr
    # The key's removal never left either: the key is there.
    assert any(KEY_THERE in line for line in r.stderr.splitlines()), r.stderr
    if status == 0:
        assert r.stdout.splitlines() == [SUCCESS, "true"]
        assert list(user.home.glob(".robot-server-staging.*")), "the run named a directory that is there"
    else:
        assert "✗ SOC firmware update failed: Failed to create a private staging directory on the SoC" in \
            r.stderr.splitlines()
    put_the_soc_right(user)


def test_ctrl_c_after_the_success_line_aborts_once_the_soc_is_clean(home, user, soc_state, new_server):
    put(user, ".rm-delay", "1")
    rovial = runner(Runner, home, user, soc_state)
    status, out, err, _ = signalled(rovial, ["firmware", "update", new_server],
                                    lambda: any(line.startswith("rm ") for line in calls(user)), signal.SIGINT)
    assert status == 1, (out, err)
    assert out.splitlines()[-1] == SUCCESS
    assert err.splitlines()[-1] == "Aborted!"
    assert_nothing_left(user, soc_state)


@pytest.mark.parametrize("case", ["soc_password unset", "no flock on the SoC", "key appended, then a failure"])
def test_only_what_the_update_may_have_left_is_named(home, soc, user, soc_state, new_server, case):
    who = soc.user().without("flock") if case == "no flock on the SoC" else user
    probe = runner(ProbeRunner, home, who, soc_state)
    if case == "soc_password unset":
        probe.secrets = "# soc_password =\n"
    if case == "key appended, then a failure":
        put(user, ".chmod-fails")
        put(user, ".sed-fails")
    r = probe(new_server, check=1)
    err = r.stderr.splitlines()
    reason = "soc_password is not set in /etc/morvane/secrets.conf" if case == "soc_password unset" else \
        "Failed to install temporary SSH key"
    assert "✗ SOC firmware update failed: " + reason in err, err
    if case == "no flock on the SoC":
        assert "ERROR|Failed to install public key: bash: line 1: flock: command not found" in err
    assert "timed out" not in r.stderr
    keys = who.home / ".ssh" / "authorized_keys"
    installed = keys.exists() and "ROVIAL_TEMP_KEY_" in keys.read_text()
    assert installed == (case == "key appended, then a failure")
    assert left_named(r.stderr) == (["key"] if installed else []), err
    # Appended whole, and its removal answered that it failed: it is there.
    assert [line for line in err if line.startswith("WARNING|")] == \
        ([line for line in err if KEY_THERE in line] if installed else []), err
    assert list(soc_state.iterdir()) == []
    put_the_soc_right(who)
    if who is user:
        assert calls(user) == []


def test_a_huge_answer_of_a_unit_that_does_not_come_up_is_logged_cut_keeping_its_news(probe, user, soc_state,
                                                                                      new_server):
    (user.home / ".running").unlink()
    put(user, ".service-state", "failed\n")
    # Whole lines of the stub's journal, then its newest.
    put(user, ".journal-bytes", str(20_000_000 // 42 * 42))
    r, peak_mib = run_measured(probe, new_server, "--settle", "0", "--retry-delay", "0.1", program=PROBE)
    assert r.stdout.splitlines() == ["false"], r.stderr[-2000:]
    assert peak_mib < 48, "MiB at the peak"
    assert "cannot open /dev/ttyMCU\n" in r.stderr
    # The probe shows log records as markup: "[" comes escaped. The journal
    # keeps its newest lines, whole, after the line that says so.
    err = r.stderr.splitlines()
    journal = err[err.index("ERROR|Last log lines of robot-server.service:") + 1:]
    assert journal[0] == r"ERROR|… \[earlier lines left out: answer cut to its last 64 KiB]", journal[:2]
    assert set(journal[1:journal.index("ERROR|robot-server\\[42]: gave up")]) == \
        {r"ERROR|robot-server\[42]: cannot open /dev/ttyMCU"}, journal[:3]
    assert len(r.stderr) < 256 * 1024
    assert_nothing_left(user, soc_state)


def new_soc_user(soc, shell="/bin/bash"):
    """A SoC user of its own for a test that may break its home."""
    who = soc.user(shell=shell)
    for name, script in stubs(who.home).items():
        who.add_stub(name, script)
    put(who, ".calls")
    put(who, ".running")
    return who


OPERATOR_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOne one@desk\n"


# mktemp -d, a function of the SoC user's .bashrc, names a directory the run
# did not ask for (and makes the one asked for, which the clean-up finds).
@pytest.mark.parametrize("answer", ['"$HOME"', '"$HOME/.ssh"', '"${made%.*}"'])
def test_a_staging_directory_other_than_the_one_asked_for_is_refused_and_kept(home, soc, soc_state, new_server,
                                                                               answer):
    who = new_soc_user(soc)
    who.authorize_key(OPERATOR_KEY)
    with open(who.home / ".bashrc", "a") as f:
        f.write('mktemp() { if [ "$1" = -d ]; then made=$(command mktemp "$@") && echo ' + answer +
                '; else command mktemp "$@"; fi; }\n')
    bashrc = (who.home / ".bashrc").read_text()
    r = runner(ProbeRunner, home, who, soc_state)(new_server, "--settle", "0", "--retry-delay", "0.1", check=1)
    err = r.stderr.splitlines()
    assert "✗ SOC firmware update failed: Failed to create a private staging directory on the SoC" in err, err
    assert (who.home / ".bashrc").read_text() == bashrc
    assert (who.home / ".ssh" / "authorized_keys").read_text() == OPERATOR_KEY
    assert calls(who) == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert [line for line in err if line.startswith("WARNING|")] == [], err
    assert_nothing_left(who, soc_state)


# sudo asks again and gives up, or (passwd_tries=1) gives up at the first
# wrong password, having asked once as it does when the password is right.
@pytest.mark.parametrize("tries", ["", "passwd_tries=1,"], ids=["asks-again", "asks-once"])
def test_a_sudo_that_refuses_the_password_is_named_as_the_cause(home, soc, soc_state, new_server, tries):
    """sudo asks for root's password (rootpw): the SoC login password opens
    the SSH login but not sudo."""
    who = new_soc_user(soc)
    sudoers = Path("/etc/sudoers.d") / who.name
    sudoers.write_text(sudoers.read_text().replace("lecture=never,", f"lecture=never, rootpw, {tries}"))
    r = runner(ProbeRunner, home, who, soc_state)(new_server, "--settle", "0", check=1)
    err = r.stderr.splitlines()
    failed = [line for line in err if line.startswith("✗")]
    assert len(failed) == 1 and failed[0].startswith(
        "✗ SOC firmware update failed: sudo on the SoC did not accept the SoC login password: "), err
    assert "1 incorrect password attempt" in failed[0]
    # Nothing sudo refused is named as left, and sudo's lines stay whole.
    assert [line for line in err if line.startswith("WARNING|")] == [], err
    assert "\\n" not in r.stderr
    assert calls(who) == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(who, soc_state)


def test_a_second_ctrl_c_during_the_restart_says_the_unit_may_be_stopped(probe, user, soc_state, new_server):
    """The restart was sent (and may have run) when the first Ctrl+C came;
    the second cuts short the start that follows."""
    put(user, ".restart-delay", "1")
    status, out, err, _ = signalled(probe, [new_server, "--settle", "0"],
                                    lambda: "systemctl restart robot-server.service" in calls(user),
                                    [signal.SIGINT, signal.SIGINT])
    assert (status, out.splitlines()) == (1, ["interrupted"]), err
    assert "is stopped on the SoC" not in err
    assert "WARNING|robot-server.service may be stopped on the SoC: see 'systemctl status robot-server.service', " \
           "and start it with 'sudo systemctl start robot-server.service'" in err.splitlines(), err
    assert REMOTE.read_bytes() == new_server.read_bytes()
    put_the_soc_right(user)


@contextmanager
def nearly_full_ssh_dir(who, room, missing=None):
    """The SoC user's ~/.ssh as a small tmpfs: authorized_keys (one operator
    key) with `room` bytes left in its page, every other page taken (the
    command `missing` made unknown first). Yields the file's bytes."""
    ssh = who.home / ".ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=16k,mode=0700,uid={who.uid},gid={who.gid}", "tmpfs",
                    str(ssh)], check=True)
    try:
        head = "# operator keys\n" + OPERATOR_KEY
        keys = head + "#" * (4096 - room - len(head) - 1) + "\n"
        who._write_owned(ssh / "authorized_keys", keys, 0o600)
        if missing:
            who.without(missing)
        with open(ssh / "filler", "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 4096)
            except OSError:
                pass
        yield keys.encode()
    finally:
        subprocess.run(["umount", str(ssh)], check=True)


# ~40 bytes left: the tag line fits, the key line is cut ("printf: write
# error: No space left on device"). Without truncate on the SoC the append
# cannot be cut back: what is left is named.
@pytest.mark.parametrize("case", ["full home", "full home, no truncate"])
def test_a_full_soc_home_keeps_no_piece_of_the_temporary_key(home, soc, soc_state, new_server, case):
    who = soc.user()
    with nearly_full_ssh_dir(who, 40, "truncate" if "no truncate" in case else None) as before:
        r = runner(ProbeRunner, home, who, soc_state)(new_server, check=1)
        err = r.stderr.splitlines()
        assert "✗ SOC firmware update failed: Failed to install temporary SSH key" in err, err
        assert "No space left on device" in r.stderr
        after = (who.home / ".ssh" / "authorized_keys").read_bytes()
        warnings = [line for line in err if line.startswith("WARNING|")]
        if "no truncate" in case:
            assert after.startswith(before) and b"ROVIAL_TEMP_KEY_" in after[len(before):]
            stamp = re.search(rb"ROVIAL_TEMP_KEY_(\d+)", after).group(1).decode()
            assert warnings == [f"WARNING|Part of the temporary SSH key rovial-temp-{stamp} may be left in "
                                f"~/.ssh/authorized_keys of {who.name}@{who.host}: remove the line "
                                f"'# ROVIAL_TEMP_KEY_{stamp}' there and the piece of a key line after it"], err
        else:
            assert after == before
            assert warnings == [], err
    assert list(soc_state.iterdir()) == []


# ---- what only the server itself tells, and what sudo refused -----------------------

@pytest.mark.parametrize("as_root", [False, True], ids=["as the SoC user", "as root"])
@pytest.mark.parametrize("state", ["failed", "activating"])
def test_a_command_line_that_names_the_server_is_no_running_server(home, soc, soc_state, tmp_path, state, as_root):
    """Someone follows the server's log: `tail -f` holds "robot-server" in its
    command line. The restart succeeds, the unit does not come up."""
    who = new_soc_user(soc)
    (who.home / ".running").unlink()
    put(who, ".service-state", state + "\n")
    put(who, "robot-server.log", "server log\n")
    # Named so that no command line of this run holds the server's name.
    new = tmp_path / "new.elf"
    new.write_bytes(b"\x7fELF" + os.urandom(MIB))
    ids = [] if as_root else [f"--reuid={who.uid}", f"--regid={who.gid}", "--clear-groups"]
    bystander = subprocess.Popen(["setpriv", *ids, "tail", "-f", str(who.home / "robot-server.log")],
                                 stdout=subprocess.DEVNULL)
    try:
        r = runner(ProbeRunner, home, who, soc_state)(new, "--settle", "0", "--retry-delay", "0.1", check=1)
    finally:
        bystander.kill()
        bystander.wait()
    assert r.stdout.splitlines() == ["false"]
    assert SUCCESS not in r.stderr
    assert f"✗ SOC firmware update failed: robot-server.service is not running after the restart (state: {state})" \
        in r.stderr.splitlines(), r.stderr
    assert calls(who).count("systemctl is-active robot-server.service") == 3
    assert BACKUP.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(who, soc_state)


# The SoC user is taken out of sudoers once the stop, or the move of the new
# server into place, is done: sudo takes the password and refuses what follows.
@pytest.mark.parametrize("after, reason", [
    ("stop", "Failed to execute: mv -T /opt/.robot-server."),
    ("mv", "Failed to restart service"),
])
def test_a_sudo_that_refuses_after_the_stop_leaves_the_unit_named_as_stopped(home, soc, soc_state, new_server, after,
                                                                             reason):
    who = new_soc_user(soc)
    put(who, ".sudoers-gone-after", after)
    r = runner(ProbeRunner, home, who, soc_state)(new_server, "--settle", "0", "--retry-delay", "0.1", check=1)
    err = r.stderr.splitlines()
    assert any(line.startswith("✗ SOC firmware update failed: " + reason) for line in err), err
    assert "not in the sudoers file" in r.stderr
    assert "WARNING|robot-server.service is stopped on the SoC: start it with " \
           "'sudo systemctl start robot-server.service'" in err, err
    assert "systemctl start robot-server.service" not in calls(who)
    # The copy beside the server, which only root removes, is named.
    copies = list(REMOTE.parent.glob(".robot-server.*"))
    assert [line for line in err if line.startswith("WARNING|A copy of the new server is left on the SoC: ")] == \
        [f"WARNING|A copy of the new server is left on the SoC: {c}" for c in copies], err
    for copy in copies:
        copy.unlink()
    assert_nothing_left(who, soc_state)


# ---- what a killed update leaves ----------------------------------------------------

def staging_dirs(user):
    return sorted(user.home.glob(".robot-server-staging.*.*"))


def server_copies():
    return sorted(REMOTE.parent.glob(".robot-server.*"))


def wait_for_the_lock_to_go(user):
    """Until the SoC has let go of the update lock of a run that is gone."""
    lock = user.home / ".robot-server-update.lock"
    if not lock.exists():
        return
    with open(lock) as f:
        deadline = time.monotonic() + 10
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(f, fcntl.LOCK_UN)
                return
            except BlockingIOError:
                assert time.monotonic() < deadline, "the SoC still holds the lock of a killed run"
                time.sleep(0.05)


@pytest.mark.parametrize("killed_at", ["staging made", "unit stopped"])
def test_the_next_update_removes_what_a_killed_update_left(probe, user, soc_state, new_server, killed_at):
    if killed_at == "staging made":
        ready = lambda: bool(staging_dirs(user))  # noqa: E731
    else:
        ready = lambda: "pkill -9 robot-server" in calls(user)  # noqa: E731
    before = staging_dirs(user) + server_copies()
    status, _, _, _ = signalled(probe, [new_server, "--settle", "20"], ready, signal.SIGKILL)
    assert status == -signal.SIGKILL
    left = [path for path in staging_dirs(user) + server_copies() if path not in before]
    assert len(left) == (2 if killed_at == "unit stopped" else 1), left
    # The killed run's key lines stay: no later run can tell them from a
    # running one's.
    keys = user.home / ".ssh" / "authorized_keys"
    killed_key = [line for line in keys.read_text().splitlines() if "ROVIAL_TEMP_KEY_" in line or
                  "rovial-temp-" in line]
    assert len(killed_key) == 2
    for leftover in soc_state.iterdir():
        shutil.rmtree(leftover)
    wait_for_the_lock_to_go(user)

    r = probe(new_server, "--settle", "0", "--retry-delay", "0.1", check=0)
    assert r.stdout.splitlines() == [SUCCESS, "true"], r.stderr
    assert [line for line in r.stderr.splitlines() if line.startswith("WARNING|")] == [], r.stderr
    assert staging_dirs(user) == [] and server_copies() == []
    assert [line for line in keys.read_text().splitlines() if "ROVIAL_TEMP_KEY_" in line or
            "rovial-temp-" in line] == killed_key
    put_the_soc_right(user)
    assert_nothing_left(user, soc_state)


def test_an_update_takes_nothing_of_an_update_still_running(probe, user, soc_state, new_server, tmp_path):
    other = tmp_path / "other-server"
    other.write_bytes(b"\x7fELF" + os.urandom(MIB))
    running = subprocess.Popen(probe.argv([other, "--settle", "15", "--retry-delay", "0.1"]), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=base_env(probe.home, **probe.env),
                               cwd=probe.home)
    try:
        deadline = time.monotonic() + 60
        while "pkill -9 robot-server" not in calls(user):
            assert time.monotonic() < deadline and running.poll() is None, running.communicate()
            time.sleep(0.05)
        its_own = staging_dirs(user) + server_copies()
        assert len(its_own) == 2, its_own
        r = probe(new_server, "--settle", "0", "--retry-delay", "0.1", check=0)
        assert r.stdout.splitlines() == [SUCCESS, "true"], r.stderr
        assert running.poll() is None, "the first update ended before the second"
        assert staging_dirs(user) + server_copies() == its_own
        out, err = running.communicate(timeout=60)
    finally:
        if running.poll() is None:
            running.kill()
            running.wait()
    assert (running.returncode, out.splitlines()) == (0, [SUCCESS, "true"]), err
    assert REMOTE.read_bytes() == other.read_bytes()
    assert_nothing_left(user, soc_state)


def test_a_leftover_the_next_update_cannot_remove_is_named_by_its_path(probe, user, soc_state, new_server):
    """Killed in its clean-up, while the staging directory is being removed;
    root then puts a directory of its own in it, which the SoC user cannot
    remove."""
    put(user, ".rm-delay", "20")
    ready = lambda: any(c.startswith("rm -rf ") and ".robot-server-staging." in c for c in calls(user))  # noqa: E731
    before = staging_dirs(user)
    status, _, _, _ = signalled(probe, [new_server, "--settle", "0", "--retry-delay", "0.1"], ready, signal.SIGKILL)
    assert status == -signal.SIGKILL
    (user.home / ".rm-delay").unlink()
    left = [path for path in staging_dirs(user) if path not in before]
    assert len(left) == 1, left
    (left[0] / "root's").mkdir()
    (left[0] / "root's" / "file").write_text("")
    for leftover in soc_state.iterdir():
        shutil.rmtree(leftover)
    wait_for_the_lock_to_go(user)

    r = probe(new_server, "--settle", "0", "--retry-delay", "0.1", check=0)
    assert r.stdout.splitlines() == [SUCCESS, "true"], r.stderr
    assert [line for line in r.stderr.splitlines() if line.startswith("WARNING|")] == \
        [f"WARNING|The staging directory of an earlier update may be left on the SoC: ~/{left[0].name}"], r.stderr
    put_the_soc_right(user)
    assert_nothing_left(user, soc_state)


# ---- an authorized_keys that is a link --------------------------------------------

def test_a_linked_authorized_keys_stays_a_link_and_loses_the_temporary_key(home, soc, soc_state, new_server):
    who = new_soc_user(soc)
    kept = who.home / "keys"
    kept.mkdir(mode=0o700)
    os.chown(kept, who.uid, who.gid)
    who._write_owned(kept / "authorized", OPERATOR_KEY, 0o600)
    link = who._ssh_dir() / "authorized_keys"
    link.symlink_to(kept / "authorized")
    r = runner(ProbeRunner, home, who, soc_state)(new_server, "--settle", "0", "--retry-delay", "0.1", check=0)
    assert r.stdout.splitlines() == [SUCCESS, "true"], r.stderr
    assert link.is_symlink() and os.readlink(link) == str(kept / "authorized")
    assert (kept / "authorized").read_text() == OPERATOR_KEY
    assert_nothing_left(who, soc_state)


# ---- login shells, the update lock and the sweep ------------------------------------

def owned_tree(who, path, files=("robot-server",)):
    path.mkdir()
    for name in files:
        (path / name).write_bytes(b"\x7fELF left")
    for p in (path, *path.iterdir()):
        os.lchown(p, who.uid, who.gid)
    return path


def update(home, who, soc_state, server, *args, check=None):
    return runner(ProbeRunner, home, who, soc_state)(server, "--settle", "0", "--retry-delay", "0.1", *args,
                                                     check=check)


def warnings(err):
    return [line for line in err.splitlines() if line.startswith("WARNING|")]


# zsh refuses a pattern that matches nothing: every command of the update
# reaches it (and dash) only as words for bash, or as plain POSIX lines.
@pytest.mark.parametrize("leftover", [False, True], ids=["nothing left", "a staging directory left"])
@pytest.mark.parametrize("shell", ["/bin/zsh", "/bin/dash"])
def test_an_update_runs_under_a_zsh_or_dash_login_shell(home, soc, soc_state, new_server, shell, leftover):
    who = new_soc_user(soc, shell=shell)
    left = owned_tree(who, who.home / ".robot-server-staging.abcdefgh.ABCDEFGH") if leftover else None
    r = update(home, who, soc_state, new_server, check=0)
    assert r.stdout.splitlines() == [SUCCESS, "true"], failures(r.stderr)
    assert warnings(r.stderr) == []
    assert REMOTE.read_bytes() == new_server.read_bytes()
    assert left is None or not left.exists()
    assert_nothing_left(who, soc_state)


@contextmanager
def lock_held_alone(who):
    """The update lock, held exclusively by another process of the SoC."""
    path = who.home / ".robot-server-update.lock"
    with open(path, "a") as f:
        os.chown(path, who.uid, who.gid)
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


@pytest.mark.parametrize("lock, cause", [
    ("a directory", "Is a directory"),
    ("mode 000", "Permission denied"),
    ("root's", "Permission denied"),
    ("held alone", "another update of this SoC holds the lock"),
])
def test_a_lock_that_cannot_be_taken_names_its_cause(home, soc, soc_state, new_server, lock, cause):
    who = new_soc_user(soc)
    path = who.home / ".robot-server-update.lock"
    with ExitStack() as stack:
        if lock == "a directory":
            owned_tree(who, path, files=())
        elif lock == "held alone":
            stack.enter_context(lock_held_alone(who))
        else:
            path.write_text("")
            if lock == "mode 000":
                os.chown(path, who.uid, who.gid)
            path.chmod(0o000 if lock == "mode 000" else 0o644)
        r = update(home, who, soc_state, new_server, "--lock-wait", "1", check=1)
    failed = "Failed to take the update lock ~/.robot-server-update.lock on the SoC"
    errors = [line for line in r.stderr.splitlines() if line.startswith(f"ERROR|{failed}: ")]
    assert len(errors) == 1 and errors[0].endswith(cause), failures(r.stderr)
    assert f"✗ SOC firmware update failed: {failed}" in r.stderr.splitlines()
    assert calls(who) == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(who, soc_state)


def test_names_that_hold_a_line_break_are_passed_over_and_the_leftovers_beside_them_go(home, soc, soc_state,
                                                                                      new_server):
    who = new_soc_user(soc)
    left = owned_tree(who, who.home / ".robot-server-staging.abcdefgh.ABCDEFGH")
    odd = [owned_tree(who, who.home / name) for name in (
        ".robot-server-staging.abcdefgh.abcdefg\n",
        ".robot-server-staging.qrstuvwx.QRSTUVWX\n",
        ".robot-server-staging.qrstuvwx.QRSTUVWX\nhome .robot-server-staging.ijklmnop.IJKLMNOP")]
    r = update(home, who, soc_state, new_server, check=0)
    assert r.stdout.splitlines() == [SUCCESS, "true"], failures(r.stderr)
    assert warnings(r.stderr) == []
    assert not left.exists()
    assert all(path.is_dir() for path in odd)
    for path in odd:
        shutil.rmtree(path)
    assert_nothing_left(who, soc_state)


def test_only_what_the_sweep_could_not_remove_is_named(home, soc, soc_state, new_server):
    """Four staging directories of killed updates, one holding a directory
    of root's; three copies beside the server, one a directory."""
    who = new_soc_user(soc)
    marks = ["aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd"]
    staging = [owned_tree(who, who.home / f".robot-server-staging.{mark}.ABCDEFGH") for mark in marks]
    (staging[3] / "root's").mkdir()
    (staging[3] / "root's" / "file").write_text("")
    copies = [REMOTE.parent / f".robot-server.{mark}.XYZ123" for mark in marks[:3]]
    copies[0].write_bytes(b"\x7fELF")
    copies[1].write_bytes(b"\x7fELF")
    copies[2].mkdir()
    (copies[2] / "file").write_text("")
    try:
        r = update(home, who, soc_state, new_server, check=0)
        assert r.stdout.splitlines() == [SUCCESS, "true"], failures(r.stderr)
        [failed, *named] = warnings(r.stderr)
        assert failed.startswith("WARNING|Failed to remove copies of the new server that earlier updates left: ") \
            and failed.endswith(f"rm: cannot remove '{copies[2]}': Is a directory"), failed
        assert named == [
            f"WARNING|A copy of the new server of an earlier update may be left on the SoC: {copies[2]}",
            f"WARNING|The staging directory of an earlier update may be left on the SoC: ~/{staging[3].name}"], \
            r.stderr
        assert [path.exists() for path in staging + copies] == [False, False, False, True, False, False, True]
    finally:
        shutil.rmtree(copies[2], ignore_errors=True)
        shutil.rmtree(staging[3], ignore_errors=True)
    assert_nothing_left(who, soc_state)


# ---- the temporary key on differently set-up SoCs -----------------------------------

SED_WITHOUT_FOLLOW_SYMLINKS = """#!/bin/sh
for arg; do
  case "$arg" in --follow-symlinks) echo "sed: unrecognized option: follow-symlinks" >&2; exit 1 ;; esac
done
exec /bin/sed "$@"
"""


@pytest.mark.parametrize("linked", [False, True], ids=["plain file", "link"])
def test_a_sed_without_follow_symlinks_takes_the_temporary_key_off(home, soc, soc_state, new_server, linked):
    who = new_soc_user(soc)
    who.add_stub("sed", SED_WITHOUT_FOLLOW_SYMLINKS)
    keys = who._ssh_dir() / "authorized_keys"
    if linked:
        kept = owned_tree(who, who.home / "keys", files=("authorized",))
        who._write_owned(kept / "authorized", OPERATOR_KEY, 0o600)
        keys.symlink_to(kept / "authorized")
    else:
        who._write_owned(keys, OPERATOR_KEY, 0o600)
    r = update(home, who, soc_state, new_server, check=0)
    assert r.stdout.splitlines() == [SUCCESS, "true"], failures(r.stderr)
    assert failures(r.stderr) == []
    assert keys.is_symlink() == linked
    assert keys.read_text() == OPERATOR_KEY
    assert_nothing_left(who, soc_state)


def test_a_start_up_file_that_writes_on_standard_error_names_no_key_as_left(home, soc, soc_state, new_server):
    """bash, run by sshd, reads ~/.bashrc before each command of the key:
    its line on standard error fails the install, as any error output does,
    and the removal too; the removal still takes the key's lines off."""
    who = new_soc_user(soc)
    with open(who.home / ".bashrc", "a") as f:
        f.write("source /etc/no-such-profile\n")
    r = update(home, who, soc_state, new_server, check=1)
    err = r.stderr.splitlines()
    assert "✗ SOC firmware update failed: Failed to install temporary SSH key" in err, err
    assert "/etc/no-such-profile: No such file or directory" in r.stderr
    assert [line for line in err if KEY_LEFT in line] == [], err
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(who, soc_state)


def test_a_start_up_file_that_starts_zsh_ends_the_update_with_its_failure(home, soc, soc_state, new_server):
    """The update's commands in bash -ic end in zsh, which reads its own
    commands from the input: given none, it ends, and so does the step."""
    who = new_soc_user(soc)
    with open(who.home / ".bashrc", "a") as f:
        f.write("case $- in *i*) ;; *) return ;; esac\nexec zsh\n")
    started = time.monotonic()
    r = update(home, who, soc_state, new_server, check=1)
    assert time.monotonic() - started < 20
    assert "✗ SOC firmware update failed: Failed to create a private staging directory on the SoC" in \
        r.stderr.splitlines(), failures(r.stderr)
    assert warnings(r.stderr) == []
    assert REMOTE.read_bytes() == b"\x7fELF old server"
    assert_nothing_left(who, soc_state)
