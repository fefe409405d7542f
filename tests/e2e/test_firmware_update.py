"""`rovial firmware update` and `info` against the robot-server test peer,
the local release API and the test SoC: single MCU images, packages whose
boards are flashed in order, failures that let the rest go on, and online
updates by version, latest release and the numbered choice."""

import json
import math
import os
import select
import string
import subprocess
import secrets
import signal
import sys
import time
from pathlib import Path

import pytest

from conftest import NOBODY, ROVIAL, Runner, base_env, stop_process
from ports import free_port
from stalling_relay import StallingRelay
from soc_service import BUILD, REMOTE, calls, new_server, runner, signalled, soc_state, user  # noqa: F401

PEER = BUILD / "tests" / "rovial_robot_server_peer"
ROBOT = "kx/zt0123456789-1"
CACHE = Path("/tmp/rovial-firmware")


# ---- protobuf messages of the robot server, written out by hand ----------

def _varint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def _field(number, value):
    if isinstance(value, int):
        return _varint(number << 3) + _varint(value)
    return _varint(number << 3 | 2) + _varint(len(value)) + value


UPDATED = _field(2, 1).hex()       # UpdateReply{success: true}
NOT_UPDATED = _field(2, 0).hex()   # UpdateReply{success: false}


def software_version(components):
    """SoftwareVersion{firmware_version: {name: FirmwareVersion}}."""
    out = b""
    for name, (hw, sw, compiled, main_hash, sub_hash) in components.items():
        version = (_field(1, hw) + _field(2, sw) + _field(3, compiled) + _field(4, main_hash.encode())
                   + _field(5, sub_hash.encode()))
        out += _field(1, _field(1, name.encode()) + _field(2, version))
    return out.hex()


# ---- the robot server ------------------------------------------------------

def _zenoh_config(path, listen, connect=None):
    connect_list = f'"tcp/127.0.0.1:{connect}"' if connect else ""
    path.write_text(f'{{ mode: "peer", listen: {{ endpoints: ["tcp/127.0.0.1:{listen}"] }}, '
                    f'connect: {{ endpoints: [{connect_list}] }}, scouting: {{ multicast: {{ enabled: false }} }} }}\n')
    return path


class Peer:
    """The robot-server stand-in; `boards` lists the boards of the update
    queries it received, in order."""

    def __init__(self, directory, update=(), version=(), heartbeat_ms=50):
        self.dir = directory
        self.dir.mkdir()
        port = free_port()
        argv = [str(PEER), "--config", str(_zenoh_config(self.dir / "peer.json5", port)), "--robot", ROBOT,
                "--heartbeat-ms", str(heartbeat_ms), "--record-dir", str(self.dir)]
        # Hex text is a reply's bytes; any other outcome goes as written.
        for option, outcomes in (("--update", update), ("--version", version)):
            for outcome in outcomes:
                argv += [option, f"hex:{outcome}" if all(c in string.hexdigits for c in outcome) else outcome]
        self.client_config = _zenoh_config(self.dir / "client.json5", 0, port)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        assert ready and self.proc.stdout.readline() == b"ready\n", self.proc.stderr.read1()

    def payloads(self, key="update-firmware"):
        files = sorted(self.dir.glob(f"{key}-*.bin"), key=lambda p: int(p.stem.rsplit("-", 1)[1]))
        return [f.read_bytes() for f in files]

    @property
    def boards(self):
        # UpdateQuery: field 1 (board) comes first.
        return [p[1] for p in self.payloads()]

    def queried(self):
        """True once the peer has said that a query came."""
        while select.select([self.proc.stdout], [], [], 0)[0]:
            line = self.proc.stdout.readline()
            if not line:
                return False
            if line.startswith(b"query "):
                return True
        return False

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def robot(rovial, tmp_path):
    """Starts peers on demand and points rovial at the last one."""
    peers = []

    def start(update=(), version=(), heartbeat_ms=50):
        peer = Peer(tmp_path / f"peer{len(peers)}", update, version, heartbeat_ms)
        peers.append(peer)
        rovial.env.update({"ROBOT_NAME": ROBOT, "ZENOH_CONFIG": str(peer.client_config)})
        return peer

    rovial.env["TMPDIR"] = str(tmp_path)
    yield start
    for peer in peers:
        peer.stop()


# ---- packages ------------------------------------------------------------------

def make_package(path, manifest, images=None, members=("manifest.json", "firmware")):
    """A package made with tar and zstd: by default manifest.json first, then
    the "firmware" directory with `images` (name -> bytes)."""
    work = path.parent / (path.name + ".work")
    (work / "firmware").mkdir(parents=True)
    (work / "manifest.json").write_text(json.dumps(manifest))
    for name, data in (images or {}).items():
        (work / "firmware" / name).write_bytes(data)
    tar = path.parent / (path.name + ".tar")
    subprocess.run(["tar", "-cf", tar, "-C", work, *members], check=True)
    subprocess.run(["zstd", "-q", "-f", tar, "-o", path], check=True)
    return path


def entry(filename):
    return {"filename": filename, "size": 4, "type": "mcu", "version": "1.0.0"}


IMAGES = {"upgrade_arm_v1.bin": b"ARM1", "upgrade_physical_head_v1.bin": b"HEAD", "upgrade_chassis_v1.bin": b"CHAS"}
ALL_BOARDS = {"arm": entry("upgrade_arm_v1.bin"), "head": entry("upgrade_physical_head_v1.bin"),
              "chassis": entry("upgrade_chassis_v1.bin")}


