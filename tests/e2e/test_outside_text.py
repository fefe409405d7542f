"""Text from outside (a release server, the SoC, an SSH server, a robot
server, a certificate pack, the command line) reaches the operator without
the control sequences it carries, and stays readable."""

import json
import re
import socket
import subprocess
import threading
import zipfile

import pytest

from conftest import ADMIN_PASSWORD, Runner
from soc_service import new_server, put, runner, soc_state, stubs  # noqa: F401
from test_firmware_update import robot, software_version  # noqa: F401
from test_cert_packs import PACK_MEMBERS, write_package
from test_firmware_upload import make_package
from test_remote_commands import KEY_PASSWORD, SocRunner, trust_soc
from ssh_probe import Probe

# A window title, a screen clear, a colour, a C1 CSI, DEL and a backspace.
HOSTILE = "\x1b]0;owned\x07\x1b[2J\x1b[31m\u009b1m\x7f\x08!"
READABLE = "]0;owned[2J[31m1m!"
# The same as the text of a shell's printf.
ESCAPED = "".join(chr(b) if 0x20 <= b < 0x7F and chr(b) not in "\\'%" else f"\\{b:03o}" for b in HOSTILE.encode())


def controls(text, styled=False):
    """The control characters of `text` a terminal would act on; on a
    terminal (`styled`) the console's own SGR styles and line ends pass."""
    if styled:
        text = re.sub(r"\x1b\[[0-9;]*m", "", text).replace("\r\n", "\n")
    return [hex(ord(c)) for c in text if (ord(c) < 0x20 and c not in "\t\n") or 0x7F <= ord(c) < 0xA0]


def assert_clean(result, readable=READABLE):
    shown = result.stdout + result.stderr
    assert controls(shown) == [], shown
    if readable:
        assert readable in shown, shown


# ---- the release server ------------------------------------------------------

PACKAGE = b"\x28\xb5\x2f\xfd" + b"p" * 64


def hostile_releases(s):
    """An older release whose package asset has a hostile name, and a latest
    one whose tag, notes and metadata are hostile."""
    s.add_release("v1.0.0", [(f"fw{HOSTILE}.morvane", PACKAGE)], body=HOSTILE,
                  published_at="2024-05-01T08:00:00Z")
    version = "2.0.0" + HOSTILE
    metadata = {"package_info": {"created_at": "2024-05-01T10:20:30", "version": version},
                "supported_robots": ["zelto-1", HOSTILE],
                "build_info": {"builder": HOSTILE, "build_host": HOSTILE, "upload_tool": "rovial-cli"}}
    s.add_release("v" + version, [("fw_v2.morvane", PACKAGE), (f"metadata_{version}.json",
                                                                json.dumps(metadata).encode())],
                  latest=True, body=HOSTILE, published_at="2024-06-01T08:00:00Z")


def rate_limited(s):
    s.rate_limit_headers = {"X-RateLimit-Remaining": "0" + HOSTILE.replace("\u009b", ""),
                            "X-RateLimit-Reset": "1700000000"}


def bad_timestamp(s):
    s.add_release("v1.0.0", [("fw_v1.morvane", PACKAGE)], published_at=HOSTILE)


def bad_json(s):
    s.force("GET", s.repo_path + "/releases", 200, b'[{"tag_name": "v1\xc2\x9b31m\x9b')


@pytest.mark.parametrize("setup, args, answer, readable", [
    (hostile_releases, ["list"], None, READABLE),
    (hostile_releases, ["download"], "q\n", READABLE),
    (hostile_releases, ["update"], "q\n", READABLE),
    (hostile_releases, ["download", "--latest"], None, READABLE),
    (rate_limited, ["list"], None, "]0;owned[2J"),
    # Only that nothing leaks: whether these fail or leave the field out is
    # the release list's own business.
    (bad_timestamp, ["list"], None, None),
    (bad_json, ["list"], None, None),
], ids=["list", "download-picker", "update-picker", "download-latest", "rate-limit", "timestamp", "json"])
def test_release_server_text(rovial, release_server, home, setup, args, answer, readable):
    rovial.settings += release_server.settings()
    setup(release_server)
    r = rovial("firmware", *args, input=answer)
    assert_clean(r, readable)


@pytest.mark.parametrize("args, answer", [(["list"], None), (["update"], "q\n"), (["download"], "q\n")],
                         ids=["list", "update-picker", "download-picker"])
