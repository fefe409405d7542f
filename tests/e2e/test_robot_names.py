"""robot set_name and clear_name on this computer: the environment file and
the login profile, as root and as an unprivileged user."""

import os
import re
import shlex
import subprocess

import pytest

from robot_env import NOBODY, PROFILE_TEXT, RobotDirs, RobotRunner, mode

NAME = "kx/zt0123456789-1"


@pytest.fixture
def dirs(tmp_path):
    return RobotDirs(tmp_path / "etc")


@pytest.fixture
def robot(home, dirs):
    return RobotRunner(home, dirs)


def set_lines(name):
    return ["Robot name set to: " + name,
            "Note: The new name will take effect after system restart or re-login",
            "To apply immediately for current session, run:",
            "  export ROBOT_NAME=" + shell_word(name)]


def shell_word(text):
    return "'" + text.replace("'", "'\\''") + "'"


def pasted_value(hint_line, cwd):
    """ROBOT_NAME as a shell sees it after the hint line is pasted into it."""
    script = hint_line + '\nprintf %s "$ROBOT_NAME"'
    return subprocess.run(["bash", "-c", script], cwd=cwd, capture_output=True, check=True).stdout


CLEARED = ("Robot name cleared successfully.\n"
           "Note: The change will take effect after system restart or re-login\n"
           "To apply immediately for current session, run:\n"
           "  unset ROBOT_NAME\n")


def test_set_name_replaces_the_name_line_and_clear_name_removes_it(robot, dirs):
    dirs.env_file.write_bytes(b"FOO=1\n  BAR=2  \n\nROBOT_NAME=old\n# note\nROBOT_NAME=older\nLAST=x")
    dirs.env_file.chmod(0o600)
    dirs.profile.write_text("stale\n")
    dirs.profile.chmod(0o700)

    run = robot("robot", "set_name", NAME, check=0)
    assert run.stdout.splitlines() == set_lines(NAME)
    assert run.stderr == ""
    assert dirs.env_file.read_bytes() == f"FOO=1\nBAR=2\n\n# note\nLAST=x\nROBOT_NAME={NAME}\n".encode()
    assert dirs.profile.read_text() == PROFILE_TEXT
    assert (mode(dirs.env_file), mode(dirs.profile)) == (0o644, 0o644)
    assert sorted(os.listdir(dirs.env_dir)) == ["99-morvane-robot.conf"]
    assert sorted(os.listdir(dirs.profile_dir)) == ["10-morvane-robot.sh"]
    assert dirs.login_value() == NAME.encode()
    assert dirs.login_value("LAST") == b"x"
    assert dirs.login_value("BAR") == b"2"

    dirs.env_file.chmod(0o600)
    run = robot("robot", "clear_name", check=0)
    assert run.stdout == CLEARED
    assert dirs.env_file.read_bytes() == b"FOO=1\nBAR=2\n\n# note\nLAST=x\n"
    assert mode(dirs.env_file) == 0o644

    run = robot("robot", "clear_name", check=0)
    assert (run.stdout, run.stderr) == ("No robot name is set.\n", "")


def lines(text):
    """The lines of `text`, each ended by a line feed: a Unicode line or
    paragraph separator in one is no line end to a terminal."""
    assert text.endswith("\n") or not text, text
    return text.split("\n")[:-1]


@pytest.mark.parametrize("name", ["a b  c", "it's", '"quoted"', "$HOME", "`id`", "x;y&z|w", "a=b", "\\t%s", "ü", "",
                                  "kx/$(touch pasted)", "kx/a'b\"c", "!!", "\\", "kx/a\u2028bc", "kx/\u2029b\u2028"])
def test_login_shell_and_pasted_hint_get_a_hostile_name_back_exactly(robot, dirs, tmp_path, name):
    run = robot("robot", "set_name", name, check=0)
    assert lines(run.stdout) == set_lines(name)
    assert dirs.env_file.read_bytes() == f"ROBOT_NAME={name}\n".encode()
    assert dirs.login_value() == name.encode()
    assert pasted_value(lines(run.stdout)[-1], tmp_path) == name.encode()
    assert not (tmp_path / "pasted").exists()


def test_hints_give_back_a_name_that_is_no_utf8_text_exactly(robot, dirs, nobody_home, tmp_path):
    """Its bytes cannot show as they are: the hints write them as escapes that
    the shell reads back, on the hint's one line."""
    name = b"kx/\xff\xc3(\xe2\xa0"
    run = robot("robot", "set_name", os.fsdecode(name), check=0)
    assert dirs.env_file.read_bytes() == b"ROBOT_NAME=" + name + b"\n"
    assert pasted_value(lines(run.stdout)[-1], tmp_path) == name

    as_nobody = RobotRunner(nobody_home, dirs, as_user=NOBODY)
    hint = lines(as_nobody("robot", "set_name", os.fsdecode(name)).stdout)[-1]
    words = hint.removeprefix("Please run: sudo `which rovial` robot set_name ")
    assert words != hint and "\n" not in words
    pasted = subprocess.run(["bash", "-c", f"printf '%s\\0' {words}"], capture_output=True, check=True).stdout
    assert pasted == name + b"\0"


@pytest.mark.parametrize("name, found", [
    ("a\nEVIL=1", "U+000A"), ("a\rb", "U+000D"), ("kx/\x1b]0;owned\x07", "U+001B"), ("a\tb", "U+0009"),
    ("kx/\u009b2J", "U+009B"), ("a\x7f", "U+007F"),
])
def test_set_name_refuses_a_name_with_a_control_character(robot, dirs, name, found):
    dirs.env_file.write_text("FOO=1\n")
    run = robot("robot", "set_name", name, check=1)
    assert (run.stdout, run.stderr) == ("", "Error setting robot name: The robot name must not contain "
                                            f"a control character such as a line break or escape ({found})\n")
    assert dirs.env_file.read_text() == "FOO=1\n"
    assert not dirs.profile.exists()


