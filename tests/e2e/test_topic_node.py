"""topic list, topic hz and node start against real Zenoh peers.

Every session here uses 127.0.0.1 endpoints with multicast scouting off, so
the peers of tests running side by side in the test namespace stay apart."""

import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import base_env, stop_process
from ports import free_port
from test_firmware_update import ALL_BOARDS, IMAGES, ROBOT, make_package

PEER = os.environ.get("ROVIAL_TEST_PEER")
pytestmark = pytest.mark.skipif(not PEER, reason="ROVIAL_TEST_PEER is not set")

NO_TOPICS = [
    "No active topics found",
    "",
    "Troubleshooting tips:",
    "- Ensure the robot/publisher is running and connected to the network",
    "- Check if your Zenoh configuration is correct",
    "- Try increasing the timeout with --timeout <seconds>",
    "- Try increasing retries with --retries <number>",
]


def write_config(path, listen_port=0, connect_ports=()):
    connect = ", ".join(f'"tcp/127.0.0.1:{p}"' for p in connect_ports)
    path.write_text(
        "{\n"
        '  mode: "peer",\n'
        f'  listen: {{ endpoints: ["tcp/127.0.0.1:{listen_port}"] }},\n'
        f"  connect: {{ endpoints: [{connect}] }},\n"
        "  scouting: { multicast: { enabled: false } },\n"
        "}\n")
    return path


