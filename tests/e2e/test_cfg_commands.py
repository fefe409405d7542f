import json
import os
import socket

import pytest

REQUIRED = ["private_key.pem", "public_cert.pem", "ca_public_cert.pem"]


def install_root(home):
    return home / ".morvane" / "comm" / "zenoh"


def cert_dir(home, name, files=REQUIRED):
    d = install_root(home) / name
    d.mkdir(parents=True)
    for f in files:
        (d / f).write_text("")
    return d


def test_gen_with_one_directory_asks_nothing(rovial, home):
    d = cert_dir(home, "robot-a")
    result = rovial("cfg", "gen", input="", check=0)
    assert result.stdout.splitlines() == [
        "No certificate directory specified. Selecting from available options...",
        f"Using certificate directory: {d}",
        "Generating Zenoh configuration...",
        f"Generated config at {d}/zenoh_peer_config.json5",
        "✅ Configuration generated successfully!",
    ]
    doc = json.loads((d / "zenoh_peer_config.json5").read_text())
    assert doc["listen"]["endpoints"] == ["tls/0.0.0.0:0"]


def test_gen_with_two_directories_prompts_in_directory_order(rovial, home):
    a, b = cert_dir(home, "robot-a"), cert_dir(home, "robot-b")
    (install_root(home) / "loose-file").write_text("")
    order = [e.name for e in os.scandir(install_root(home)) if e.is_dir()]
    result = rovial("cfg", "gen", input="x\n2\n", check=0)
    lines = result.stdout.splitlines()
    assert lines[1] == f"Found 2 certificate directories in {install_root(home)}:"
    assert lines[2:4] == [f"  1. {order[0]}", f"  2. {order[1]}"]
    chosen = install_root(home) / order[1]
    assert any(line.endswith(f"Using certificate directory: {chosen}") for line in lines)
    assert (chosen / "zenoh_peer_config.json5").exists()
    assert not (install_root(home) / order[0] / "zenoh_peer_config.json5").exists()


@pytest.mark.parametrize("answer, message", [
    ("0\n", "Configuration Error: Invalid choice: 0. Please select 1-2"),
    ("3\n", "Configuration Error: Invalid choice: 3. Please select 1-2"),
    # The integer typed, as the integer it is.
    ("+04\n", "Configuration Error: Invalid choice: 4. Please select 1-2"),
    ("-0\n", "Configuration Error: Invalid choice: 0. Please select 1-2"),
    ("-007\n", "Configuration Error: Invalid choice: -7. Please select 1-2"),
    ("000123456789012345678901234567890\n",
     "Configuration Error: Invalid choice: 123456789012345678901234567890. Please select 1-2"),
    ("", 'No terminal to ask "Please select which certificate directory to use (enter the number)"; '
         "give the directory as CERT_PATH"),
])
def test_gen_selection_refusals(rovial, home, answer, message):
    cert_dir(home, "robot-a"), cert_dir(home, "robot-b")
    result = rovial("cfg", "gen", input=answer, check=1)
    assert result.stderr == message + "\n"


def test_gen_given_directory_checks(rovial, home, tmp_path):
    partial = tmp_path / "partial"
    partial.mkdir()
    (partial / "private_key.pem").write_text("")
    result = rovial("cfg", "gen", "0", partial, check=1)
    assert result.stderr == (f"Configuration Error: Missing required certificate files in {partial}: "
                             "public_cert.pem, ca_public_cert.pem\n")
    result = rovial("cfg", "gen", "0", tmp_path / "none", check=1)
    assert result.stderr == f"Configuration Error: Certificate directory not found: {tmp_path / 'none'}\n"
    good = tmp_path / "good"
    good.mkdir()
    for f in REQUIRED:
        (good / f).write_text("")
    # Any integer is the command's to refuse, even one too wide for a port.
    for port in ["1023", "65536", "99999999999"]:
        result = rovial("cfg", "gen", port, good, check=1)
        assert result.stdout.splitlines() == [f"Using certificate directory: {good}"]
        assert result.stderr == (f"Configuration Error: Port {port} is invalid. Please use a port between 1024 and "
                                 "65535, or 0 for automatic selection.\n")
    # The install directory need not exist for a given directory.
    rovial("cfg", "gen", "0", good, "--name", "custom", check=0)
    assert (good / "custom.json5").exists()
    rovial("cfg", "gen", "notaport", check=2)


def test_an_error_keeps_outside_text_on_its_line_and_the_programs_steps_as_lines(rovial, home, tmp_path):
    missing = tmp_path / "none\nFAKE: row"
    result = rovial("cfg", "gen", "0", missing, check=1)
    shown = str(missing).replace("\n", "\\n")
    assert result.stderr == f"Configuration Error: Certificate directory not found: {shown}\n"
    empty = cert_dir(home, "lf\nFAKE: row", files=[])
    result = rovial("cfg", "gen", check=1)
    shown = str(empty).replace("\n", "\\n")
    assert result.stderr == f"Validation Error: Private key not found: {shown}/private_key.pem\n"

    good = cert_dir(home, "good")
    with socket.socket() as held:
        held.bind(("0.0.0.0", 0))
        held.listen()
        port = held.getsockname()[1]
        result = rovial("cfg", "gen", str(port), good, check=1)
    assert result.stderr.splitlines() == [
        f"Validation Error: Port {port} is already in use.",
        "To find and kill the process using this port, run:",
        f"    sudo lsof -i :{port} | grep LISTEN",
        "    sudo kill <PID>",
    ]


