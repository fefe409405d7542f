"""The doctor group against the test SoC: `check` with its four probes and
results table, `log` listing the newest robot-server log and following it,
all logged in with the SoC login password from /etc/morvane/secrets.conf."""

import os
import re
import shutil
import subprocess
import time
from contextlib import contextmanager
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from conftest import ROVIAL, Runner

MCU_ADDRESS = "192.168.50.2"
UNREACHABLE_SOC = "192.168.50.99"
SOC_ZENOH = Path("/home/morvane-soc/.morvane/comm/zenoh")

# systemctl answers the state kept in a file of the user's home; date answers
# a fixed text or runs the real date in a time zone and format of the test's
# choice. Both can write warnings to standard error, 70 KB before their
# answer or without end after it.
NOISE = """noise() {
    [ "$(cat "$HOME/.stderr-noise" 2>/dev/null)" = "$1" ] || return 0
    if [ "$1" = before ]; then head -c 70000 /dev/zero | tr '\\0' w >&2; else yes warning >&2; fi
}
"""
SYSTEMCTL_STUB = f"""#!/bin/sh
{NOISE}
echo "$*" >> "$HOME/.systemctl-calls"
noise before
cat "$HOME/.service-state" 2>/dev/null
noise after
"""
DATE_STUB = f"""#!/bin/sh
{NOISE}
noise before
if [ -f "$HOME/.date-answer" ]; then cat "$HOME/.date-answer"; noise after; exit 0; fi
if [ -f "$HOME/.date-format" ]; then set -- "+$(cat "$HOME/.date-format")"; fi
if [ -f "$HOME/.date-args" ]; then set -- $(cat "$HOME/.date-args") "$@"; fi
[ -f "$HOME/.date-tz" ] && export TZ="$(cat "$HOME/.date-tz")"
/bin/date "$@"
noise after
"""

LOG_NAME = "robot server it's \"new\" $HOME.log"
LOG_LINES = [
    "2026-01-05 10:00:00.123 | INFO     | app.main:run:42 - Server started",
    "2026-01-05 10:00:01.000 | WARNING  | app.net:link:7 - Link [bold]eth0[/bold] is slow",
    "2026-01-05 10:00:02.000 | DEBUG    | app.main:tick:9 - tick | tock",
    "",
    "plain line without a level",
    "2026-01-05 10:00:03.000 | INFO     | app.db:save:3 - ERROR count is 0",
]


# With ~/.tail-midway, tail writes that many bytes on standard error once
# half its lines are out.
TAIL_STUB = """#!/bin/sh
[ -f "$HOME/.tail-midway" ] || exec /usr/bin/tail "$@"
out=$(mktemp) || exit
/usr/bin/tail "$@" > "$out"
half=$(( $(wc -l < "$out") / 2 ))
head -n "$half" "$out"
head -c "$(cat "$HOME/.tail-midway")" /dev/zero | tr '\\0' e >&2
/usr/bin/tail -n "+$(( half + 1 ))" "$out"
rm -f "$out"
"""


@pytest.fixture(scope="module")
def user(soc):
    u = soc.user()
    u.add_stub("systemctl", SYSTEMCTL_STUB)
    u.add_stub("date", DATE_STUB)
    u.add_stub("tail", TAIL_STUB)
    return u


@pytest.fixture(scope="module")
def soc_zenoh(soc):
    soc.user("morvane-soc")
    folder = SOC_ZENOH / "robot-a"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "zenoh_peer_config.json5").write_text("{}\n")
    for p in [SOC_ZENOH, *SOC_ZENOH.parents][:3]:
        p.chmod(0o755)
    return "robot-a"


def put(user, name, text):
    path = user.home / name
    path.write_text(text)
    os.chown(path, user.uid, user.gid)


def clear(user, *names):
    for name in names:
        (user.home / name).unlink(missing_ok=True)


