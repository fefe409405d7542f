"""The robot name to and from the test SoC (real sshd, real sudo) and the
name from a scanned code, with the scanner typed into a pseudo-terminal or
fed through a pipe."""

import os
import subprocess
import time
from pathlib import Path

import pytest

import soc as soc_module
from conftest import ROVIAL, base_env, run_measured, with_binds
from robot_env import PROFILE_TEXT, RobotDirs, RobotRunner, mode
from ssh_probe import Probe

KEY_PASSWORD = "key password"
# Blanks, both quotes, ";", "$" and a backslash: it must reach sudo unchanged.
SUDO_PASSWORD = "s p'a\"ss; $HOME `x` \\"
NAME = "kx/zt0123456789-1"
SOC_ENV = Path("/etc/environment.d/99-morvane-robot.conf")  # as the SoC sees it
SOC_PROFILE = Path("/etc/profile.d/10-morvane-robot.sh")
PROMPTS = "Enter the password used to encrypt your Remote SSH key: Enter Remote sudo password: "


def set_soc_password(user, password):
    """Gives the SoC user a new password, editing the namespace's shadow copy in place."""
    crypted = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True,
                             text=True, check=True).stdout.strip()
    with soc_module._locked():
        shadow = soc_module.STATE / "etc" / "shadow"
        lines = shadow.read_text().splitlines(keepends=True)
        lines = [f"{user.name}:{crypted}:{line.split(':', 2)[2]}" if line.startswith(user.name + ":") else line
                 for line in lines]
        with open(shadow, "r+") as f:
            f.write("".join(lines))
            f.truncate()
    user.password = password


@pytest.fixture(scope="module")
def sync_user(soc, tmp_path_factory):
    user = soc.user()
    set_soc_password(user, SUDO_PASSWORD)
    key = tmp_path_factory.mktemp("client") / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    user.authorize_key(key.with_suffix(".pub").read_text())
    user.client_key = key
    return user


class SocRobotRunner(RobotRunner):
    """rovial in its own robot directories, with the key store and known
    hosts of the test home (ssh keeps root's under /root)."""

    def argv(self, args):
        etc = self.home.parent / "etc-morvane"
        etc.mkdir(exist_ok=True)
        inner = with_binds([(self.home, "/root"), (etc, "/etc/morvane")], [ROVIAL, *args])
        return self.dirs.wrap(inner, self.as_user)


@pytest.fixture
def dirs(tmp_path):
    return RobotDirs(tmp_path / "etc")


@pytest.fixture
def robot(home, dirs, soc, sync_user):
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700)
    (ssh / "known_hosts").write_text(f"{soc.host} {soc.host_public_key}\n")
    assert Probe(home)("encrypt", KEY_PASSWORD, input=sync_user.client_key.read_bytes()).result is True
    runner = SocRobotRunner(home, dirs)
    runner.env = {**sync_user.env, "SSH_AUTH_SOCK": None}
    return runner


@pytest.fixture
def soc_files():
    """The SoC's robot files, reset for the test and removed after it."""
    for path in (SOC_ENV, SOC_PROFILE):
        path.unlink(missing_ok=True)
    yield
    for path in (SOC_ENV, SOC_PROFILE):
        path.unlink(missing_ok=True)


def soc_leftovers():
    return sorted(set(os.listdir(SOC_ENV.parent)) - {SOC_ENV.name}) + \
        sorted(set(os.listdir(SOC_PROFILE.parent)) - {SOC_PROFILE.name})


def test_name_round_trip_through_the_soc_keeps_other_lines(robot, dirs, sync_user, soc_files):
    dirs.env_file.write_text(f'FOO=1\nROBOT_NAME="{NAME}"  \nROBOT_NAME=second\n')
    SOC_ENV.write_text(" SOC_VAR=x \r\nB=2\rROBOT_NAME=soc-old\n")

    # Both passwords asked for, passphrase first.
    run = robot("robot", "sync_name_to_remote", input=f"{KEY_PASSWORD}\n{SUDO_PASSWORD}\n")
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == [
        PROMPTS + f"Syncing robot name to {sync_user.name}@{sync_user.host}",
        f"Robot name '{NAME}' synced to remote successfully.",
        "Note: The change will take effect after remote restart or re-login"]
    assert SOC_ENV.read_bytes() == f"SOC_VAR=x\nB=2\nROBOT_NAME={NAME}\n".encode()
    assert SOC_PROFILE.read_text() == PROFILE_TEXT
    for path in (SOC_ENV, SOC_PROFILE):
        st = os.stat(path)
        assert (st.st_uid, st.st_gid, mode(path)) == (sync_user.uid, sync_user.gid, 0o644)
    assert soc_leftovers() == []

    robot("robot", "clear_name", check=0)
    assert dirs.env_file.read_text() == "FOO=1\n"
    SOC_ENV.write_text(f'motd\nROBOT_NAME="{NAME}"  \nROBOT_NAME=later\n')
    run = robot("robot", "sync_name_from_remote", "--password", KEY_PASSWORD)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == [
        "Reading robot name from remote",
        f"Robot name '{NAME}' synced from remote successfully.",
        "Note: The change will take effect after system restart or re-login",
        "To apply immediately for current session, run:",
        f"  export ROBOT_NAME='{NAME}'"]
    assert dirs.env_file.read_text() == f'FOO=1\nROBOT_NAME="{NAME}"  \n'
    assert mode(dirs.env_file) == 0o644
    assert not dirs.profile.exists()