def test_release_rows_stay_one_line_each(rovial, release_server, home, args, answer):
    """A line feed in a tag, an asset name, the notes, a robot or builder name
    cannot make a row of its own."""
    s = release_server
    rovial.settings += s.settings()
    metadata = {"package_info": {"created_at": "2024-05-01T10:20:30", "version": "2.0.0"},
                "supported_robots": ["zelto-1", "x\nFake: row"],
                "build_info": {"builder": "b\nFake: row", "build_host": "h"}}
    s.add_release("v2.0.0", [("fw_v2.morvane", PACKAGE), ("metadata_2.0.0.json", json.dumps(metadata).encode())],
                  latest=True)
    s.add_release("v1.0.0\nFake: row", [("fw\nFake: row.morvane", PACKAGE)], body="notes\nFake: row",
                  published_at="2024-04-01T08:00:00Z")
    r = rovial("firmware", *args, input=answer)
    assert r.returncode == 0, r.stderr
    assert ("zelto-1, x\\nFake: row" in r.stdout) == (args != ["download"])  # that picker shows no robots
    assert "notes\\nFake: row" in r.stdout
    assert not [line for line in r.stdout.splitlines() if line.startswith("Fake")], r.stdout


def lines_starting(text, start):
    """The lines of `text` that begin with `start`, any line break counted."""
    return [line for line in text.splitlines() if line.startswith(start)]


@pytest.mark.parametrize("args, answer", [(["list"], None), (["download"], "1\n"), (["download", "-v", "1.0.0\n9. FAKE"], None)],
                         ids=["list", "download-picker", "download-version"])
def test_a_line_break_in_a_tag_never_starts_a_line(rovial, release_server, home, args, answer):
    """Not in a warning that quotes the tag, a line of the picker, the
    download's lines or the records of the log file."""
    s = release_server
    rovial.settings += s.settings()
    s.add_release("v1.0.0\n9. FAKE", [("fw_v1.morvane", PACKAGE)], published_at="2026-13-45T10:20:30Z")
    r = rovial("firmware", *args, input=answer, cwd=home)
    assert r.returncode == 0, r.stderr
    log = (home / ".morvane/logs/rovial_ssh.log").read_text()
    for text in (r.stdout + r.stderr, log):
        assert lines_starting(text, "9. FAKE") == [], text
    if args == ["list"] or answer:
        assert "Release v1.0.0\\n9. FAKE: ignoring its 'published_at', which is no ISO 8601 time" in r.stdout
    if args != ["list"]:
        assert "✓ Firmware v1.0.0\\n9. FAKE downloaded to: fw_v1.morvane" in r.stdout.splitlines()
        assert (home / "fw_v1.morvane").read_bytes() == PACKAGE


@pytest.mark.parametrize("case", ["error body", "release address"])
def test_upload_shows_the_servers_answers_clean(rovial, release_server, home, case):
    s = release_server
    rovial.settings += s.settings()
    if case == "error body":
        s.force("POST", s.repo_path + "/releases", 500, HOSTILE.encode())
    else:
        add_release = s.add_release

        def with_hostile_address(*args, **kwargs):
            release = add_release(*args, **kwargs)
            release["html_url"] += HOSTILE
            return release

        s.add_release = with_hostile_address
    package = make_package(home, "fw.morvane")
    r = rovial("firmware", "upload", package, "-t", "ghp_writer", input="y\n",
               env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD})
    assert r.returncode == (1 if case == "error body" else 0), r.stderr
    assert_clean(r)


# ---- the SoC and SSH servers ---------------------------------------------------

@pytest.fixture(scope="module")
def user(soc):
    """A SoC user whose service restart fails and whose journal speaks in
    escape sequences (on demand), and whose mkdir always complains so."""
    u = soc.user()
    scripts = stubs(u.home)
    scripts["systemctl"] = scripts["systemctl"].replace(
        'echo "Job for $2 failed." >&2', f"printf '{ESCAPED}\\n' >&2")
    scripts["journalctl"] = f"#!/bin/sh\nprintf 'robot-server[42]: {ESCAPED}\\n'\n"
    scripts["mkdir"] = f"#!/bin/sh\nprintf 'mkdir: {ESCAPED}\\n' >&2\nexec /bin/mkdir \"$@\"\n"
    for name, script in scripts.items():
        u.add_stub(name, script)
    return u


@pytest.mark.parametrize("state", [".restart-fails", ".service-state"])
def test_soc_update_shows_the_units_errors_and_journal_clean(home, user, soc_state, new_server, state):
    put(user, state, "failed\n" if state == ".service-state" else "")
    if state == ".service-state":
        (user.home / ".running").unlink()
    r = runner(Runner, home, user, soc_state)("firmware", "update", new_server, timeout=120)
    assert r.returncode == 1, r.stdout + r.stderr
    assert_clean(r)
    assert ("Service restart failed: " if state == ".restart-fails" else "robot-server[42]: ") in r.stdout


