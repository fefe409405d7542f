import hashlib
import os
import subprocess

import pytest

from conftest import ADMIN_HASH, ADMIN_PASSWORD, ROVIAL

HASH_TOOL = os.path.join(os.path.dirname(ROVIAL), "rovial-admin-hash")

GUARDED = ["cert", "admin_pack", "rovial_output/certs", "rovial_output/ca"]


@pytest.fixture
def trees(home):
    (home / "rovial_output" / "certs").mkdir(parents=True)
    (home / "rovial_output" / "ca").mkdir()


def test_right_key_in_environment_passes_silently(rovial, trees):
    result = rovial(*GUARDED, env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, check=0)
    assert "administrative" not in result.stdout and result.stderr == ""


def test_wrong_key_then_three_wrong_answers(rovial, home, trees):
    result = rovial(*GUARDED, input="a\nb\nc\n", env={"ROVIAL_ADMIN_KEY": "wrong"}, check=1)
    assert result.stderr == ("Warning: Invalid admin key in environment variable.\n"
                             "Invalid password. 2 attempt(s) remaining.\n"
                             "Invalid password. 1 attempt(s) remaining.\n"
                             "Invalid password. Access denied.\n"
                             "\nAdmin access denied.\n"
                             "Tip: You can also set the ROVIAL_ADMIN_KEY environment variable.\n")
    assert result.stdout.startswith("Falling back to password prompt...\n\n"
                                    "This command requires administrative access.\n")
    assert not (home / "rovial_output" / "packages").exists()


@pytest.mark.parametrize("key, way", [
    (None, "set ROVIAL_ADMIN_KEY to give it"),
    ("", "set ROVIAL_ADMIN_KEY to give it"),
    ("wrong", "the key given in ROVIAL_ADMIN_KEY is wrong"),
], ids=["unset", "empty", "wrong"])
def test_no_terminal_to_ask_says_what_to_do_about_the_key(rovial, home, trees, key, way):
    result = rovial(*GUARDED, input="", env={"ROVIAL_ADMIN_KEY": key}, check=1)
    warning = ["Warning: Invalid admin key in environment variable."] if key else []
    assert result.stderr.splitlines() == [*warning, "", "Operation cancelled.",
                                          f'No terminal to ask "Enter admin password"; {way}']
    assert not (home / "rovial_output" / "packages").exists()


@pytest.mark.parametrize("env", [{}, {"ROVIAL_ADMIN_KEY": ""}])
def test_right_answer_at_second_prompt(rovial, home, trees, env):
    result = rovial(*GUARDED, input=f"nope\n{ADMIN_PASSWORD}\n", env=env, check=0)
    assert result.stderr == "Invalid password. 2 attempt(s) remaining.\n"
    assert "✓ Admin access granted.\n\n" in result.stdout
    assert "Warning" not in result.stdout + result.stderr
    assert (home / "rovial_output" / "packages" / "certs_admin.zip").exists()


def test_three_wrong_answers_on_a_terminal(rovial, home, trees):
    proc = rovial.pty(*GUARDED)
    for n, answer in enumerate(("one", "two", "three")):
        # Answer each prompt only once it shows: typed between two prompts,
        # while echo is on, the answer would be echoed by the terminal.
        shown = "" if n == 0 else f"Invalid password. {3 - n} attempt(s) remaining.\r\n"
        proc.read_until(shown + "Enter admin password: ")
        proc.send(answer + "\n")
    assert proc.wait() == 1
    assert "Admin access denied." in proc.text
    assert "three" not in proc.text  # hidden input is not echoed
    assert not (home / "rovial_output" / "packages").exists()


def test_interrupt_at_prompt_cancels(rovial, trees):
    proc = rovial.pty(*GUARDED)
    proc.read_until("Enter admin password: ")
    proc.interrupt()
    assert proc.wait() == 1
    assert "Operation cancelled." in proc.text and "Admin access denied." in proc.text


@pytest.mark.parametrize("settings", [
    "",
    "# admin_hash = " + ADMIN_HASH + "\n",
    "admin_hash = " + ADMIN_HASH.upper() + "\n",
    "admin_hash = " + ADMIN_HASH[:-1] + "\n",
])
def test_missing_or_malformed_digest_refuses(rovial, home, trees, settings):
    rovial.settings = settings
    result = rovial(*GUARDED, env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, check=1)
    assert len(result.stderr.splitlines()) == 1
    assert "admin_hash" in result.stderr and "/etc/morvane/rovial.conf" in result.stderr
    assert not (home / "rovial_output" / "packages").exists()


def test_help_never_reaches_the_check(rovial, trees):
    result = rovial("cert", "admin_pack", "--help", check=0)
    assert "administrative" not in result.stdout
    rovial("cert", "admin_pack", check=2)


@pytest.mark.parametrize("owner, mode, padding, refusal", [
    (65534, 0o644, 0, "the file must be owned by root and writable by root only (mode 0644 or stricter)"),
    (0, 0o664, 0, "the file must be owned by root and writable by root only (mode 0644 or stricter)"),
    (0, 0o646, 0, "the file must be owned by root and writable by root only (mode 0644 or stricter)"),
    (0, 0o644, 70_000, "larger than 65536 bytes"),
    (0, 0o600, 0, None),
], ids=["other-owner", "group-writable", "world-writable", "too-large", "root-only"])
def test_settings_file_anyone_else_could_change_is_refused(rovial, home, trees, owner, mode, padding, refusal):
    rovial.settings = "#" * padding + "\n" + rovial.settings
    rovial.settings_owner, rovial.settings_mode = owner, mode
    result = rovial(*GUARDED, env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, timeout=20)
    packed = (home / "rovial_output" / "packages" / "certs_admin.zip").exists()
    if refusal is None:
        assert result.returncode == 0 and packed, result.stderr
    else:
        assert result.returncode == 1 and not packed
        assert result.stderr == f"Cannot read /etc/morvane/rovial.conf: {refusal}\n"


def test_hash_tool_prints_the_line_the_settings_file_takes(rovial, home, trees):
    result = subprocess.run([HASH_TOOL], input="pw\npw\n", capture_output=True, text=True, check=True)
    digest = hashlib.sha256(b"pw").hexdigest()
    assert result.stdout.endswith(f"\nSHA256 Hash: {digest}\n\nAdd this to your admin_auth or configuration:\n"
                                  f"admin_hash = {digest}\n")
    # Pasted as printed, the line makes "pw" the administrator password.
    rovial.settings = result.stdout.splitlines()[-1] + "\n"
    rovial(*GUARDED, env={"ROVIAL_ADMIN_KEY": "pw"}, check=0)
    assert (home / "rovial_output" / "packages" / "certs_admin.zip").exists()


@pytest.mark.parametrize("args, status", [(["--help"], 0), (["-h"], 0), (["--bogus"], 2), (["extra"], 2)])
def test_hash_tool_answers_its_command_line_without_asking(args, status):
    result = subprocess.run([HASH_TOOL, *args], input="pw\npw\n", capture_output=True, text=True, timeout=20)
    assert result.returncode == status, (result.stdout, result.stderr)
    assert "Enter password" not in result.stdout + result.stderr
    assert "admin_hash = " not in result.stdout
    if status == 0:
        assert result.stdout.startswith("Asks for a password") and "Usage: rovial-admin-hash" in result.stdout
        assert result.stderr == ""
    else:
        assert result.stdout == "" and args[0] in result.stderr
