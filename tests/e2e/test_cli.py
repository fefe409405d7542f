import os
import re
import stat
import subprocess
import time
import zipfile

import pytest

from conftest import NOBODY, ROVIAL, Runner

VERSION_LINE = re.compile(r"rovial version \d+\.\d+\.\d+\n")
GROUPS = ["cert", "cfg", "topic", "node", "robot", "remote", "firmware", "doctor", "soc"]


@pytest.mark.parametrize("args", [["-v"], ["--version"], ["--version", "cert", "gen", "x"], ["-v", "nosuch"]])
def test_version_prints_one_line_and_runs_nothing(rovial, home, args):
    result = rovial(*args, check=0)
    assert VERSION_LINE.fullmatch(result.stdout)
    assert result.stderr == ""
    assert not (home / "rovial_output").exists()


@pytest.mark.parametrize("args", [["cert", "-v"], ["nosuch"], [], ["cert"], ["cert", "nosuch"], ["--bogus"]])
def test_usage_errors_end_with_status_2(rovial, args):
    result = rovial(*args, check=2)
    assert result.stderr.strip()


@pytest.mark.parametrize("args, line", [
    (["bogus"], "Unknown command 'bogus'; see 'rovial --help'"),
    (["cert", "bogus"], "Unknown command 'bogus'; see 'rovial cert --help'"),
    (["soc", "bogus", "x"], "Unknown command 'bogus'; see 'rovial soc --help'"),
    (["--bogus"], "Unknown option '--bogus'; see 'rovial --help'"),
    (["--bogus", "cert", "gen"], "Unknown option '--bogus'; see 'rovial --help'"),
    (["cert", "--bogus"], "Unknown option '--bogus'; see 'rovial cert --help'"),
    (["remote", "run", "--bogus", "ls"], "Unknown option '--bogus'; see 'rovial remote run --help'"),
])
def test_an_unknown_word_is_named_with_the_help_to_read(rovial, args, line):
    result = rovial(*args, check=2)
    assert (result.stdout, result.stderr) == ("", line + "\n")


@pytest.mark.parametrize("args, option", [
    (["topic", "list", "--timeout", ""], "--timeout"),
    (["topic", "list", "--retries="], "--retries"),
    (["topic", "hz", "kx/a", "--window", ""], "--window"),
    (["doctor", "log", "-n", ""], "--lines"),
    (["doctor", "log", "--lines="], "--lines"),
    (["cfg", "gen", ""], "PORT"),
    (["robot", "set_name_from_qr", "--timeout", ""], "--timeout"),
    (["firmware", "list", "--limit", ""], "--limit"),
    (["firmware", "pack", ".", "-v", "1.0.0", "-m", ""], "--hw-version"),
])
def test_an_empty_number_is_a_usage_error(rovial, args, option):
    # Taken as 0 it would wait 0 s, ask for 0 lines or open a session first.
    result = rovial(*args, input="", timeout=20, check=2)
    assert result.stdout == ""
    assert result.stderr.startswith(option + ": "), result.stderr


@pytest.mark.parametrize("args", [
    ["firmware", "pack", ".", "-v", "1.0.0", "-m", str(2 ** 64)],
    ["firmware", "pack", ".", "-v", "1.0.0", "-m", str(2 ** 63)],
    ["firmware", "pack", ".", "-v", "1.0.0", "-m", "99999999999999999999999"],
    ["firmware", "pack", ".", "-v", "1.0.0", "--hw-version=" + str(-2 ** 63 - 1)],
    ["doctor", "log", "-n", str(2 ** 64)],
])
def test_a_number_out_of_its_range_is_a_usage_error(rovial, args):
    # Taken as the nearest number it would be written into a package.
    result = rovial(*args, input="", timeout=20, check=2)
    value = args[-1].split("=")[-1]
    assert result.stdout == ""
    assert re.match(rf"Could not convert: --[a-z-]+ = {value}\n", result.stderr), result.stderr


def test_help_lists_groups_in_order_with_cfg_help_only(rovial):
    result = rovial("--help", check=0)
    listed = result.stdout.split("Subcommands:", 1)[1].split()
    assert [w for w in listed if w in GROUPS] == GROUPS
    described = [line.split()[0] for line in result.stdout.splitlines()
                 if line.startswith("  ") and len(line.split()) > 1 and line.split()[0] in GROUPS]
    assert described == ["cfg"]
    assert "Configuration management commands for Zenoh communication" in result.stdout