def test_wrong_sudo_password_fails_and_leaves_the_soc_unchanged(robot, dirs, soc_files):
    dirs.env_file.write_text(f"ROBOT_NAME={NAME}\n")
    SOC_ENV.write_text("ROBOT_NAME=soc-old\n")
    run = robot("robot", "sync_name_to_remote", "--password", KEY_PASSWORD, "--sudo-password", "wrong")
    assert run.returncode == 1
    assert run.stderr == "Failed to create environment file on remote\n"
    assert SOC_ENV.read_text() == "ROBOT_NAME=soc-old\n"
    assert not SOC_PROFILE.exists()


@pytest.mark.parametrize("local, error", [
    (None, "No robot name is set. Please set a robot name first.\n"),
    ("  ROBOT_NAME=x\nexport ROBOT_NAME=y\n", "No robot name is set. Please set a robot name first.\n"),
])
def test_sync_to_remote_needs_a_local_name(robot, dirs, local, error):
    if local is not None:
        dirs.env_file.write_text(local)
    run = robot("robot", "sync_name_to_remote", "--password", KEY_PASSWORD, "--sudo-password", SUDO_PASSWORD)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", error)


def test_sync_from_remote_without_a_name_or_key(robot, dirs, soc_files):
    dirs.env_file.write_text("FOO=1\n")
    run = robot("robot", "sync_name_from_remote", "--password", KEY_PASSWORD)
    assert (run.returncode, run.stderr) == (1, "No robot name is set on remote.\n")
    SOC_ENV.write_text("ROBOT_NAME=x\n")
    run = robot("robot", "sync_name_from_remote", "--password", "wrong passphrase")
    assert (run.returncode, run.stderr) == (1, "No robot name is set on remote.\n")
    assert "Command execution failed: " in run.stdout
    assert dirs.env_file.read_text() == "FOO=1\n"


def test_sync_from_remote_refuses_a_name_over_255_bytes(robot, dirs, soc_files):
    dirs.env_file.write_text("FOO=1\n")
    SOC_ENV.write_text("ROBOT_NAME=kx/zt0123456789-" + "1" * 30000 + "\n")
    run = robot("robot", "sync_name_from_remote", "--password", KEY_PASSWORD)
    assert run.returncode == 1
    assert run.stderr == "Error syncing robot name from remote: The robot name must be at most 255 bytes long\n"
    assert dirs.env_file.read_text() == "FOO=1\n"


# ---- set_name_from_qr ---------------------------------------------------------------


def test_scan_on_a_terminal_cleans_the_code_and_skips_junk_lines(robot, dirs):
    proc = robot.pty("robot", "set_name_from_qr", "--timeout", "10")
    proc.read_until("Waiting for scan: ")
    proc.send("/// \t\n\n")  # nothing left after cleaning: keeps waiting
    proc.send("ZT01-23/45\r\n")
    assert proc.wait() == 0
    text = proc.text
    assert "\rWaiting for scan: 9s remaining..." in text
    assert "\rReading: ZT01-23/45" + " " * 20 in text
    assert "Read barcode: ZT01-2345" in text
    assert text.splitlines()[-4:] == ["Robot name set to: kx/zt01-2345",
                                      "Note: The new name will take effect after system restart or re-login",
                                      "To apply immediately for current session, run:",
                                      "  export ROBOT_NAME='kx/zt01-2345'"]
    assert dirs.env_file.read_text() == "ROBOT_NAME=kx/zt01-2345\n"
    assert dirs.profile.read_text() == PROFILE_TEXT


def test_scan_times_out_and_ctrl_c_ends_it_at_once(robot, dirs):
    start = time.monotonic()
    proc = robot.pty("robot", "set_name_from_qr", "--timeout", "1")
    proc.send("typed without enter")
    assert proc.wait() == 1
    assert 0.9 < time.monotonic() - start < 10
    assert "Timeout: No barcode scanned within 1 seconds" in proc.text
    assert proc.text.rstrip().endswith("Failed to read QR code")

    proc = robot.pty("robot", "set_name_from_qr", "--timeout", "30")
    proc.read_until("Waiting for scan: ")
    start = time.monotonic()
    proc.interrupt()
    assert proc.wait() == 1
    assert time.monotonic() - start < 0.8
    assert "Barcode reading terminated by user" in proc.text
    assert proc.text.rstrip().endswith("Failed to read QR code")
    assert not dirs.env_file.exists()