def summary(out):
    lines = out.splitlines()
    return lines[lines.index("Update Summary:") + 2:]


def no_extraction_left(tmp_path):
    return not list(tmp_path.glob("morvane_extract_*"))


# ---- info ----------------------------------------------------------------------

def test_info_prints_the_version_table(rovial, robot):
    robot(version=[software_version({"chassis": (2, 7, 1700000000, "c0ffee", "beef01"),
                                     "arm": (1, 5, 1600000000, "abc123", "def456")})])
    r = rovial("firmware", "info", check=0)
    assert f"Firmware Version Information for Robot: {ROBOT}" in r.stdout
    rows = [line for line in r.stdout.splitlines() if "abc123" in line or "c0ffee" in line]
    assert len(rows) == 2 and "arm" in rows[0] and "chassis" in rows[1], r.stdout
    for cell in ("1", "5", "1600000000", "def456"):
        assert f" {cell} " in rows[0]


def test_info_without_robot_name_opens_no_session(rovial, robot):
    peer = robot(version=[software_version({})])
    r = rovial("firmware", "info", env={"ROBOT_NAME": None}, check=1)
    assert "Robot name must be set to use this command" in r.stdout + r.stderr
    assert peer.payloads("info-version") == [] and "Establishing" not in r.stdout


# ---- local files ------------------------------------------------------------------

@pytest.mark.parametrize("name, line", [
    ("missing.bin", "Error: Firmware file does not exist: missing.bin"),
    ("robot-server-v1.2.3", "Error: Unrecognized firmware file format. Expected: *.morvane for firmware packages"),
    ("firmware.MORVANE", "Error: Unrecognized firmware file format. Expected: *.morvane for firmware packages"),
    ("upgrade_head_v1.bin",
     "Error: MCU firmware filename must contain one of: 'physical_head', 'arm', or 'chassis'"),
])
def test_refused_local_files(rovial, home, name, line):
    if name != "missing.bin":
        (home / name).write_bytes(b"data")
    r = rovial("firmware", "update", name, env={"ROBOT_NAME": ROBOT}, check=1)
    assert r.stderr.splitlines() == [line]
    assert "🌐" not in r.stdout and "✗" not in r.stderr.replace(line, "")


def test_single_mcu_images(rovial, robot, home):
    peer = robot(update=[UPDATED, NOT_UPDATED])
    (home / "upgrade_arm_v2.bin").write_bytes(b"\x7fELF-arm-image")
    r = rovial("firmware", "update", "upgrade_arm_v2.bin", check=0)
    lines = r.stdout.splitlines()
    assert "Updating arm firmware..." in lines and lines[-1] == "✓ arm firmware update completed successfully"
    assert peer.payloads() == [_field(1, 2) + _field(2, b"\x7fELF-arm-image")]

    (home / "upgrade_physical_head_v2.bin").write_bytes(b"head")
    r = rovial("firmware", "update", "upgrade_physical_head_v2.bin", check=1)
    assert "Updating torso firmware..." in r.stdout
    assert r.stderr.splitlines() == ["✗ torso firmware update failed"]
    assert peer.boards == [2, 3]


def test_an_mcu_image_too_large_for_one_query_is_refused_before_it_is_read(rovial, robot, home):
    peer = robot(update=[UPDATED])
    with open(home / "upgrade_chassis_v3.bin", "wb") as image:
        image.truncate(64 * 1048576 + 1)  # sparse
    r = rovial("firmware", "update", "upgrade_chassis_v3.bin", check=1)
    assert "Updating chassis firmware..." in r.stdout
    assert r.stderr.splitlines() == [
        "Error: MCU image too large: upgrade_chassis_v3.bin holds 64.1 MB, more than the 64 MB one update can carry",
        "✗ chassis firmware update failed"]
    assert peer.payloads() == []


# ---- packages --------------------------------------------------------------------

@pytest.mark.parametrize("members", [("manifest.json", "firmware"), ("firmware", "manifest.json")])
def test_package_flashes_chassis_head_arm_in_order(rovial, robot, home, tmp_path, members):
    peer = robot(update=[UPDATED])
    make_package(home / "fw.morvane", {"version": "2.1.0", "metadata": {"supported_robots": ["zelto-2", "zelto-1"]},
                                       "contents": ALL_BOARDS}, IMAGES, members)
    r = rovial("firmware", "update", "fw.morvane", check=0)
    lines = r.stdout.splitlines()
    assert lines[1:6] == ["Detected firmware package. Extracting and installing contents...", "",
                         "Package version: 2.1.0", "Supported robots: zelto-2, zelto-1",
                         "Current robot model: zelto-1"]
    assert [line for line in lines if line.startswith("Updating ")] == [
        "Updating Chassis firmware: upgrade_chassis_v1.bin", "Updating Head firmware: upgrade_physical_head_v1.bin",
        "Updating ARM firmware: upgrade_arm_v1.bin"]
    assert summary(r.stdout) == [
        "", "✓ Successfully updated:", "  - Chassis: upgrade_chassis_v1.bin",
        "  - Head: upgrade_physical_head_v1.bin", "  - ARM: upgrade_arm_v1.bin", "",
        "✓ All firmware updates completed successfully"]
    assert peer.boards == [4, 3, 2]
    assert [p[4:] for p in peer.payloads()] == [b"CHAS", b"HEAD", b"ARM1"]
    assert no_extraction_left(tmp_path)