@pytest.mark.parametrize("group", GROUPS)
def test_each_group_named_on_the_command_line_has_its_commands(rovial, group):
    # Only the group a command line names is filled in at start.
    listed = rovial(group, "--help", check=0).stdout.split("Subcommands:", 1)[1].split()
    assert listed


@pytest.mark.parametrize("command", [[], ["gen-key"], ["run"], ["verify"], ["send"]])
def test_soc_offers_exactly_the_commands_of_remote(rovial, command):
    remote = rovial("remote", *command, "--help", check=0).stdout
    soc = rovial("soc", *command, "--help", check=0).stdout
    assert soc.replace("rovial soc", "rovial remote") == remote


@pytest.mark.parametrize("args", [["-v"], ["--help"]])
def test_log_directory_is_handed_to_the_invoking_user(rovial, home, args):
    rovial(*args, env={"SUDO_UID": 12345, "SUDO_GID": 23456}, check=0)
    logs = home / ".morvane" / "logs"
    st = logs.stat()
    assert (st.st_uid, st.st_gid) == (12345, 23456)
    assert stat.S_IMODE(st.st_mode) == 0o755
    parent = (home / ".morvane").stat()
    assert (parent.st_uid, parent.st_gid) == (os.getuid(), os.getgid())
    assert (logs / "rovial_ssh.log").is_file()


def test_existing_log_directory_is_left_alone(rovial, home):
    logs = home / ".morvane" / "logs"
    logs.mkdir(parents=True)
    logs.chmod(0o700)
    rovial("-v", env={"SUDO_UID": 12345, "SUDO_GID": 23456}, check=0)
    st = logs.stat()
    assert stat.S_IMODE(st.st_mode) == 0o700
    assert st.st_uid == os.getuid()


class AsUser(Runner):
    """rovial run through setpriv as the user `uid`."""

    def __init__(self, home, uid):
        super().__init__(home)
        self.uid = uid

    def argv(self, args):
        argv = super().argv(args)
        at = argv.index(ROVIAL)
        argv[at:at] = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups"]
        return argv


def test_a_sudo_run_in_the_operators_home_leaves_what_it_makes_theirs(nobody_home):
    """`sudo -E` keeps the operator's HOME: the log, the installed pack and
    the configuration made there go to the operator, whose runs without sudo
    then work as before."""
    home = nobody_home
    pack = home.parent / "device1_certs.zip"
    with zipfile.ZipFile(pack, "w") as z:
        for name in ("private_key.pem", "public_cert.pem", "public_chain.pem", "ca_public_cert.pem"):
            z.writestr(name, f"{name}\n")
    pack.chmod(0o644)
    sudo = Runner(home)
    sudo.env = {"SUDO_UID": NOBODY, "SUDO_GID": NOBODY, "SUDO_USER": "nobody"}

    def made_by(*commands):
        ready = set(home.rglob("*"))
        for args in commands:
            sudo(*args, check=0)
        made = sorted(set(home.rglob("*")) - ready)
        assert [(str(p), p.lstat().st_uid, p.lstat().st_gid) for p in made if
                (p.lstat().st_uid, p.lstat().st_gid) != (NOBODY, NOBODY)] == []
        return made

    logs = home / ".morvane" / "logs"
    made = made_by(["cert", "unpack", pack], ["cfg", "gen"])
    config = home / ".morvane" / "comm" / "zenoh" / "device1" / "zenoh_peer_config.json5"
    assert logs / "rovial_ssh.log" in made and config in made
    assert stat.S_IMODE(logs.stat().st_mode) == 0o755

    operator = AsUser(home, NOBODY)
    for args in (["cert", "unpack", pack], ["cfg", "gen"]):
        run = operator(*args)
        assert (run.returncode, run.stderr) == (0, ""), args
    assert "Generated config at" in (logs / "rovial_ssh.log").read_text()

    # A week on, the run that starts the log anew makes the new file and
    # the compressed one for the operator too.
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() - 8 * 86400))
    with open(logs / "rovial_ssh.log", "r+") as f:
        f.write(stamp)
    made = made_by(["cfg", "gen"])
    assert any(p.name.endswith(".log.gz") for p in made), made
    current = logs / "rovial_ssh.log"
    assert stamp not in current.read_text() and (current.stat().st_uid, current.stat().st_gid) == (NOBODY, NOBODY)