def test_scan_through_a_pipe_takes_a_full_name_and_ends_at_end_of_input(robot, dirs):
    run = robot("robot", "set_name_from_qr", "--timeout", "5", input="kx/zt0123456789-1\n")
    assert (run.returncode, run.stderr) == (0, "")
    assert "\r" not in run.stdout
    assert f"Robot name set to: {NAME}" in run.stdout.splitlines()
    assert dirs.env_file.read_text() == f"ROBOT_NAME={NAME}\n"

    start = time.monotonic()
    proc = subprocess.run(robot.argv(["robot", "set_name_from_qr", "--timeout", "30"]), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=base_env(robot.home, **robot.env), timeout=60)
    assert time.monotonic() - start < 5
    assert proc.returncode == 1
    assert "Error reading barcode: end of input" in proc.stdout
    assert proc.stderr == "Failed to read QR code\n"


BARCODE_ERROR = "Error reading barcode: the scanned line is longer than 4096 bytes"
NAME_ERROR = "Error setting robot name from QR code: The robot name must be at most 255 bytes long\n"


@pytest.mark.parametrize("line, stdout_line, stderr", [
    ("/" * 4093 + "ABC", "Robot name set to: kx/abc", ""),  # 4096 bytes: read whole
    ("/" * 4094 + "ABC", BARCODE_ERROR, "Failed to read QR code\n"),
    ("x" * 3_000_000, BARCODE_ERROR, "Failed to read QR code\n"),
    ("A" * 253, None, NAME_ERROR),
], ids=["line-of-4096-bytes", "line-of-4097-bytes", "line-of-3-MB", "name-of-256-bytes"])
def test_scanned_lines_and_names_are_bounded(robot, dirs, line, stdout_line, stderr):
    # The run's own time-out only bounds the wait.
    run = robot("robot", "set_name_from_qr", "--timeout", "30", input=line + "\nZT1\n", timeout=60)
    assert (run.returncode, run.stderr) == (0 if stderr == "" else 1, stderr)
    if stdout_line:
        assert stdout_line in run.stdout.splitlines()
    if stderr:
        assert not dirs.env_file.exists() and not dirs.profile.exists()


def test_scan_with_sync_and_a_wrong_sudo_password_keeps_the_local_name(robot, dirs, soc_files):
    run = robot("robot", "set_name_from_qr", "--timeout", "5", "--sync-to-remote", "--remote-password",
                KEY_PASSWORD, "--remote-sudo-password", "wrong", input="ZT0123456789-1\n")
    assert run.returncode == 1
    assert run.stdout.splitlines()[-5:] == [
        f"Robot name set to: {NAME}",
        "Note: The new name will take effect after system restart or re-login",
        "To apply immediately for current session, run:",
        f"  export ROBOT_NAME='{NAME}'",
        "Syncing robot name to remote"]
    assert run.stderr == "Failed to sync robot name to remote\n"
    assert dirs.env_file.read_text() == f"ROBOT_NAME={NAME}\n"
    assert not SOC_ENV.exists()

    # An empty password on the command line is asked for, before the scan.
    run = robot("robot", "set_name_from_qr", "--timeout", "5", "--sync-to-remote", "--remote-password", "",
                input=f"{KEY_PASSWORD}\n{SUDO_PASSWORD}\nABC\n")
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith(PROMPTS)
    assert run.stdout.splitlines()[-2:] == ["Robot name successfully synced to remote",
                                            "Note: The change will take effect on remote after restart or re-login"]
    assert SOC_ENV.read_text() == "ROBOT_NAME=kx/abc\n"
    assert dirs.env_file.read_text() == "ROBOT_NAME=kx/abc\n"


@pytest.mark.parametrize("size, stored", [(64 * 1024, True), (64 * 1024 + 1, False), (50_000_000, False)])
def test_sync_from_remote_reads_an_environment_file_up_to_64_kib(robot, dirs, soc_files, size, stored):
    dirs.env_file.write_text("FOO=1\n")
    head = b"ROBOT_NAME=kx/zt1\n"
    line = b"#" * 999 + b"\n"
    body = line * ((size - len(head)) // len(line))
    SOC_ENV.write_bytes(head + body + b"#" * (size - len(head) - len(body) - 1) + b"\n")
    assert SOC_ENV.stat().st_size == size
    run, peak_mib = run_measured(robot, "robot", "sync_name_from_remote", "--password", KEY_PASSWORD)
    if stored:
        assert (run.returncode, run.stderr) == (0, "")
        assert dirs.env_file.read_text() == "FOO=1\nROBOT_NAME=kx/zt1\n"
    else:
        assert (run.returncode, run.stderr) == (1, "Error syncing robot name from remote: The robot environment file "
                                                   "on the SoC is larger than 64 KiB\n")
        assert dirs.env_file.read_text() == "FOO=1\n"
    assert peak_mib < 48, "MiB at the peak"