def test_failed_boards_are_recorded_and_the_rest_go_on(rovial, robot, home, tmp_path):
    peer = robot(update=[UPDATED])
    contents = {"chassis": entry("upgrade_chassis_alarm.bin"),
                "head": entry("upgrade_physical_head/../../../../etc/hostname"),
                "arm": entry("upgrade_arm_v1.bin")}
    make_package(home / "fw.morvane", {"version": "2.2.0", "contents": contents},
                 {"upgrade_chassis_alarm.bin": b"ALRM", "upgrade_arm_v1.bin": b"ARM1"})
    r = rovial("firmware", "update", "fw.morvane", check=1)
    assert "Failed to update Chassis firmware: upgrade_chassis_alarm.bin is an image for the arm board, " \
           "but the package lists it as chassis" in r.stdout
    assert "Failed to update Head firmware: Invalid image file name in the package: " \
           "upgrade_physical_head/../../../../etc/hostname" in r.stdout
    assert summary(r.stdout) == [
        "", "✓ Successfully updated:", "  - ARM: upgrade_arm_v1.bin", "",
        "✗ Failed to update:", "  - Chassis: upgrade_chassis_alarm.bin",
        "  - Head: upgrade_physical_head/../../../../etc/hostname"]
    assert r.stderr.splitlines()[-2:] == ["", "✗ Package update completed with errors"]
    assert peer.boards == [2]
    assert no_extraction_left(tmp_path)


def test_a_package_image_too_large_for_one_query_fails_its_board_alone(rovial, robot, home, tmp_path):
    peer = robot(update=[UPDATED])
    size = 64 * 1048576 + 1
    contents = {"chassis": {**entry("upgrade_chassis_v1.bin"), "size": size}, "arm": entry("upgrade_arm_v1.bin")}
    make_package(home / "fw.morvane", {"version": "2.3.0", "contents": contents},
                 {"upgrade_chassis_v1.bin": bytes(size), "upgrade_arm_v1.bin": b"ARM1"})
    r = rovial("firmware", "update", "fw.morvane", check=1)
    assert ("Failed to update Chassis firmware: MCU image too large: upgrade_chassis_v1.bin holds 64.1 MB, more "
            "than the 64 MB one update can carry") in r.stdout.splitlines()
    assert summary(r.stdout) == [
        "", "✓ Successfully updated:", "  - ARM: upgrade_arm_v1.bin", "",
        "✗ Failed to update:", "  - Chassis: upgrade_chassis_v1.bin"]
    assert peer.boards == [2]
    assert no_extraction_left(tmp_path)


@pytest.mark.parametrize("contents, error", [
    ([1, 2], "Error: Invalid manifest: contents is not an object"),
    (None, "Error: Invalid manifest: contents is not an object"),
    ({"arm": {"filename": "upgrade_arm_v1.bin", "size": 1e308}},
     "Error: Invalid manifest: the 'arm' entry's size is not a whole number of bytes up to 4096 MB"),
    ({"arm": {"size": 4}}, "Error: Invalid manifest: the 'arm' entry has no filename"),
    ({}, "Error: The package holds no firmware to install"),
    ({"flux": entry("upgrade_arm_v1.bin")}, "Error: The package holds no firmware to install"),
])
def test_package_that_installs_nothing_fails_before_touching_the_robot(rovial, robot, home, tmp_path, contents,
                                                                       error):
    peer = robot(update=[UPDATED])
    make_package(home / "fw.morvane", {"version": "2.0.0", "contents": contents}, IMAGES)
    r = rovial("firmware", "update", "fw.morvane", check=1)
    assert r.stderr.splitlines() == [error]
    assert "Package version" not in r.stdout and "successfully" not in r.stdout
    assert peer.payloads() == []
    assert no_extraction_left(tmp_path)


def test_an_image_larger_than_the_manifest_declares_is_refused_before_any_board(rovial, robot, home):
    peer = robot(update=[UPDATED])
    make_package(home / "fw.morvane", {"version": "2.0.0", "contents": {"arm": entry("upgrade_arm_v1.bin")}},
                 {"upgrade_arm_v1.bin": b"ARM1 and a tail the manifest does not declare"})
    r = rovial("firmware", "update", "fw.morvane", check=1)
    assert ("Failed to extract package: Refused member 'firmware/upgrade_arm_v1.bin': 45 bytes, but the manifest "
            "declares 4") in r.stdout
    assert r.stderr.splitlines()[-1] == "✗ Failed to extract firmware package"
    assert peer.payloads() == []


@pytest.mark.parametrize("members", [
    ("manifest.json", "firmware/upgrade_arm_v1.bin", "firmware/extra.bin"),
    ("firmware/extra.bin", "manifest.json", "firmware/upgrade_arm_v1.bin"),
])
def test_a_file_the_manifest_does_not_list_is_not_written(rovial, robot, home, members):
    peer = robot(update=[UPDATED])
    package = make_package(home / "fw.morvane", {"version": "2.0.0", "contents": {"arm": entry("upgrade_arm_v1.bin")}},
                           {"upgrade_arm_v1.bin": b"ARM1", "extra.bin": bytes(64 * 1048576)}, members)
    assert package.stat().st_size < 8192
    tiny = home / "tiny"
    tiny.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", tiny], check=True)
    try:
        r = rovial("firmware", "update", package.name, env={"TMPDIR": tiny}, check=0)
        assert summary(r.stdout) == ["", "✓ Successfully updated:", "  - ARM: upgrade_arm_v1.bin", "",
                                     "✓ All firmware updates completed successfully"]
        assert [p[4:] for p in peer.payloads()] == [b"ARM1"]
        assert list(tiny.iterdir()) == []
    finally:
        subprocess.run(["umount", tiny], check=True)