def test_back_dated_log_is_rotated_and_gzipped(rovial, home):
    logs = home / ".morvane" / "logs"
    logs.mkdir(parents=True)
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() - 8 * 86400))
    (logs / "rovial_ssh.log").write_text(f"{stamp} | INFO | old record\n")
    rovial("-v", check=0)
    rotated = sorted(p for p in logs.iterdir() if p.name != "rovial_ssh.log")
    assert len(rotated) == 1 and rotated[0].name.endswith(".log.gz")
    subprocess.run(["gzip", "-t", str(rotated[0])], check=True)
    assert "old record" not in (logs / "rovial_ssh.log").read_text()


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_unopenable_log_file_does_not_stop_the_program(rovial, home, kind):
    log_file = home / ".morvane" / "logs" / "rovial_ssh.log"
    log_file.parent.mkdir(parents=True)
    if kind == "directory":
        log_file.mkdir()
    else:
        os.mkfifo(log_file)
    result = rovial("-v", check=0, timeout=20)
    assert VERSION_LINE.fullmatch(result.stdout)
    assert len(result.stderr.strip().splitlines()) == 1 and "log" in result.stderr
    if kind == "fifo":
        assert "not a regular file" in result.stderr


@pytest.mark.parametrize("link", [".morvane", ".morvane/logs"])
def test_a_linked_log_path_is_refused_and_nothing_behind_it_changes(rovial, home, tmp_path, link):
    victim = tmp_path / "victim"
    victim.mkdir(mode=0o700)
    (victim / "keep").write_text("precious")
    (home / link).parent.mkdir(parents=True, exist_ok=True)
    (home / link).symlink_to(victim)
    result = rovial("-v", env={"SUDO_UID": 12345, "SUDO_GID": 23456}, check=0)
    assert VERSION_LINE.fullmatch(result.stdout)
    assert result.stderr == (f"Warning: SSH log file disabled: {home / link} is a symbolic link; "
                             "not following it\n")
    assert sorted(os.listdir(victim)) == ["keep"]
    st = victim.stat()
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (os.getuid(), 0o700)


def tree(path):
    return sorted((str(p.relative_to(path)), p.is_dir()) for p in path.rglob("*"))


NO_HOME = "no usable home directory (HOME is '{}')"


@pytest.mark.parametrize("home_value", ["", "relative/home"])
@pytest.mark.parametrize("args, status, stderr", [
    # Commands that do not need the home: no word of it while nothing is logged...
    (["-v"], 0, ""),
    (["--help"], 0, ""),
    # ...and one warning once a record is lost.
    (["cfg", "gen", "0", "certs"], 0, "Warning: SSH log file disabled: " + NO_HOME + "\n"),
    # Commands that need it say so once, and never look in the working directory.
    (["topic", "list", "--timeout", "0.1"], 1, "Error discovering topics: " + NO_HOME + "\n"),
    (["doctor", "check"], 1, "Error: " + NO_HOME + "\n"),
    (["remote", "gen-key", "--password", "key password 1"], 1, "Error: " + NO_HOME + "\n"),
])
def test_an_unusable_home_is_one_rule_said_once(rovial, tmp_path, home_value, args, status, stderr):
    cwd = tmp_path / "cwd"
    # What the empty or relative HOME would name, and a certificate directory.
    decoy = cwd / home_value / ".morvane" / "comm" / "zenoh" / "decoy"
    decoy.mkdir(parents=True)
    (decoy / "zenoh_peer_config.json5").write_text("{}")
    (cwd / "certs").mkdir()
    for name in ("private_key.pem", "public_cert.pem", "ca_public_cert.pem"):
        (cwd / "certs" / name).write_text("")
    before = tree(cwd)
    result = rovial(*args, env={"HOME": home_value}, cwd=cwd, input="", timeout=60, check=status)
    assert result.stderr == stderr.format(home_value)
    assert "decoy" not in result.stdout
    made = sorted(set(tree(cwd)) - set(before))
    assert made == ([("certs/zenoh_peer_config.json5", False)] if args[0] == "cfg" else [])