class Peer:
    """rovial-test-peer listening on a fresh loopback port."""

    def __init__(self, *args):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [PEER, "--listen", f"tcp/127.0.0.1:{self.port}", "--no-multicast-scouting", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while True:
            remaining = deadline - time.monotonic()
            assert remaining > 0, "test peer not ready"
            ready, _, _ = select.select([self.proc.stdout], [], [], remaining)
            if ready:
                line = self.proc.stdout.readline()
                assert line, f"test peer ended: {self.proc.stderr.read()}"
                if line.strip() == "ready":
                    return

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def peers():
    started = []

    def start(*args):
        peer = Peer(*args)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.stop()


def read_rates(proc, wanted, timeout):
    """Reads the status lines until a rate satisfies `wanted`; returns every rate shown."""
    deadline = time.monotonic() + timeout
    while True:
        rates = [float(r) for r in re.findall(r"Frequency: (\d+\.\d) Hz", proc.text)]
        if any(wanted(r) for r in rates):
            return rates
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no wanted rate in {proc.text!r}"
        ready, _, _ = select.select([proc.fd], [], [], min(remaining, 0.5))
        if ready:
            chunk = os.read(proc.fd, 4096)
            assert chunk, proc.text
            proc.output += chunk


@pytest.fixture
def solo_config(tmp_path):
    """A configuration whose session talks to nobody."""
    return write_config(tmp_path / "solo.json5")


def test_list_prints_the_kx_keys_of_every_peer_sorted(rovial, peers, tmp_path):
    a = peers("--pub", "kx/b", "--pub", "other/x", "--rate", "20")
    b = peers("--pub", "kx/c/d", "--pub", "kx/a", "--rate", "20")
    config = write_config(tmp_path / "two.json5", connect_ports=(a.port, b.port))
    result = rovial("topic", "list", "--config", config, check=0)
    lines = result.stdout.splitlines()
    assert lines[:2] == [
        "Discovering Zenoh topics...",
        "Waiting up to 3.0 seconds for key discovery (pattern: 'kx/**')...",
    ]
    assert re.fullmatch(r"Key discovery finished in \d+\.\d\d seconds\. 3 key\(s\) found\.", lines[2])
    assert lines[3:] == ["", "Active topics (3 found):", "  kx/a", "  kx/b", "  kx/c/d"]
    assert result.stderr == ""


def test_list_on_a_quiet_network_prints_the_tips(rovial, solo_config):
    result = rovial("topic", "list", "--config", solo_config, "--timeout", "1", check=0)
    lines = result.stdout.splitlines()
    assert lines[:2] == [
        "Discovering Zenoh topics...",
        "Waiting up to 1.0 seconds for key discovery (pattern: 'kx/**')...",
    ]
    assert re.fullmatch(r"Key discovery finished in \d+\.\d\d seconds\. 0 key\(s\) found\.", lines[2])
    assert lines[3:] == NO_TOPICS


def test_list_without_any_configuration_warns_and_goes_on(rovial, home):
    # The session then runs on the library's defaults, inside the test
    # namespace; what it finds there is not this test's concern.
    install_dir = home / ".morvane" / "comm" / "zenoh"
    result = rovial("topic", "list", "--timeout", "0", check=0)
    assert result.stdout.splitlines()[:3] == [
        f"No Zenoh config file found in {install_dir}",
        f"Warning: No config file found at {install_dir}, proceeding without config",
        "Discovering Zenoh topics...",
    ]
    assert "Key discovery finished" in result.stdout


@pytest.mark.parametrize("args", [
    ["list", "--timeout", "inf"], ["list", "--timeout", "nan"], ["list", "--timeout", "-1"],
    ["list", "--timeout", "1e308"], ["list", "--retries", "-5"], ["list", "--retries", "1000000"],
    ["hz", "kx/t", "--window", "inf"], ["hz", "kx/t", "--window", "nan"], ["hz", "kx/t", "--window", "1e308"],
    ["hz", "kx/t", "--window", "0"], ["hz", "kx/t", "--window", "-1.5"], ["hz", "kx/t", "--window", "1e-9"],
    ["hz", "kx/t", "--window", "0.0099"],
])
def test_numbers_that_would_never_end_or_do_nothing_are_usage_errors(rovial, args):
    result = rovial("topic", *args, timeout=20, check=2)
    assert result.stdout == ""
    assert result.stderr.startswith(f"{args[-2]}: Value ")


@pytest.mark.parametrize("config", ["{tmp}/missing.json5", "/dev/zero", "{tmp}"], ids=["missing", "device", "dir"])
def test_list_whose_every_attempt_failed_ends_with_the_cause(rovial, tmp_path, config):
    config = config.format(tmp=tmp_path)
    result = rovial("topic", "list", "--config", config, "--retries", "1", timeout=30, check=1)
    assert "No active topics found" not in result.stdout
    assert result.stdout.count("Discovery attempt") == 2 and "All discovery attempts failed" in result.stdout
    [line] = result.stderr.splitlines()
    assert line.startswith("Error discovering topics: ") and config in line


def tls_config(path, tls_file):
    """A configuration whose TLS files are all `tls_file`, which the library
    reads itself when the session opens."""
    keys = ("root_ca_certificate", "listen_private_key", "listen_certificate", "connect_private_key",
            "connect_certificate")
    path.write_text(
        '{ mode: "peer", listen: { endpoints: ["tls/127.0.0.1:0"] },\n'
        "  scouting: { multicast: { enabled: false } },\n"
        "  transport: { link: { tls: { " + ", ".join(f'{k}: "{tls_file}"' for k in keys) + " } } } }\n")
    return path


@pytest.mark.parametrize("command", [["node", "start"], ["topic", "hz", "kx/t"], ["topic", "list"]])
@pytest.mark.parametrize("where", ["config", "TLS file as FIFO", "TLS file as device"])
def test_a_device_or_fifo_as_configuration_or_its_files_is_refused_at_once(rovial, tmp_path, command, where):
    bad = "/dev/zero"
    if where == "TLS file as FIFO":
        bad = str(tmp_path / "ca.pem")
        os.mkfifo(bad)
    config = bad if where == "config" else tls_config(tmp_path / "tls.json5", bad)
    retries = ["--retries", "0"] if command == ["topic", "list"] else []
    result = rovial(*command, "--config", config, *retries, timeout=15)
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert result.stderr.splitlines()[-1].endswith(f"Not a regular file: '{bad}'"), result.stderr


OLDER_TLS = """{
  mode: "peer",
  transport: {
    link: {
      tls: {
        server_private_key: "/x/key.pem",
        server_certificate: "/x/cert.pem",
      },
    },
  },
  scouting: { multicast: { enabled: false } },
}
"""
CURRENT = "; `rovial cfg gen` writes a current configuration"


@pytest.mark.parametrize("name, text, said", [
    # The TLS fields of an older form of the configuration.
    ("old.json5", OLDER_TLS, ", line 6: unknown field `server_private_key`"),
    ("type.json5", '{ mode: "peer",\n scouting: { multicast: { enabled: "yes" } } }\n',
     ', line 2: invalid type: string "yes", expected a boolean'),
    ("broken.json5", '{ mode: "peer",\n scouting: { multicast: { enabled: false }\n', ", line 2: expected null"),
    ("old.yaml", "mode: peer\nscouting:\n  multicast:\n    enabled: false\nserver_private_key: x\n",
     ", line 5: unknown field `server_private_key`"),
    # A field name from the file stays on the line, and in bounds.
    ("odd.json5", '{ mode: "peer",\n "a\\"b\\nc": 1 }\n', ', line 2: unknown field `a"b\\nc`'),
    ("long.json5", '{ mode: "peer",\n ' + "x" * 100_000 + ": 1 }\n", ", line 2: unknown field `xxxx"),
    # Said without where in its sources the library made the error.
    ("endpoint.json5", '{ mode: "peer",\n listen: { endpoints: ["nowhere"] } }\n',
     ", line 2: Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]: nowhere" + CURRENT),
    # What the library refuses of the whole file: no line.
    ("empty.json5", "", ": empty"),
    ("latin1.json5", b'{ mode: "peer",\n scouting: { multicast: { interface: "\xe9th0" } } }\n', ": not UTF-8 text"),
    # Its checks of the values, said with a dump of every setting.
    ("checks.json5", '{ mode: "peer",\n transport: { auth: { usrpwd: { user: "operator" } } } }\n',
     ": a value that Zenoh's checks refuse" + CURRENT),
    ("old.toml", 'mode = "peer"\n', ": Unsupported file type '.toml' (.json, .json5 and .yaml are supported)"),
], ids=["older TLS fields", "wrong type", "broken", "yaml", "quote and line feed", "long name", "source place",
        "empty", "not UTF-8", "checks", "unread name"])
@pytest.mark.parametrize("args, prefix", [
    (["topic", "list", "--retries", "1"], "Error discovering topics: "),
    (["topic", "hz", "kx/t"], "\nError measuring topic frequency: "),
    (["node", "start"], "Error starting communication node: "),
], ids=["list", "hz", "node"])
def test_a_configuration_the_library_refuses_is_named_in_one_line_once(rovial, tmp_path, name, text, said, args,
                                                                        prefix):
    config = tmp_path / name
    if isinstance(text, bytes):
        config.write_bytes(text)
    else:
        config.write_text(text)
    result = rovial(*args, "--config", config, timeout=30, check=1)
    expected = f"{prefix}Zenoh configuration {config}{said}"
    assert result.stderr.startswith(expected), result.stderr
    assert result.stderr.endswith(CURRENT + "\n") and len(result.stderr) < len(expected) + 400, result.stderr
    assert result.stderr.count("\n") == prefix.count("\n") + 1, result.stderr
    assert "server_private_key" not in result.stdout and "xxxx" not in result.stdout, result.stdout
    assert "Discovery attempt" not in result.stdout


def test_list_with_an_invalid_zenoh_config_variable_fails(rovial, tmp_path):
    missing = tmp_path / "missing.json5"
    result = rovial("topic", "list", env={"ZENOH_CONFIG": str(missing)}, check=1)
    assert result.stdout == ""
    assert result.stderr == (f"Error discovering topics: Invalid config file specified in ZENOH_CONFIG: {missing}. "
                             "File does not exist or is not readable.\n")


def test_ctrl_c_during_discovery_aborts_without_a_finish_line(rovial, solo_config):
    proc = rovial.pty("topic", "list", "--config", solo_config, "--timeout", "5")
    proc.read_until("Waiting up to 5.0 seconds")
    proc.interrupt()
    assert proc.wait(timeout=10) == 1
    assert "Aborted!" in proc.text
    assert "Key discovery finished" not in proc.text


def test_hz_reports_the_rate_and_stops_on_ctrl_c(rovial, peers, tmp_path):
    publisher = peers("--pub", "kx/rate", "--rate", "50")
    config = write_config(tmp_path / "hz.json5", connect_ports=(publisher.port,))
    proc = rovial.pty("topic", "hz", "kx/rate", "--window", "3", "--config", config)
    proc.read_until("Waiting for messages on topic 'kx/rate'...")
    # The first report also covers the start, so wait for one near 50 Hz.
    rates = read_rates(proc, lambda r: 48.0 <= r <= 52.0, timeout=20)
    assert rates, proc.text
    proc.interrupt()
    assert proc.wait(timeout=10) == 0
    text = proc.text
    assert text.startswith("Monitoring frequency of topic 'kx/rate'\r\nPress Ctrl+C to stop monitoring\r\n")
    # A status is drawn in place: carriage return, text, 50 spaces, carriage return, text.
    status = re.search(r"\r(Frequency: \d+\.\d Hz) {50}\r\1", text)
    assert status, text
    assert text.endswith("\r\nStopped monitoring.\r\n")


@pytest.mark.parametrize("args, status, stdout_has, stderr", [
    (["kx/t", "--config", "{tmp}/missing.json5"], 1, "Press Ctrl+C to stop monitoring",
     "\nError measuring topic frequency: "),
    (["kx//bad", "--config", "{solo}"], 1, "Press Ctrl+C to stop monitoring", "\nError measuring topic frequency: "),
])
def test_hz_refusals_and_errors(rovial, tmp_path, solo_config, args, status, stdout_has, stderr):
    args = [a.format(tmp=tmp_path, solo=solo_config) for a in args]
    result = rovial("topic", "hz", *args, check=status)
    if stdout_has is None:
        assert "Monitoring" not in result.stdout  # refused before anything ran
    else:
        assert stdout_has in result.stdout
    if stderr is not None:
        assert result.stderr.startswith(stderr)
        assert result.stderr.count("\n") <= 2  # one error line after the empty one



def test_hz_whose_reports_cannot_be_written_ends_by_itself(rovial, solo_config, unwritable):
    stdout, cause = unwritable
    result = rovial("topic", "hz", "kx/t", "--config", solo_config, stdout=stdout, timeout=30, check=1)
    assert result.stderr == f"Error: cannot write the output: {cause}\n"

def main_thread_wakeups(pid):
    status = open(f"/proc/{pid}/task/{pid}/status").read()
    return sum(int(line.split()[1]) for line in status.splitlines()
               if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))