def test_package_text_is_printed_without_control_characters(rovial, robot, home):
    peer = robot(update=[UPDATED])
    hostile = "\x1b]0;owned\x07\x1b[2J\r"
    name = "upgrade_arm_\x1b[31m.bin"
    make_package(home / "fw.morvane", {"version": "2.0" + hostile,
                                       "metadata": {"supported_robots": ["zelto-1", "zelto-9" + hostile]},
                                       "contents": {"arm": entry(name)}}, {name: b"ARM1"})
    r = rovial("firmware", "update", "fw.morvane", check=0)
    assert "\x1b" not in r.stdout + r.stderr and "\x07" not in r.stdout + r.stderr
    lines = r.stdout.splitlines()
    # The carriage return shows as its escape.
    assert "Package version: 2.0]0;owned[2J\\r" in lines
    assert "Supported robots: zelto-1, zelto-9]0;owned[2J\\r" in lines
    assert "Updating ARM firmware: upgrade_arm_[31m.bin" in lines and "  - ARM: upgrade_arm_[31m.bin" in lines
    assert peer.boards == [2]


# A single name where a list belongs restricts as inspect shows it.
@pytest.mark.parametrize("robots", [["zelto-2"], "zelto-2"])
def test_package_for_other_robots_touches_nothing(rovial, robot, home, robots):
    peer = robot(update=[UPDATED])
    make_package(home / "fw.morvane", {"version": "3.0.0", "metadata": {"supported_robots": robots},
                                       "contents": ALL_BOARDS}, IMAGES)
    r = rovial("firmware", "update", "fw.morvane", check=1)
    assert r.stderr.splitlines() == ["", "✗ Error: This firmware package does not support robot model 'zelto-1'",
                                     "  Supported models: zelto-2"]
    assert "Updating" not in r.stdout and "Update Summary:" not in r.stdout
    assert peer.payloads() == []


def test_a_long_robot_name_is_read_and_nothing_is_left_in_tmp(rovial, home, tmp_path):
    name = "kx/zt0123456789-" + "7" * 30000
    make_package(home / "fw.morvane", {"version": "3.0.0", "metadata": {"supported_robots": ["zelto-2"]},
                                       "contents": ALL_BOARDS}, IMAGES)
    r = rovial("firmware", "update", "fw.morvane", env={"ROBOT_NAME": name, "TMPDIR": str(tmp_path)}, check=1)
    assert "Current robot model: zelto-" + "7" * 30000 in r.stdout.splitlines()
    assert r.stderr.splitlines()[:2] == ["", "✗ Error: This firmware package does not support robot model "
                                         f"'zelto-{'7' * 30000}'"]
    assert no_extraction_left(tmp_path)


def test_without_robot_name_the_boards_fail_and_the_soc_is_updated(home, user, soc_state, new_server, tmp_path):
    rovial = runner(Runner, home, user, soc_state)
    rovial.env.pop("ROBOT_NAME", None)
    make_package(home / "fw.morvane", {"version": "4.0.0", "contents": {
        **ALL_BOARDS, "soc": {"filename": "robot-server", "size": new_server.stat().st_size, "type": "soc",
                              "version": "4.0.0"}}},
        {**IMAGES, "robot-server": new_server.read_bytes()})
    r = rovial("firmware", "update", "fw.morvane", check=1)
    err = r.stderr.splitlines()
    assert err[:3] == ["", "⚠️  Warning: Could not determine robot model: Robot name is not set, please set the "
                       "environment variable ROBOT_NAME", "  Proceeding with installation anyway..."]
    for board in ("Chassis", "Head", "ARM"):
        assert f"Failed to update {board} firmware: 1" in r.stdout
    assert summary(r.stdout) == [
        "", "✓ Successfully updated:", "  - SOC: robot-server", "", "✗ Failed to update:",
        "  - Chassis: upgrade_chassis_v1.bin", "  - Head: upgrade_physical_head_v1.bin", "  - ARM: upgrade_arm_v1.bin"]
    assert REMOTE.read_bytes() == new_server.read_bytes()
    assert "systemctl restart robot-server.service" in calls(user)


def after(seconds, ready):
    """ready() that holds only `seconds` after `ready` first held."""
    since = []

    def check():
        if not since and ready():
            since.append(time.monotonic())
        return bool(since) and time.monotonic() - since[0] >= seconds
    return check


def assert_aborted(status, out, err, seconds, sig):
    """The run ended soon after `sig` as every interrupted run does, without
    taking the interrupt for the robot's failure or trying again."""
    assert status == (1 if sig == signal.SIGINT else -sig), (status, out, err)
    assert seconds < 5, (out, err)
    if sig == signal.SIGINT:
        assert err.splitlines()[-1] == "Aborted!", err
    for text in ("Communication error", "Update Summary:"):
        assert text not in out + err