def test_gen_chosen_directory_without_files_fails_in_generator(rovial, home):
    d = install_root(home) / "empty"
    d.mkdir(parents=True)
    result = rovial("cfg", "gen", check=1)
    assert result.stderr == f"Validation Error: Private key not found: {d}/private_key.pem\n"


def test_list(rovial, home):
    result = rovial("cfg", "list", check=1)
    assert result.stderr == f"Install directory {install_root(home)} does not exist.\n" and result.stdout == ""
    root = install_root(home)
    root.mkdir(parents=True)
    result = rovial("cfg", "list", check=0)
    assert result.stdout == "No Zenoh configuration files found.\nGenerate one using: rovial cfg gen\n"
    for rel in ["robot-b/zenoh_peer_config.json5", "robot-a/deep/zenoh_peer_config_2.json5",
                "zenoh_peer_config.json5", "robot-a/other.json5", "robot-a/zenoh_peer_config.json"]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("{}")
    result = rovial("cfg", "list", check=0)
    assert result.stdout.splitlines() == [
        "Found 3 configuration file(s):",
        "  📄 robot-a/deep/zenoh_peer_config_2.json5",
        "  📄 robot-b/zenoh_peer_config.json5",
        "  📄 zenoh_peer_config.json5",
    ]


def test_gen_prints_paths_with_markup_characters_as_they_are(rovial, home, tmp_path):
    d = tmp_path / "d[bold]x \\[red] [link=x]"
    d.mkdir()
    for f in REQUIRED:
        (d / f).write_text("")
    rovial("cfg", "gen", "0", d, check=0)
    result = rovial("cfg", "gen", "0", d, check=0)
    assert result.stdout.splitlines()[2:4] == [f"Removed existing config file: {d}/zenoh_peer_config.json5",
                                               f"Generated config at {d}/zenoh_peer_config.json5"]


def test_gen_refuses_a_ca_certificate_that_is_no_regular_file(rovial, home, tmp_path):
    d = tmp_path / "fifo-ca"
    d.mkdir()
    for f in REQUIRED[:2]:
        (d / f).write_text("")
    os.mkfifo(d / "ca_public_cert.pem")
    result = rovial("cfg", "gen", "0", d, timeout=20, check=1)
    assert result.stderr == f"Validation Error: Not a regular file: '{d}/ca_public_cert.pem'\n"


@pytest.mark.parametrize("command, error", [
    (["gen"], "Configuration Error: no usable home directory (HOME is '')"),
    (["list"], "Error listing configurations: no usable home directory (HOME is '')"),
])
def test_an_empty_home_is_no_install_directory(rovial, tmp_path, command, error):
    # The working directory holds what an empty HOME would point at.
    cwd = tmp_path / "cwd"
    relative = cert_dir(cwd, "robot-a")
    (relative / "zenoh_peer_config.json5").write_text("{}")
    result = rovial("cfg", *command, env={"HOME": ""}, cwd=cwd, input="", check=1)
    assert result.stderr == error + "\n"
    assert (relative / "zenoh_peer_config.json5").read_text() == "{}"


@pytest.mark.parametrize("name", ["../../evil", "sub/name", "/abs", ".", "..", ""])
def test_gen_refuses_a_name_that_is_no_plain_file_name(rovial, home, name):
    cert_dir(home, "robot-a")
    victim = install_root(home).parent / "evil.json5"  # where "../../evil" would write
    victim.write_text("keep")
    comm = install_root(home).parent
    before = sorted(comm.rglob("*"))
    result = rovial("cfg", "gen", "-n", name, input="", check=1)
    assert result.stdout == ""
    assert result.stderr == (f"Validation Error: Invalid configuration name '{name}': give a plain file name, "
                             "without '/' and other than '.' or '..'\n")
    assert sorted(comm.rglob("*")) == before and victim.read_text() == "keep"


def test_gen_names_a_directory_path_that_json_cannot_hold(rovial, home, tmp_path):
    import subprocess
    from conftest import base_env
    # Bytes that are no UTF-8, as another locale may name a directory.
    d = tmp_path / os.fsdecode(b"caf\xe9")
    d.mkdir()
    for f in REQUIRED:
        (d / f).write_text("")
    result = subprocess.run(rovial.argv(["cfg", "gen", "0", d]), env=base_env(home), cwd=home,
                            capture_output=True, timeout=60)
    assert result.returncode == 1
    shown = f"{tmp_path}/caf\ufffd/ca_public_cert.pem".encode()
    assert result.stderr == (b"Validation Error: Cannot write the Zenoh configuration: '" + shown +
                             b"' is not valid UTF-8\n")
    assert sorted(p.name for p in d.iterdir()) == sorted(REQUIRED)