def test_node_start_runs_until_ctrl_c(rovial, tmp_path):
    port = free_port()
    config = write_config(tmp_path / "node.json5", listen_port=port)
    proc = rovial.pty("node", "start", "--config", config)
    proc.read_until("Communication node is running. Press Ctrl+C to stop.")
    # The node listens where its configuration says.
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass
    # Its main thread sleeps until the signal comes instead of waking to look.
    before = main_thread_wakeups(proc.pid)
    time.sleep(1)
    assert main_thread_wakeups(proc.pid) - before < 5
    proc.interrupt()
    assert proc.wait(timeout=20) == 0
    assert proc.text == ("Starting communication node...\r\n"
                         "Communication node is running. Press Ctrl+C to stop.\r\n"
                         "\r\nStopping communication node...\r\n")


def test_node_start_with_a_missing_config_file_fails(rovial, tmp_path):
    result = rovial("node", "start", "--config", tmp_path / "missing.json5", check=1)
    assert result.stdout == ""
    assert result.stderr.startswith("Error starting communication node: ")
    assert result.stderr.count("\n") == 1


def test_node_start_announces_before_a_failing_open(rovial, tmp_path):
    # The file loads, but its listening port is taken: the start line comes
    # first, then the one error line.
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        config = write_config(tmp_path / "node.json5", listen_port=held.getsockname()[1])
        result = rovial("node", "start", "--config", config, check=1)
    assert result.stdout == "Starting communication node...\n"
    assert result.stderr.startswith("Error starting communication node: ")
    assert result.stderr.count("\n") == 1