@pytest.mark.parametrize("wait, sig", [
    ("heartbeat", signal.SIGINT), ("heartbeat", signal.SIGHUP), ("query", signal.SIGTERM),
    ("retry pause", signal.SIGINT),
])
def test_an_interrupted_installation_removes_the_extraction(rovial, robot, home, tmp_path, wait, sig):
    peer = robot(update=["err:busy" if wait == "retry pause" else "hold"],
                 heartbeat_ms=0 if wait == "heartbeat" else 50)
    make_package(home / "fw.morvane", {"version": "2.1.0", "contents": ALL_BOARDS}, IMAGES)
    ready = after(1.0, lambda: not no_extraction_left(tmp_path)) if wait == "heartbeat" else \
        after(0.5 if wait == "retry pause" else 0, peer.queried)
    status, out, err, seconds = signalled(rovial, ["firmware", "update", "fw.morvane"], ready, sig)
    assert_aborted(status, out, err, seconds, sig)
    # Only the robot's own error is tried again.
    assert out.count("Retrying") == (1 if wait == "retry pause" else 0), out
    assert no_extraction_left(tmp_path)


def test_ctrl_c_that_also_ends_the_reader_of_the_output_ends_as_aborted(rovial, robot, home, tmp_path):
    """`rovial firmware update ... 2>&1 | tee log`: Ctrl+C ends tee as well,
    so the run's last lines go to a pipe nobody reads any more."""
    peer = robot(update=["hold"])
    make_package(home / "fw.morvane", {"version": "2.1.0", "contents": ALL_BOARDS}, IMAGES)
    status, _, _, _ = signalled(rovial, ["firmware", "update", "fw.morvane"], peer.queried, signal.SIGINT,
                                reader_gone=True)
    assert status == 1
    assert no_extraction_left(tmp_path)


# ---- online ----------------------------------------------------------------------

@pytest.fixture
def online(rovial, release_server, home, robot):
    """A release API with three releases whose packages hold one arm image
    for the robot-server test peer, each under a name of its own; the
    downloaded files are removed afterwards."""
    robot(update=[UPDATED])
    rovial.settings += release_server.settings()
    tag = secrets.token_hex(4)
    names = []
    for n in range(3):
        name = f"firmware_v1.{n}.{tag}.morvane"
        data = make_package(home / name, {"version": f"1.{n}.0", "contents": {"arm": entry("upgrade_arm_v1.bin")}},
                            {"upgrade_arm_v1.bin": b"ARM1"}).read_bytes()
        release_server.add_release(f"v1.{n}.0", [(name, data)], latest=(n == 2), body=f"Release 1.{n}",
                                   published_at=f"2024-05-0{n + 1}T08:00:00Z")
        names.append(name)
    rovial.env["ROBOT_NAME"] = ROBOT
    yield names
    for name in names:
        (CACHE / name).unlink(missing_ok=True)


def installed_from_cache(r, name):
    lines = r.stdout.splitlines()
    assert lines[-2:] == [f"📁 Firmware cached at: {CACHE / name}",
                          "   (Files in /tmp/rovial-firmware will be automatically cleaned up on reboot)"], r.stdout
    assert "✓ All firmware updates completed successfully" in lines and "🔄 Starting firmware update process..." in lines
    assert (CACHE / name).exists()


def test_update_to_the_latest_release(rovial, online):
    r = rovial("firmware", "update", "--latest", check=0)
    assert r.stdout.splitlines()[0] == "🌐 Downloading latest firmware from Morvane firmware repository..."
    assert f"✓ Latest firmware downloaded to: {CACHE / online[2]}" in r.stdout
    installed_from_cache(r, online[2])


def test_a_file_wins_over_the_release_options_and_latest_over_a_version(rovial, online, release_server, home):
    # A file named with --latest or --version is installed; no request goes out.
    for args in (["--latest"], ["--version", "1.1.0"], ["-l", "-v", "1.1.0"]):
        release_server.requests.clear()
        r = rovial("firmware", "update", home / online[0], *args, check=0)
        assert "✓ All firmware updates completed successfully" in r.stdout.splitlines(), args
        assert "🌐" not in r.stdout and "Firmware cached at" not in r.stdout
        assert release_server.requests == []
    for args in (["--latest", "--version", "1.0.0"], ["-v", "1.0.0", "-l"]):
        r = rovial("firmware", "update", *args, check=0)
        assert r.stdout.splitlines()[0] == "🌐 Downloading latest firmware from Morvane firmware repository..."
        installed_from_cache(r, online[2])


def test_token_help_recommends_the_variable(rovial):
    r = rovial("firmware", "update", "--help", check=0)
    assert "prefer the GITHUB_TOKEN variable, which stays out of the process list" in " ".join(r.stdout.split())


def test_update_to_a_version(rovial, online):
    r = rovial("firmware", "update", "--version", "1.1.0", check=0)
    assert r.stdout.splitlines()[0] == "🌐 Downloading firmware v1.1.0 from Morvane firmware repository..."
    installed_from_cache(r, online[1])
    r = rovial("firmware", "update", "-v", "9.9.9", check=1)
    assert r.stderr.splitlines() == ["Error: Firmware version 9.9.9 not found"]