@pytest.fixture
def doctor(rovial, home, user, soc, tmp_path):
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700)
    (ssh / "known_hosts").write_text(f"{soc.host} {soc.host_public_key}\n")
    rovial.env = {**user.env, "COLUMNS": "200"}
    rovial.bind_root_home = True
    rovial.secrets = f"soc_password = {user.password}\n"
    put(user, ".service-state", "active\n")
    clear(user, ".date-answer", ".date-args", ".date-format", ".date-tz", ".stderr-noise", ".systemctl-calls",
          ".tail-midway")
    logs = user.home / ".morvane" / "logs" / "robot_server"
    if logs.exists():
        shutil.rmtree(logs)
    logs.mkdir(parents=True)
    for d in (logs, *list(logs.parents)[:3]):
        if str(d).startswith(str(user.home)):
            os.chown(d, user.uid, user.gid)
    rovial.logs = logs
    return rovial


def local_config(tmp_path, folder):
    f = tmp_path / "installed" / folder / "zenoh_peer_config.json5"
    f.parent.mkdir(parents=True)
    f.write_text("{}\n")
    return str(f)


@contextmanager
def mcu_answering():
    subprocess.run(["ip", "addr", "add", f"{MCU_ADDRESS}/32", "dev", "lo"], check=True)
    try:
        yield
    finally:
        subprocess.run(["ip", "addr", "del", f"{MCU_ADDRESS}/32", "dev", "lo"], check=True)


def rows(stdout):
    """Check name -> (status, details) from the plain results table."""
    found = {}
    for line in stdout.splitlines():
        cells = [c.strip() for c in line.strip("│ ").split("│")]
        if len(cells) == 3 and cells[0] in ("MCU Connectivity", "Robot Server", "Zenoh Config", "Time Sync"):
            found[cells[0]] = (cells[1], cells[2])
    return found


def write_log(doctor, user, name, lines, age=0):
    path = doctor.logs / name
    path.write_text("".join(line + "\n" for line in lines))
    os.chown(path, user.uid, user.gid)
    t = time.time() - age
    os.utime(path, (t, t))
    return path


def test_check_all_passing_with_the_soc_in_another_time_zone(doctor, user, soc_zenoh, tmp_path):
    put(user, ".date-tz", "XYZ-9")
    with mcu_answering():
        r = doctor("doctor", "check", env={"ZENOH_CONFIG": local_config(tmp_path, soc_zenoh)}, check=0)
    table = rows(r.stdout)
    assert list(table) == ["MCU Connectivity", "Robot Server", "Zenoh Config", "Time Sync"], r.stdout
    assert {status for status, _ in table.values()} == {"✓ PASS"}, r.stdout
    assert re.fullmatch(r"MCU connection OK \(ping: \d+μs\)", table["MCU Connectivity"][1])
    assert table["Robot Server"][1] == "robot-server is running"
    assert table["Zenoh Config"][1] == "Using config: robot-a"
    assert re.fullmatch(r"Time difference: [0-9] seconds", table["Time Sync"][1])
    assert "Diagnostic Results" in r.stdout
    assert "\x1b" not in r.stdout and "\r" not in r.stdout
    assert (user.home / ".systemctl-calls").read_text() == "is-active robot-server.service\n"
    # The password went to the SoC only.
    ssh_log = (doctor.home / ".morvane" / "logs" / "rovial_ssh.log").read_text()
    for text in (r.stdout, r.stderr, ssh_log):
        assert user.password not in text
    assert user.password.encode() not in Path(ROVIAL).read_bytes()


def test_check_all_failing(doctor, user, soc_zenoh, tmp_path):
    put(user, ".service-state", "failed\n")
    put(user, ".date-answer", "Tuesday noon\n")
    r = doctor("doctor", "check", env={"ZENOH_CONFIG": local_config(tmp_path, "robot-b")}, check=0)
    table = rows(r.stdout)
    assert table == {
        "MCU Connectivity": ("✗ FAIL", "MCU not responding"),
        "Robot Server": ("⚠ STOPPED", "robot-server service is failed"),
        "Zenoh Config": ("✗ FAIL", "Local: robot-b | SOC: robot-a"),
        "Time Sync": ("✗ FAIL", "Failed to parse SOC time format"),
    }, r.stdout
    assert "Failed to parse SOC time: Tuesday noon, error: time data 'Tuesday noon'" in r.stdout