LONGEST = "kx/" + "ü" * 126  # 255 bytes


@pytest.mark.parametrize("name, status", [(LONGEST, 0), (LONGEST + "1", 1), ("kx/" + "1" * 30000, 1)])
def test_set_name_takes_names_of_at_most_255_bytes(robot, dirs, name, status):
    dirs.env_file.write_text("FOO=1\n")
    run = robot("robot", "set_name", name, check=status)
    if status == 0:
        assert run.stdout.splitlines() == set_lines(name)
        assert dirs.env_file.read_text() == f"FOO=1\nROBOT_NAME={name}\n"
        return
    assert (run.stdout, run.stderr) == ("", "Error setting robot name: The robot name must be at most 255 bytes long\n")
    assert dirs.env_file.read_text() == "FOO=1\n"
    assert not dirs.profile.exists()


def test_set_name_without_a_name_generates_one(robot, dirs):
    run = robot("robot", "set_name", check=0)
    lines = run.stdout.splitlines()
    generated = [line for line in lines if line.startswith("Generated unique robot name based on hardware: ")]
    assert len(generated) == 1
    name = generated[0].split(": ", 1)[1]
    # The namespace's host name carries no model word, so the version is 1.
    assert re.fullmatch(r"kx/zt[0-9a-f]{10}-1|robot-fallback-[0-9a-f]{12}", name), name
    assert lines[lines.index(generated[0]) + 1:] == set_lines(name)
    assert dirs.env_file.read_text() == f"ROBOT_NAME={name}\n"
    again = robot("robot", "set_name", check=0)
    if name.startswith("kx/"):
        assert f"Generated unique robot name based on hardware: {name}" in again.stdout.splitlines()


def test_set_name_reports_a_profile_write_failure_after_writing_the_environment_file(robot, dirs):
    dirs.profile_read_only = True
    run = robot("robot", "set_name", NAME, check=1)
    assert run.stdout == ""
    assert run.stderr == f"Error setting robot name: Read-only file system: '/etc/profile.d/10-morvane-robot.sh'\n"
    assert dirs.env_file.read_text() == f"ROBOT_NAME={NAME}\n"


@pytest.mark.parametrize("content, left", [
    (b"ROBOT_NAME=a\nROBOT_NAME=b\n", None),
    (b"\nROBOT_NAME=a\n\n", b"\n\n"),
    (b"FOO=1\nROBOT_NAME=x\nBAR=2  ", b"FOO=1\nBAR=2  "),
])
def test_clear_name_keeps_the_other_lines_or_deletes_the_file(robot, dirs, content, left):
    dirs.env_file.write_bytes(content)
    dirs.profile.write_text(PROFILE_TEXT)
    run = robot("robot", "clear_name", check=0)
    assert run.stdout == CLEARED
    if left is None:
        assert not dirs.env_file.exists()
    else:
        assert dirs.env_file.read_bytes() == left
    assert dirs.profile.read_text() == PROFILE_TEXT


def test_clear_name_without_a_name_line_leaves_the_file(robot, dirs):
    dirs.env_file.write_bytes(b" ROBOT_NAME=indented\n")
    dirs.env_file.chmod(0o600)
    run = robot("robot", "clear_name", check=0)
    assert (run.stdout, run.stderr) == ("No robot name is set.\n", "")
    assert dirs.env_file.read_bytes() == b" ROBOT_NAME=indented\n"
    assert mode(dirs.env_file) == 0o600


@pytest.mark.parametrize("args, hint", [
    (["set_name", NAME], f"robot set_name {NAME}"),
    (["set_name", "kx/$(id)"], "robot set_name 'kx/$(id)'"),
    (["set_name"], "robot set_name "),
    # A name that reads as an option follows "--", as it had to be given.
    (["set_name", "--", "-rf"], "robot set_name -- -rf"),
    (["set_name", "--", "--help"], "robot set_name -- --help"),
    (["set_name", "--", NAME], f"robot set_name {NAME}"),
    # An empty name is a name: without it the command would make one up.
    (["set_name", ""], "robot set_name ''"),
    (["set_name", "kx/a\u2028b"], "robot set_name 'kx/a\u2028b'"),
    (["clear_name"], "robot clear_name"),
])
def test_local_name_commands_need_root(nobody_home, dirs, args, hint):
    dirs.env_file.write_text("ROBOT_NAME=old\n")
    as_nobody = RobotRunner(nobody_home, dirs, as_user=NOBODY)
    run = as_nobody("robot", *args)
    assert run.returncode == 1
    assert run.stdout == f"This command requires root privileges.\nPlease run: sudo `which rovial` {hint}\n"
    assert run.stderr == ""
    assert dirs.env_file.read_text() == "ROBOT_NAME=old\n"
    assert not dirs.profile.exists()
    # Pasted as printed, the command asks for the same thing again.
    assert as_nobody(*shlex.split(hint)).stdout == run.stdout


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
@pytest.mark.parametrize("args, error", [
    (["set_name", NAME], "Error setting robot name: "),
    (["clear_name"], "Error reading environment file: "),
])
def test_name_commands_refuse_an_environment_file_that_is_no_regular_file(robot, dirs, kind, args, error):
    if kind == "fifo":
        os.mkfifo(dirs.env_file)
    else:
        dirs.env_file.symlink_to("/dev/zero")
    run = robot("robot", *args, check=1, timeout=20)
    assert run.stdout == ""
    assert run.stderr == f"{error}Not a regular file: '/etc/environment.d/{dirs.env_file.name}'\n"
    assert not dirs.profile.exists()