def test_a_topic_with_markup_prints_as_typed(rovial, solo_config):
    proc = rovial.pty("topic", "hz", "kx/[bold]x[/bold]", "--config", solo_config, env={"NO_COLOR": "1"})
    proc.read_until("Waiting for messages on topic 'kx/[bold]x[/bold]'...")
    proc.interrupt()
    assert proc.wait(timeout=10) == 0
    assert proc.text.startswith("Monitoring frequency of topic 'kx/[bold]x[/bold]'\r\n")


def test_a_key_holding_a_line_feed_stays_one_row_and_others_come_as_they_are(rovial, peers, tmp_path):
    """A Unicode line or paragraph separator ends no line on a terminal: a
    script reading the list gets that key byte for byte."""
    a = peers("--pub", "kx/lf/x\n  kx/forged", "--pub", "kx/a\u2028b", "--pub", "kx/c\u2029", "--rate", "20")
    config = write_config(tmp_path / "lf.json5", connect_ports=(a.port,))
    lines = rovial("topic", "list", "--config", config, check=0).stdout.split("\n")
    heading = lines.index("Active topics (3 found):")
    assert lines[heading + 1:] == ["  kx/a\u2028b", "  kx/c\u2029", "  kx/lf/x\\n  kx/forged", ""]


# ---- a short of descriptors or threads -------------------------------------------

def run_limited(rovial, prefix, *args, env=None):
    """rovial run under `prefix` (prlimit, setpriv), which applies to it alone."""
    return subprocess.run([*prefix, *rovial.argv(args)], capture_output=True, text=True, timeout=60,
                          env=base_env(rovial.home, **{**rovial.env, **(env or {})}), cwd=rovial.home)