def test_soc_text_is_printed_and_logged_without_controls(doctor, user, soc_zenoh, tmp_path):
    put(user, ".date-answer", "\x1b]0;owned\x07\x1b[2JTuesday\x9b31m noon\n")
    put(user, ".service-state", "fail\x1b[8med\n")
    r = doctor("doctor", "check", env={"ZENOH_CONFIG": local_config(tmp_path, soc_zenoh)}, check=0)
    ssh_log = (doctor.home / ".morvane" / "logs" / "rovial_ssh.log").read_text(errors="replace")
    for text in (r.stdout, ssh_log):
        assert not any(c in text for c in "\x1b\x07\x9b"), text
    assert ("Failed to parse SOC time: ]0;owned[2JTuesday31m noon, error: time data "
            "']0;owned[2JTuesd' does not match format") in r.stdout
    assert rows(r.stdout)["Robot Server"] == ("⚠ STOPPED", "robot-server service is fail[8med")


def test_a_soc_answer_with_line_breaks_stays_in_its_line(doctor, user, soc_zenoh, tmp_path):
    put(user, ".date-answer", "Tuesday\nFAKE | Time Sync | PASS\u2028noon\r\n")
    r = doctor("doctor", "check", env={"ZENOH_CONFIG": local_config(tmp_path, soc_zenoh)}, check=0)
    ssh_log = (doctor.home / ".morvane" / "logs" / "rovial_ssh.log").read_text()
    for text in (r.stdout, ssh_log):
        assert not [line for line in text.splitlines() if line.startswith("FAKE")], text
    # No terminal ends a line at U+2028: it shows as it is.
    shown = "Tuesday\\nFAKE | Time Sync | PASS\u2028noon"
    assert f"Failed to parse SOC time: {shown}, error: time data 'Tuesday\\nFAKE | Time' does not match" in r.stdout
    assert rows(r.stdout)["Time Sync"] == ("✗ FAIL", "Failed to parse SOC time format")


def test_long_soc_answers_are_cut_with_a_mark(doctor, user, soc_zenoh, tmp_path):
    # Cut at a character boundary: 64 KiB would split a two-byte character.
    put(user, ".service-state", "a" + "é" * 2_000_000)
    r = doctor("doctor", "check", env={"ZENOH_CONFIG": local_config(tmp_path, soc_zenoh)}, check=0)
    # The cell wraps over many lines of the table.
    details = "".join(line.split("│")[3] for line in r.stdout.splitlines() if line.count("│") == 4)
    assert f"robot-serverserviceisa{'é' * (32 * 1024 - 1)}…[answercutat64KiB]" in details.replace(" ", "")
    assert len(r.stdout) < 256 * 1024
    assert rows(r.stdout)["Zenoh Config"] == ("✓ PASS", "Using config: robot-a")


@pytest.mark.parametrize("noise", ["before", "after"])
def test_standard_error_of_the_soc_plays_no_part(doctor, user, soc_zenoh, tmp_path, noise):
    put(user, ".stderr-noise", noise)
    r = doctor("doctor", "check", env={"ZENOH_CONFIG": local_config(tmp_path, soc_zenoh)}, check=0, timeout=60)
    table = rows(r.stdout)
    assert table["Robot Server"] == ("✓ PASS", "robot-server is running"), r.stdout
    assert table["Time Sync"][0] == "✓ PASS", r.stdout
    assert "answer cut" not in r.stdout
    # An endless warning stream stops with the connection.
    deadline = time.monotonic() + 5
    while user.processes("yes\0warning") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert user.processes("yes\0warning") == []