def test_update_from_the_numbered_choice(rovial, online):
    r = rovial("firmware", "update", input=" 2 \n", check=0)
    lines = r.stdout.splitlines()
    assert lines[0] == "🌐 Fetching available firmware from Morvane firmware repository..."
    assert "  1. v1.2.0 - Upload: 2024-05-03 08:00" in lines and "     Release 1.2" in lines
    assert "Select firmware to update (1-3) or 'q' to quit" in r.stdout
    assert "📥 Downloading firmware v1.1.0...\n" in r.stdout
    installed_from_cache(r, online[1])
    # Input that ends before an answer cancels, then names the options that choose without the list.
    for answer, status in (("q\n", 0), ("abc\n", 1), ("", 1)):
        r = rovial("firmware", "update", input=answer, check=status)
        assert r.stdout.splitlines()[-1].endswith("Update cancelled")
        assert r.stderr == ("" if answer else "No terminal to ask \"Select firmware to update (1-3) or 'q' to quit\"; "
                                               "give the version with --version, or --latest\n")
    r = rovial("firmware", "update", input="4\n", check=1)
    assert r.stdout.splitlines()[-1].endswith("Invalid selection. Please choose 1-3")


def test_the_cache_is_the_programs_own_and_never_written_through_a_link(rovial, online, home):
    # Left in the cache: a link is replaced by the download, as every file
    # the program keeps itself is, never followed to write elsewhere.
    CACHE.mkdir(mode=0o700, exist_ok=True)
    elsewhere = home / "elsewhere"
    elsewhere.write_bytes(b"kept")
    os.symlink(elsewhere, CACHE / online[2])
    r = rovial("firmware", "update", "--latest", check=0)
    installed_from_cache(r, online[2])
    assert elsewhere.read_bytes() == b"kept"
    assert not (CACHE / online[2]).is_symlink()


class NobodyRunner(Runner):
    """rovial as the unprivileged user 65534, with the same private settings."""

    def argv(self, args):
        argv = super().argv(args)
        at = argv.index(ROVIAL)
        return argv[:at] + ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + argv[at:]


def test_each_user_downloads_into_a_cache_of_its_own(rovial, online, release_server, nobody_home):
    CACHE.mkdir(mode=0o700, exist_ok=True)  # root's, as one `sudo rovial firmware update` leaves it
    assert CACHE.stat().st_uid == 0
    own = Path(f"/tmp/rovial-firmware-{NOBODY}")
    run = NobodyRunner(nobody_home)
    run.settings = rovial.settings
    run.env.update(rovial.env, TMPDIR=nobody_home / "tmp")
    try:
        r = run("firmware", "update", "--latest")
        assert f"✓ Latest firmware downloaded to: {own / online[2]}" in r.stdout.splitlines(), r.stdout + r.stderr
        assert r.stdout.splitlines()[-2:] == [
            f"📁 Firmware cached at: {own / online[2]}",
            f"   (Files in {own} will be automatically cleaned up on reboot)"]
        st = own.stat()
        assert (st.st_uid, st.st_mode & 0o777) == (NOBODY, 0o700)
        assert (own / online[2]).stat().st_uid == NOBODY
    finally:
        (own / online[2]).unlink(missing_ok=True)
        try:
            own.rmdir()
        except OSError:
            pass  # another run of the suite uses it too


def test_an_interrupted_online_installation_still_names_the_cached_file(rovial, online, robot, tmp_path):
    peer = robot(update=["hold"])
    status, out, err, seconds = signalled(rovial, ["firmware", "update", "--latest"], peer.queried, signal.SIGINT)
    assert_aborted(status, out, err, seconds, signal.SIGINT)
    assert "Retrying" not in out
    assert out.splitlines()[-2] == f"📁 Firmware cached at: {CACHE / online[2]}", out
    assert (CACHE / online[2]).exists()
    assert no_extraction_left(tmp_path)


# ---- a hostile robot server ------------------------------------------------------

MB = 1048576
CUT_MARK = "… [answer cut at 64 KiB]"


def version_record(main_hash=b"m", sub_hash=b"s"):
    """FirmwareVersion{1, 2, 3, main_hash, sub_hash}."""
    return _field(1, 1) + _field(2, 2) + _field(3, 3) + _field(4, main_hash) + _field(5, sub_hash)


def version_reply(entries):
    """SoftwareVersion bytes of (name, FirmwareVersion bytes) pairs."""
    return b"".join(_field(1, _field(1, name) + _field(2, version)) for name, version in entries)


def many_components(count):
    # Built from one encoded entry per name width: the names are the only change.
    return b"".join(_field(1, _field(1, b"c%07d" % k) + _field(2, version_record())) for k in range(count))


# Runs a command and writes the peak RSS of it and what it started, in KB, to
# the file named first; a signal it receives goes on to the command. It
# starts afresh, so the figure holds nothing of the test's own memory.
MEASURED = """
import os, resource, signal, subprocess, sys
child = subprocess.Popen(sys.argv[2:])
signal.signal(signal.SIGINT, lambda sig, _: child.send_signal(sig))
status = child.wait()
with open(sys.argv[1], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(status if status >= 0 else 128 - status)
"""