# Each command whose work opens a session, and the line it ends with.
SESSION_COMMANDS = [
    (["topic", "list", "--config", "{config}", "--retries", "1"], "Error discovering topics: "),
    (["topic", "hz", "kx/t", "--config", "{config}"], "Error measuring topic frequency: "),
    (["node", "start", "--config", "{config}"], "Error starting communication node: "),
    (["firmware", "info"], "Error: "),
]
SESSION_IDS = [" ".join(args[:2]) for args, _ in SESSION_COMMANDS]


@pytest.mark.parametrize("args, prefix", SESSION_COMMANDS, ids=SESSION_IDS)
def test_too_few_descriptors_end_in_one_error_line(rovial, solo_config, args, prefix):
    rovial.env.update({"ROBOT_NAME": ROBOT, "ZENOH_CONFIG": str(solo_config)})
    args = [a.format(config=solo_config) for a in args]
    r = run_limited(rovial, ["prlimit", "--nofile=16:16", "--"], *args)
    assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
    assert r.stderr.strip("\n") == prefix + "Cannot open a Zenoh session: too few file descriptors (limit 16)"


def test_a_package_update_short_of_descriptors_fails_its_boards_and_leaves_no_extraction(rovial, solo_config,
                                                                                         home, tmp_path):
    make_package(home / "fw.morvane", {"version": "2.1.0", "contents": ALL_BOARDS}, IMAGES)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {"ROBOT_NAME": ROBOT, "ZENOH_CONFIG": str(solo_config), "TMPDIR": str(tmp)}
    r = run_limited(rovial, ["prlimit", "--nofile=16:16", "--"], "firmware", "update", "fw.morvane", env=env)
    assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
    failures = [line for line in r.stdout.splitlines() if line.startswith("Failed to update ")]
    assert failures == [f"Failed to update {board} firmware: Cannot open a Zenoh session: too few file descriptors "
                        "(limit 16)" for board in ("Chassis", "Head", "ARM")]
    assert r.stderr.splitlines()[-1] == "✗ Package update completed with errors"
    assert list(tmp.iterdir()) == []


@pytest.fixture
def lone_user():
    """A user id no other process runs under (the thread limit counts every
    task of the user), with a home of its own."""
    uid = 300000 + os.getpid() % 100000
    base = Path(tempfile.mkdtemp(prefix="rovial-threads-"))
    base.chmod(0o755)
    home = base / "home"
    home.mkdir()
    os.chown(home, uid, uid)
    yield uid, home
    shutil.rmtree(base)


@pytest.mark.parametrize("args, prefix", SESSION_COMMANDS, ids=SESSION_IDS)
def test_too_few_threads_end_in_one_error_line(rovial, lone_user, args, prefix):
    uid, home = lone_user
    config = write_config(home / "solo.json5")
    rovial.home, rovial.settings = home, None  # no settings to mount: the run stays unprivileged
    rovial.env.update({"ROBOT_NAME": ROBOT, "ZENOH_CONFIG": str(config)})
    args = [a.format(config=config) for a in args]
    r = run_limited(rovial, ["prlimit", "--nproc=3:3", "--", "setpriv", f"--reuid={uid}", f"--regid={uid}",
                             "--clear-groups", "--"], *args)
    assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
    assert r.stderr.strip("\n") == prefix + "Cannot open a Zenoh session: too few threads (limit 3)"


@pytest.mark.parametrize("family, host", [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "[::1]")])
@pytest.mark.parametrize("args, prefix", SESSION_COMMANDS, ids=SESSION_IDS)
def test_a_taken_listening_port_is_named_without_the_library_internals(rovial, tmp_path, args, prefix, family, host):
    with socket.socket(family) as held:
        held.bind((host.strip("[]"), 0))
        held.listen(1)
        endpoint = f"tcp/{host}:{held.getsockname()[1]}"
        config = tmp_path / "taken.json5"
        config.write_text(f'{{ mode: "peer", listen: {{ endpoints: ["{endpoint}"] }},\n'
                          "  scouting: { multicast: { enabled: false } } }\n")
        rovial.env.update({"ROBOT_NAME": ROBOT, "ZENOH_CONFIG": str(config)})
        r = rovial(*[a.format(config=config) for a in args], timeout=30, check=1)
    assert r.stderr.strip("\n") == (f"{prefix}Cannot open a Zenoh session: Can not create a new TCP listener bound "
                                    f"to {endpoint}: Address already in use")