@pytest.mark.parametrize("soc_format, local_zone, status", [
    ("%Y-%m-%d %H:%M:%S", "XYZ-9", "✓ PASS"),
    ("%Y-%m-%d %H:%M:%S %Z", "XYZ-9", "✓ PASS"),
    ("%Y-%m-%d %H:%M:%S", "UTC0", "⚠ WARNING"),
    ("%Y-%m-%d %H:%M:%S %z", "UTC0", "✓ PASS"),
])
def test_soc_clock_without_an_offset_is_read_as_a_wall_clock(doctor, user, soc_zenoh, tmp_path,
                                                             soc_format, local_zone, status):
    put(user, ".date-tz", "XYZ-9")
    put(user, ".date-format", soc_format)
    r = doctor("doctor", "check", env={"ZENOH_CONFIG": local_config(tmp_path, soc_zenoh), "TZ": local_zone}, check=0)
    got, details = rows(r.stdout)["Time Sync"]
    assert got == status, r.stdout
    if status == "✓ PASS":
        assert re.fullmatch(r"Time difference: [0-9] seconds", details), details
    else:
        shown = datetime.strptime(details.removeprefix("SOC time: "), "%Y-%m-%d %H:%M:%S")
        soc_now = datetime.now(timezone(timedelta(hours=9))).replace(tzinfo=None)
        assert abs((shown - soc_now).total_seconds()) < 10, details


def test_clock_off_by_hours_warns_and_minutes_pass(doctor, user, soc_zenoh, tmp_path):
    config = {"ZENOH_CONFIG": local_config(tmp_path, soc_zenoh)}
    put(user, ".date-args", "-d +2hours")
    table = rows(doctor("doctor", "check", env=config, check=0).stdout)
    status, details = table["Time Sync"]
    assert status == "⚠ WARNING" and re.fullmatch(r"SOC time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", details)
    put(user, ".date-args", "-d -59minutes")
    table = rows(doctor("doctor", "check", env=config, check=0).stdout)
    assert table["Time Sync"][0] == "✓ PASS"
    assert re.fullmatch(r"Time difference: 5[89]\.\d minutes", table["Time Sync"][1])


def test_unreachable_soc_still_prints_the_whole_table(doctor, tmp_path):
    r = doctor("doctor", "check", env={"REMOTE_IP_ADDRESS": UNREACHABLE_SOC,
                                       "ZENOH_CONFIG": local_config(tmp_path, "robot-a")}, check=0)
    assert rows(r.stdout) == {
        "MCU Connectivity": ("✗ FAIL", "MCU not responding"),
        "Robot Server": ("⚠ STOPPED", "robot-server service is unknown"),
        "Zenoh Config": ("⚠ WARNING", "SOC config missing (Local: robot-a)"),
        "Time Sync": ("✗ FAIL", "Failed to retrieve SOC time"),
    }, r.stdout
    assert r.stdout.count("SSH connection failed: ") == 4


def test_missing_soc_password_is_reported_in_the_rows(doctor, home):
    doctor.secrets = "other = 1\n"
    r = doctor("doctor", "check", check=0)
    table = rows(r.stdout)
    reason = "soc_password is not set in /etc/morvane/secrets.conf"
    assert table["MCU Connectivity"] == ("✗ FAIL", f"Failed to check MCU connectivity: {reason}")
    assert table["Robot Server"] == ("⚠ STOPPED", f"Failed to check service status: {reason}")
    assert table["Zenoh Config"] == ("⚠ WARNING", "Local config missing (SOC: none)")
    assert table["Time Sync"] == ("✗ FAIL", f"Failed to check time sync: {reason}")
    assert "No default Zenoh config file found" in r.stdout


def test_bad_zenoh_config_ends_before_the_table(doctor, tmp_path):
    r = doctor("doctor", "check", env={"ZENOH_CONFIG": str(tmp_path / "missing.json5")}, check=1)
    assert "Diagnostic Results" not in r.stdout
    assert r.stderr.startswith("Error: Invalid config file specified in ZENOH_CONFIG: ")