def run_measured(rovial, args, out_dir, until=None, timeout=120):
    """Runs rovial with its output in files: its status, standard output,
    standard error and its peak RSS in MB. With `until`, SIGINT goes once
    until(standard output so far) holds, unless the run ends first."""
    out_path, err_path, peak_path = out_dir / "run.out", out_dir / "run.err", out_dir / "run.peak"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([sys.executable, "-c", MEASURED, str(peak_path), *rovial.argv(args)], stdout=out,
                                stderr=err, env=base_env(rovial.home, **rovial.env), cwd=rovial.home)
    try:
        deadline = time.monotonic() + timeout
        while until is not None and proc.poll() is None:
            assert time.monotonic() < deadline, (out_path.read_text(), err_path.read_text())
            if until(out_path.read_text(errors="replace")):
                proc.send_signal(signal.SIGINT)
                break
            time.sleep(0.05)
        proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return (proc.returncode, out_path.read_text(errors="replace"), err_path.read_text(errors="replace"),
            int(peak_path.read_text()) / 1024)


def table_rows(out, word):
    return [line for line in out.splitlines() if line.startswith("│") and word in line]


# Each reply costs what its bytes cost, not some hundreds of times over: a
# text field is cut where it enters with the mark the SoC's answers carry,
# and a reply of very many components shows the first ones by name.
@pytest.mark.parametrize("case", ["main hash", "component name", "components", "update hashes"])
def test_a_hostile_reply_costs_what_its_bytes_cost(rovial, robot, home, tmp_path, case):
    big = b"h" * (10 * MB)
    reply = tmp_path / "reply.bin"
    if case == "main hash":
        reply.write_bytes(version_reply([(b"arm", version_record(main_hash=big))]))
    elif case == "component name":
        reply.write_bytes(version_reply([(b"n" * (10 * MB), version_record()), (b"arm", version_record())]))
    elif case == "components":
        reply.write_bytes(many_components(1_000_000))
    else:
        reply.write_bytes(_field(2, 1) + _field(3, version_record(main_hash=big)) +
                          _field(4, version_record(sub_hash=big)))
    if case == "update hashes":
        robot(update=[f"file:{reply}"])
        (home / "upgrade_arm_v2.bin").write_bytes(b"ARM2")
        args = ["firmware", "update", "upgrade_arm_v2.bin"]
    else:
        robot(version=[f"file:{reply}"])
        args = ["firmware", "info"]
    status, out, err, peak_mb = run_measured(rovial, args, tmp_path)
    assert status == 0, (out[-2000:], err)
    assert peak_mb < 160, peak_mb
    if case == "components":
        assert "The robot server reported more than 256 components; only the first 256 by name are shown" in out
        names = [line.split("│")[1].strip() for line in table_rows(out, " c0")]
        assert names == ["c%07d" % k for k in range(256)], names[-3:]
        return
    # The cut text with its mark, wrapped in its narrow column.
    cells = "".join(line.split("│")[5 if case != "component name" else 1].strip()
                    for line in out.splitlines() if line.startswith("│"))
    assert CUT_MARK.replace(" ", "") in cells.replace(" ", "")
    assert len(out) < 2 * MB


# A reply larger than any the robot server can mean (a version reply of 256
# components with every text at its bound is under 50 MB) is refused as a
# malformed one is, before any of it is copied out of the Zenoh library's own
# buffers: the run holds it once, whatever its size.
@pytest.mark.parametrize("command", ["info", "update"])
def test_a_reply_too_large_to_mean_anything_is_refused_before_it_is_copied(rovial, robot, home, tmp_path, command):
    big = b"h" * (200 * MB)
    reply = tmp_path / "reply.bin"
    if command == "info":
        reply.write_bytes(version_reply([(b"arm", version_record(main_hash=big))]))
        # The next attempt's reply is an ordinary one.
        robot(version=[f"file:{reply}", software_version({"arm": (1, 5, 1600000000, "abc123", "def456")})])
        args, until = ["firmware", "info"], None
    else:
        reply.write_bytes(_field(2, 1) + _field(3, version_record(main_hash=big)) +
                          _field(4, version_record(sub_hash=big)))
        robot(update=[f"file:{reply}"])
        (home / "upgrade_arm_v2.bin").write_bytes(b"ARM2")
        # The next attempt waits 40 s: the warning is all there is to see.
        args, until = ["firmware", "update", "upgrade_arm_v2.bin"], lambda out: "Update attempt 1/5 failed" in out
    del big
    size_mb = reply.stat().st_size / MB
    status, out, err, peak_mb = run_measured(rovial, args, tmp_path, until=until)
    assert peak_mb < size_mb + 48, (peak_mb, size_mb)
    refused = (f"the reply is too large: {math.ceil(size_mb * 10) / 10:.1f} MB, more than the 64 MB a robot "
               "server's reply may hold")
    if command == "info":
        assert status == 0, (out[-2000:], err)
        assert [line for line in out.splitlines() if line.startswith("Failed to parse")] == \
            [f"Failed to parse firmware version reply: {refused}"], out[-2000:]
        assert "Received 1 replies but none contained valid firmware version data" in out
        assert len(table_rows(out, "abc123")) == 1, out[-2000:]
    else:
        assert status == 1 and err.splitlines()[-1] == "Aborted!", (out[-2000:], err)
        assert [line for line in out.splitlines() if line.startswith("Update attempt")] == \
            [f"Update attempt 1/5 failed: {refused}"], out[-2000:]