@pytest.fixture
def keyed(home, soc, user, tmp_path):
    """rovial as root with the SoC user's key in the store."""
    key = tmp_path / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    user.authorize_key(key.with_suffix(".pub").read_text())
    assert Probe(home)("encrypt", KEY_PASSWORD, input=key.read_bytes()).result is True
    trust_soc(home, soc)
    runner = SocRunner(home)
    runner.env = {**user.env, "SSH_AUTH_SOCK": None}
    return runner


def test_remote_send_shows_the_socs_warnings_clean(keyed, user, tmp_path):
    local = tmp_path / "notes.txt"
    local.write_text("notes")
    r = keyed("remote", "send", local, "~/sent/deeper/", "--password", KEY_PASSWORD, check=0)
    assert_clean(r, "mkdir: " + READABLE)
    assert (user.home / "sent" / "deeper" / "notes.txt").read_text() == "notes"


@pytest.fixture
def ssh_impostor():
    """A server on port 22 of a loopback address of its own that answers
    every connection with an SSH banner of an unusable version and a
    hostile text."""
    address = "127.31.0.1"
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 22))
    listener.listen()
    listener.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    conn.sendall(b"SSH-1.5-" + HOSTILE.encode() + b"\r\n")
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield address
    stop.set()
    thread.join(timeout=5)
    listener.close()


@pytest.mark.parametrize("command", ["remote", "doctor"])
def test_an_ssh_servers_banner_is_shown_clean(request, rovial, user, ssh_impostor, command):
    if command == "remote":
        keyed = request.getfixturevalue("keyed")
        r = keyed("remote", "run", "true", "--password", KEY_PASSWORD, env={"REMOTE_IP_ADDRESS": ssh_impostor})
    else:
        # The doctor logs in with the SoC login password.
        rovial.bind_root_home = True
        rovial.secrets = f"soc_password = {user.password}\n"
        r = rovial("doctor", "check", env={"REMOTE_IP_ADDRESS": ssh_impostor})
    assert "SSH connection failed: " in r.stdout, r.stdout + r.stderr
    assert_clean(r)


# ---- the robot server, certificate packs, the command line -------------------

def test_version_table_shows_the_robot_servers_names_clean(rovial, robot):
    robot(version=[software_version({"arm" + HOSTILE: (1, 5, 1600000000, "abc" + HOSTILE, "def")})])
    r = rovial("firmware", "info", env={"COLUMNS": "200"}, check=0)
    assert_clean(r, "arm" + READABLE)
    proc = rovial.pty("firmware", "info", env={"COLUMNS": "200"})
    assert proc.wait(timeout=60) == 0, proc.text
    assert controls(proc.text, styled=True) == [] and "\x1b[" in proc.text, proc.text
    assert "arm" + READABLE in proc.text


def test_a_line_feed_in_a_packs_name_stays_in_its_line(rovial, home, tmp_path):
    """The name that unpack gives the installed directory, and cfg gen after
    it, in the command's lines and the log's records."""
    name = "lfname\nFAKE ROW"
    package = write_package(tmp_path / f"{name}_certs.zip", [(m, f"x {m}\n") for m in PACK_MEMBERS])
    installed = home / ".morvane/comm/zenoh" / name
    unpacked = rovial("cert", "unpack", package)
    generated = rovial("cfg", "gen", input="")
    log = (home / ".morvane/logs/rovial_ssh.log").read_text()
    for text in (unpacked.stdout + unpacked.stderr, generated.stdout + generated.stderr, log):
        assert lines_starting(text, "FAKE") == [], text
    shown = str(installed).replace("\n", "\\n")
    assert f"Successfully installed certificates to {shown}" in unpacked.stdout.splitlines()
    assert f"Using certificate directory: {shown}" in generated.stdout.splitlines()
    assert f"Generated config at {shown}/zenoh_peer_config.json5" in generated.stdout.splitlines()
    assert (installed / "zenoh_peer_config.json5").is_file()


def test_cert_unpack_names_a_member_clean(rovial, tmp_path):
    # ASCII only: the archive reader cannot name other members in the C locale.
    hostile = HOSTILE.replace("\u009b", "")
    package = tmp_path / "device1_certs.zip"
    with zipfile.ZipFile(package, "w") as z:
        z.writestr(f"extra{hostile}/", "")
    r = rovial("cert", "unpack", package, check=1)
    assert_clean(r, f"Invalid package: member 'extra{READABLE}/' is a directory")


@pytest.mark.parametrize("args", [[HOSTILE], ["firmware", HOSTILE], ["firmware", "list", "--limit", HOSTILE]],
                         ids=["group", "command", "option-value"])
def test_command_line_words_are_quoted_clean(rovial, args):
    r = rovial(*args, check=2)
    assert_clean(r)