def test_log_lists_the_newest_file_shortened_and_literal(doctor, user):
    write_log(doctor, user, "older.log", ["2026-01-01 00:00:00 | INFO | old:x:1 - from the older file"], age=100)
    write_log(doctor, user, LOG_NAME, LOG_LINES)
    r = doctor("doctor", "log", check=0)
    assert "from the older file" not in r.stdout
    body = r.stdout.split("Most Recent Log Entries", 1)[1].splitlines()[2:]
    assert body == [
        "2026-01-05 10:00:00.123 | INFO     | Server started",
        "2026-01-05 10:00:01.000 | WARNING  | Link [bold]eth0[/bold] is slow",
        "2026-01-05 10:00:02.000 | DEBUG    | tick | tock",
        "plain line without a level",
        "2026-01-05 10:00:03.000 | INFO     | ERROR count is 0",
    ], r.stdout
    assert r.stdout.startswith("\n📋 Robot Server Logs\n\n")

    r = doctor("doctor", "log", "-n", "1", check=0)
    assert r.stdout.rstrip().endswith("| INFO     | ERROR count is 0")
    assert "Server started" not in r.stdout


def test_log_without_files_or_lines_shows_the_reasons(doctor, user):
    reasons = ("No logs available or unable to retrieve logs\n\nPossible reasons:\n"
               "  • Robot server has not generated any logs yet\n  • Log directory does not exist\n"
               "  • Insufficient permissions to read logs\n")
    r = doctor("doctor", "log", check=0)
    assert "No log files found in robot_server directory" in r.stdout
    assert r.stdout.endswith(reasons)
    write_log(doctor, user, "a.log", LOG_LINES)
    r = doctor("doctor", "log", "--lines", "0", check=0)
    assert "Failed to read log file" in r.stdout and r.stdout.endswith(reasons)
    (doctor.logs / "a.log").unlink()
    r = doctor("doctor", "log", "--follow", check=0)
    assert r.stdout.endswith("Following log output (Ctrl+C to stop)...\n\nNo log files found\n"), r.stdout


EARLIER_LEFT_OUT = "… [earlier lines left out: answer cut to its last 64 KiB]"


@pytest.mark.parametrize("count, width, args", [
    (200, 1000, []),               # the default 100 lines pass the bound
    (50_000, 60, ["-n", "5000"]),  # a large count of a large log
])
def test_log_longer_than_the_bound_shows_its_newest_lines_whole(doctor, user, count, width, args):
    lines = [f"2026-01-05 10:00:00 | INFO | entry {i:06} ".ljust(width, "x") for i in range(1, count + 1)]
    write_log(doctor, user, "long.log", lines)
    r = doctor("doctor", "log", *args, check=0)
    body = r.stdout.split("Most Recent Log Entries", 1)[1].splitlines()[2:]
    assert body[0] == EARLIER_LEFT_OUT, r.stdout[:2000]
    # As many whole lines as the bound holds, the newest last.
    shown = 64 * 1024 // (width + 1)
    assert body[1:] == lines[-shown:], (body[1][:80], body[-1][:80])