@pytest.mark.parametrize("text, shown", [
    (b"A\xffB\x00C and the rest", "A\ufffdBC and the rest"),
    (b"E" * (10 * MB), "E" * 65536 + CUT_MARK),
], ids=["NUL", "10 MB"])
def test_an_error_reply_is_kept_whole_up_to_the_bound(rovial, robot, home, tmp_path, text, shown):
    (tmp_path / "error.txt").write_bytes(text)
    robot(update=[f"errfile:{tmp_path / 'error.txt'}"])
    (home / "upgrade_arm_v2.bin").write_bytes(b"ARM2")
    # The run waits 40 s before trying again: the warning is all there is to see.
    status, out, err, peak_mb = run_measured(rovial, ["firmware", "update", "upgrade_arm_v2.bin"], tmp_path,
                                             until=lambda out: "Update attempt 1/5 failed" in out)
    assert status == 1 and err.splitlines()[-1] == "Aborted!", (out[-2000:], err)
    warnings = [line for line in out.splitlines() if line.startswith("Update attempt 1/5 failed")]
    assert warnings == [f"Update attempt 1/5 failed: error reply from the robot server: {shown}"], \
        [w[:200] for w in warnings]
    assert peak_mb < 160, peak_mb


# Printing a long table looks at Ctrl+C as every wait does; a reader that has
# stopped taking the output holds the table, as an operator's pager would.
@pytest.mark.parametrize("command", ["info", "update"])
def test_ctrl_c_ends_a_table_that_is_printing(rovial, robot, home, tmp_path, command):
    big = b"0123456789abcdef" * (MB // 16)
    reply = tmp_path / "reply.bin"
    if command == "info":
        reply.write_bytes(version_reply([(b"arm", version_record(main_hash=big))]))
        robot(version=[f"file:{reply}"])
        args = ["firmware", "info"]
    else:
        reply.write_bytes(_field(2, 1) + _field(3, version_record(main_hash=big)) + _field(4, version_record()))
        robot(update=[f"file:{reply}"])
        (home / "upgrade_arm_v2.bin").write_bytes(b"ARM2")
        args = ["firmware", "update", "upgrade_arm_v2.bin"]
    proc = subprocess.Popen(rovial.argv(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=base_env(rovial.home, **rovial.env), cwd=rovial.home)
    try:
        # Read until the table has begun, then leave it to fill the pipe.
        seen = b""
        deadline = time.monotonic() + 60
        while b"\xe2\x94\x83" not in seen:  # the header row's bar
            assert time.monotonic() < deadline and proc.poll() is None, seen[-2000:]
            if select.select([proc.stdout], [], [], 0.1)[0]:
                seen += os.read(proc.stdout.fileno(), 65536)
        time.sleep(0.5)
        assert proc.poll() is None
        os.kill(proc.pid, signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=60)
        seconds = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out = (seen + out).decode(errors="replace")
    assert proc.returncode == 1 and err.decode().splitlines()[-1] == "Aborted!", (out[-500:], err[-2000:])
    assert seconds < 2, seconds
    assert "└" not in out and "Update Summary" not in out


# The widest reply there is (256 components, every text at the bound, of the
# characters that cost the most to lay out) takes seconds to make into rows
# and measure before its first line goes out: Ctrl+C at any instant of that
# ends the run as soon as it does between lines.
@pytest.mark.parametrize("delay", [0.4, 0.8, 1.4])
def test_ctrl_c_ends_a_table_that_is_being_laid_out(rovial, robot, tmp_path, delay):
    text = b"[" * 65536
    reply = tmp_path / "reply.bin"
    reply.write_bytes(version_reply([(b"%03d" % k + text[3:], version_record(main_hash=text, sub_hash=text))
                                     for k in range(256)]))
    peer = robot(version=[f"file:{reply}"])
    queried = []

    def ready():
        if not queried and peer.queried():
            queried.append(time.monotonic())
        return bool(queried) and time.monotonic() - queried[0] >= delay

    status, out, err, seconds = signalled(rovial, ["firmware", "info"], ready, signal.SIGINT)
    assert status == 1 and err.splitlines()[-1] == "Aborted!", (out[-500:], err[-2000:])
    assert seconds < 0.75, seconds


# A link that stops forwarding while an image is on its way: Ctrl+C ends the
# push at once, as it ends every other wait.
def test_ctrl_c_ends_a_push_into_a_stalled_link(rovial, robot, home, tmp_path):
    peer = robot(update=[UPDATED])
    port = int(peer.client_config.read_text().split("tcp/127.0.0.1:")[-1].split('"')[0])
    with StallingRelay(target=("127.0.0.1", port), port=0, after_client_bytes=MB) as relay:
        config = tmp_path / "relayed.json5"
        config.write_text(f'{{ mode: "peer", connect: {{ endpoints: ["tcp/{relay.host}:{relay.port}"] }}, '
                          f'scouting: {{ multicast: {{ enabled: false }}, gossip: {{ enabled: false }} }} }}\n')
        rovial.env["ZENOH_CONFIG"] = str(config)
        with open(home / "upgrade_arm_v2.bin", "wb") as image:
            image.truncate(50 * MB)
        status, out, err, seconds = signalled(rovial, ["firmware", "update", "upgrade_arm_v2.bin"],
                                              lambda: relay.held(1.0), signal.SIGINT)
    assert status == 1 and err.splitlines()[-1] == "Aborted!", (out, err)
    assert seconds < 1.5, (seconds, out, err)
    assert peer.payloads() == []