@pytest.mark.parametrize("noise", [500_000, 2_000_000])
def test_log_keeps_its_newest_lines_whatever_tail_says_on_standard_error(doctor, user, noise):
    lines = [f"2026-01-05 10:00:00 | INFO | entry {i:04} ".ljust(1024, "x") for i in range(1, 1001)]
    write_log(doctor, user, "long.log", lines)
    put(user, ".tail-midway", str(noise))
    r = doctor("doctor", "log", "-n", "1000", check=0)
    body = r.stdout.split("Most Recent Log Entries", 1)[1].splitlines()[2:]
    assert body[0] == EARLIER_LEFT_OUT, r.stdout[:2000]
    assert body[1:] == lines[-(64 * 1024 // 1025):], (body[1][:40], body[-1][:40])


def test_log_whose_newest_line_passes_the_bound_shows_its_end(doctor, user):
    newest = "2026-01-05 10:00:00 | ERROR | " + "y" * 100_000 + " the end"
    write_log(doctor, user, "long.log", ["an older line", newest])
    r = doctor("doctor", "log", check=0)
    body = r.stdout.split("Most Recent Log Entries", 1)[1].splitlines()[2:]
    # The bound counts the line break that ends it.
    assert body == [EARLIER_LEFT_OUT, "…" + newest[-(64 * 1024 - 1):]], [line[:80] for line in body]


def remote_tails(user):
    out = subprocess.run(["pgrep", "-u", str(user.uid), "-x", "tail"], capture_output=True, text=True).stdout
    return out.split()


def test_follow_prints_new_lines_until_ctrl_c_and_leaves_no_tail(doctor, user):
    path = write_log(doctor, user, LOG_NAME, LOG_LINES[:1])
    proc = doctor.pty("doctor", "log", "--follow", env={"NO_COLOR": "1"})
    proc.read_until(f"Following: {path}")
    proc.read_until("Server started")
    assert len(remote_tails(user)) == 1
    with open(path, "a") as f:
        f.write("2026-01-05 10:00:09.000 | ERROR    | app.main:run:50 - Lost [red]link[/red]\n")
    proc.read_until("Lost [red]link[/red]")
    # A line longer than the bound is cut with the mark; the next one is whole.
    with open(path, "a") as f:
        f.write("y" * 100_000 + "\nnext line\n")
    screen = proc.read_until("next line")
    assert ("y" * (64 * 1024) + "… [answer cut at 64 KiB]") in screen and "y" * (64 * 1024 + 1) not in screen
    proc.interrupt()
    assert proc.wait() == 0
    assert "\x1b" not in proc.text
    assert proc.text.replace("\r\n", "\n").endswith("\n\nLog following stopped\n")
    deadline = time.monotonic() + 5
    while remote_tails(user) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert remote_tails(user) == []



def test_follow_whose_lines_cannot_be_written_ends_by_itself(doctor, user):
    write_log(doctor, user, LOG_NAME, LOG_LINES)
    with open("/dev/full", "w") as full:
        r = doctor("doctor", "log", "--follow", stdout=full, timeout=30, check=1)
    assert r.stderr == "Error: cannot write the output: No space left on device\n"
    deadline = time.monotonic() + 5
    while remote_tails(user) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert remote_tails(user) == []

OPERATORS = 4242


@pytest.fixture(scope="module")
def operator(soc):
    """An unprivileged user of this machine with a home of their own (made
    through the test SoC, which shares the namespace's user database), the
    SoC's host key known."""
    op = soc.user()
    ssh = op.home / ".ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    (ssh / "known_hosts").write_text(f"{soc.host} {soc.host_public_key}\n")
    for path in (ssh, ssh / "known_hosts"):
        os.chown(path, op.uid, op.gid)
    return op


class OperatorRunner(Runner):
    """rovial run through setpriv as `operator`, a member of the operators'
    group or of none; secrets.conf is root's, the operators' group's, 0640."""

    def __init__(self, operator, member):
        super().__init__(operator.home)
        self.operator = operator
        self.member = member

    def argv(self, args):
        argv = super().argv(args)
        secrets = self._secrets_dir / "secrets.conf"
        os.chown(secrets, 0, OPERATORS)
        secrets.chmod(0o640)
        self._secrets_dir.chmod(0o755)
        groups = [f"--groups={OPERATORS}"] if self.member else ["--clear-groups"]
        at = argv.index(ROVIAL)
        argv[at:at] = ["setpriv", f"--reuid={self.operator.uid}", f"--regid={self.operator.gid}", *groups]
        return argv


@pytest.mark.parametrize("member, robot_server", [
    (True, ("✓ PASS", "robot-server is running")),
    (False, ("⚠ STOPPED", "Failed to check service status: Cannot read soc_password from "
                          "/etc/morvane/secrets.conf: Permission denied; run with sudo or join the group morvane")),
])
def test_an_operator_in_the_secrets_group_needs_no_sudo(doctor, operator, member, robot_server):
    r = OperatorRunner(operator, member)
    r.env, r.secrets = {**doctor.env, "COLUMNS": "300"}, doctor.secrets
    table = rows(r("doctor", "check", check=0).stdout)
    assert table["Robot Server"] == robot_server, table
