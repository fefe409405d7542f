import fcntl
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import ADMIN_PASSWORD, Runner, base_env, kill_after_rename
from full_disk import PAGE, full_disk

ADMIN = {"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """One store for the module: an unprotected CA and two issued devices (RSA-4096 costs seconds)."""
    home = tmp_path_factory.mktemp("certs") / "home"
    home.mkdir()
    run = Runner(home)
    result = run("cert", "gen", "robot1", input="n\n", env=ADMIN, check=0)
    assert result.stdout.splitlines() == [
        "Would you like to set a password for the new CA? [Y/n]: Proceeding without CA password",
        "Generated certificates in rovial_output/certs/robot1",
    ]
    run("cert", "gen", "robot2", input="n\n", env=ADMIN, check=0)
    return home


@pytest.fixture
def run(workdir):
    return Runner(workdir)


def openssl(*args, **kw):
    return subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True, **kw)


def test_second_gen_keeps_the_ca_when_answered_no(run, workdir):
    ca_cert = workdir / "rovial_output/ca/ca_public_cert.pem"
    before = ca_cert.read_bytes()
    result = run("cert", "gen", "robot3", input="n\n", env=ADMIN, check=0)
    assert result.stdout.splitlines() == [
        "Found existing CA in rovial_output/ca",
        "Delete existing CA and create a new one? [y/N]: Will use existing CA from rovial_output/ca",
        "Generated certificates in rovial_output/certs/robot3",
    ]
    assert ca_cert.read_bytes() == before
    verify = openssl("verify", "-CAfile", ca_cert, workdir / "rovial_output/certs/robot3/public_cert.pem")
    assert verify.returncode == 0, verify.stderr


@pytest.mark.parametrize("env, lines", [
    # The administrator check cancels as it does on Ctrl+C, then says how to answer.
    ({}, ["", "Operation cancelled.", 'No terminal to ask "Enter admin password"; set ROVIAL_ADMIN_KEY to give it']),
    (ADMIN, ['No terminal to ask "Delete existing CA and create a new one?"; '
             "give --existing-ca to keep it, or answer y or n on standard input"]),
])
def test_a_prompt_without_terminal_names_the_question_and_the_way_around(run, workdir, env, lines):
    result = run("cert", "gen", "robot4", input="", env=env, check=1)
    assert result.stderr.splitlines() == lines
    assert not (workdir / "rovial_output/certs/robot4").exists()


def test_gen_refused_without_admin_creates_nothing(rovial, home):
    proc = rovial.pty("cert", "gen", "x")
    for answer in ("a", "b", "c"):
        proc.read_until("Enter admin password: ")
        proc.send(answer + "\n")
    assert proc.wait() == 1
    assert "Admin access denied." in proc.text
    assert not (home / "rovial_output").exists()


@pytest.mark.parametrize("existing_ca", ["nowhere", "dangling"])
def test_gen_with_existing_ca_missing(rovial, home, existing_ca):
    (home / "dangling").symlink_to(home / "gone")
    result = rovial("cert", "gen", "x", "--existing-ca", existing_ca, env=ADMIN, check=1)
    assert result.stderr == f"Error: CA directory not found at {existing_ca}\n"
    assert result.stdout == ""
    assert not (home / "rovial_output").exists()


@pytest.mark.parametrize("command, arguments", [
    ("gen", "[NAME]"), ("revoke", "CERT_PATH"), ("validate", "CERT_PATH"), ("pack", "CERT_DIR CA_DIR"),
    ("admin_pack", "CERT_DIR CA_DIR"), ("unpack", "PACKAGE_FILE"),
])
def test_usage_shows_arguments_in_upper_case(rovial, command, arguments):
    usage = rovial("cert", command, "--help", check=0).stdout.splitlines()[0]
    assert usage == f"Usage: rovial cert {command} [OPTIONS] {arguments}"


def test_new_ca_with_generated_password_then_replaced(rovial, home):
    # yes, yes (generated), yes (proceed)
    result = rovial("cert", "gen", "dev", input="y\ny\ny\n", env=ADMIN, check=0)
    match = re.search(r"^PASSWORD: (.*)$", result.stdout, re.M)
    assert match and len(match.group(1)) == 16
    password = match.group(1)
    assert "\x1b" not in result.stdout
    assert "Creating new CA with provided password" in result.stdout
    key = home / "rovial_output/ca/ca_private_key.pem"
    assert "ENCRYPTED PRIVATE KEY" in key.read_text()
    assert openssl("pkey", "-in", key, "-passin", f"pass:{password}", "-noout").returncode == 0
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    # Deleting the CA removes its entries as files: a directory there is the
    # operator's, and it refuses the replacement before anything is asked.
    (home / "rovial_output/ca/sub").mkdir()
    (home / "rovial_output/ca/sub/file").write_text("x")
    (home / "rovial_output/ca/NOTES.txt").write_text("notes\n")
    before = key.read_bytes()
    result = rovial("cert", "gen", "dev2", input="y\nn\n", env=ADMIN, check=1)
    assert result.stderr == f"Failed to generate certificate: Is a directory: 'rovial_output/ca/sub'\n"
    assert result.stdout.splitlines()[-1] == "Delete existing CA and create a new one? [y/N]: "
    assert (home / "rovial_output/ca/sub/file").read_text() == "x" and key.read_bytes() == before
    # Without it, a second gen answered yes deletes the CA (and the other files) and makes a new one without password.
    shutil.rmtree(home / "rovial_output/ca/sub")
    result = rovial("cert", "gen", "dev2", input="y\nn\n", env=ADMIN, check=0)
    assert "Existing CA deleted" in result.stdout
    assert not (home / "rovial_output/ca/NOTES.txt").exists()
    assert "ENCRYPTED" not in key.read_text()


def test_custom_password_after_declining_generated_one(rovial, home):
    result = rovial("cert", "gen", "dev", input="y\ny\nn\nsecret-pw\nsecret-pw\n", env=ADMIN, check=0)
    assert "Let's create a custom password instead..." in result.stdout
    key = home / "rovial_output/ca/ca_private_key.pem"
    assert openssl("pkey", "-in", key, "-passin", "pass:secret-pw", "-noout").returncode == 0


def test_revoke_list_and_validate(run, workdir):
    cert2 = "rovial_output/certs/robot2/public_cert.pem"
    cert1 = "rovial_output/certs/robot1/public_cert.pem"
    result = run("cert", "validate", cert1, check=0)
    assert result.stdout == "Certificate is valid\n"

    result = run("cert", "ls-revoked", check=0)
    assert result.stdout == "Revoked certificates:\n"

    run("cert", "revoke", cert2, env=ADMIN, check=0)
    end = openssl("x509", "-in", workdir / cert2, "-noout", "-enddate", "-dateopt", "iso_8601", check=True).stdout
    expected_date = end.strip().split("=", 1)[1].replace("Z", "")
    result = run("cert", "ls-revoked", check=0)
    assert result.stdout == f"Revoked certificates:\n- robot2 (revoked on: {expected_date})\n"

    result = run("cert", "validate", cert2, check=1)
    assert result.stdout == ""
    assert result.stderr.startswith("Certificate is invalid: ") and len(result.stderr.splitlines()) == 1

    crl = workdir / "rovial_output/ca/revoked_certs.pem"
    before = crl.read_bytes()
    result = run("cert", "revoke", cert2, env=ADMIN, check=1)
    assert result.stderr == "Failed to revoke certificate: Certificate is already revoked\n"
    assert crl.read_bytes() == before


def test_validate_and_list_only_read(run, workdir, tmp_path):
    parent = tmp_path / "x"
    parent.mkdir()
    parent.chmod(0o755)
    result = run("cert", "validate", "rovial_output/certs/robot1/public_cert.pem", "--ca-dir", parent / "ca",
                 check=1)
    assert result.stderr == f"Error: CA directory not found at {parent / 'ca'}\n"
    (parent / "ca").mkdir()
    result = run("cert", "validate", "rovial_output/certs/robot1/public_cert.pem", "--ca-dir", parent / "ca",
                 check=1)
    assert len(result.stderr.splitlines()) == 1
    result = run("cert", "ls-revoked", "--ca-dir", parent / "ca", check=1)
    assert result.stderr.startswith("Failed to list revoked certificates: ")
    assert stat.S_IMODE(parent.stat().st_mode) == 0o755
    assert list((parent / "ca").iterdir()) == []
    assert sorted(p.name for p in parent.iterdir()) == ["ca"]


@pytest.mark.parametrize("command", ["validate", "revoke", "pack"])
def test_hidden_directories_of_the_operators_beside_a_certificate_stay(run, workdir, tmp_path, command):
    """Only what this program left is put right: a certificate's directory
    may hold hidden directories of other tools, of any name."""
    mine = tmp_path / "mine"
    shutil.copytree(workdir / "rovial_output/certs/robot1", mine)
    (mine / "data.txt").write_text("the operator's\n")
    for hidden in (".incoming", ".incoming.part", ".incoming.old", ".earlier.backup"):
        (mine / hidden).mkdir()
        (mine / hidden / "data.txt").write_text(f"kept in {hidden}\n")
    before = {p: p.read_bytes() for p in mine.rglob("*") if p.is_file()}
    args = {"validate": ("validate", mine / "public_cert.pem"),
            "revoke": ("revoke", mine / "public_cert.pem", "--ca-dir", tmp_path / "ca"),
            "pack": ("pack", mine, "rovial_output/ca", "--output-dir", tmp_path / "packages")}[command]
    if command == "revoke":
        shutil.copytree(workdir / "rovial_output/ca", tmp_path / "ca")
    result = run("cert", *args, env=ADMIN, check=0)
    assert "Put back" not in result.stdout + result.stderr
    assert {p: p.read_bytes() for p in mine.rglob("*") if p.is_file()} == before


def test_pack_unpack_then_openssl_verifies(run, workdir):
    run("cert", "pack", "rovial_output/certs/robot1", "rovial_output/ca", check=0)
    run("cert", "unpack", "rovial_output/packages/robot1_certs.zip", check=0)
    installed = workdir / ".morvane/comm/zenoh/robot1"
    verify = openssl("verify", "-CAfile", installed / "ca_public_cert.pem", installed / "public_cert.pem")
    assert verify.returncode == 0, verify.stderr
    key_mod = openssl("rsa", "-in", installed / "private_key.pem", "-noout", "-modulus", check=True).stdout
    cert_mod = openssl("x509", "-in", installed / "public_cert.pem", "-noout", "-modulus", check=True).stdout
    assert key_mod == cert_mod


def test_gen_refuses_an_empty_name_before_anything_is_made(rovial, home):
    result = rovial("cert", "gen", "", env=ADMIN, check=1)
    assert result.stderr == "Failed to generate certificate: the certificate name is empty\n"
    assert result.stdout == ""
    assert not (home / "rovial_output").exists()


@pytest.mark.parametrize("key_from, cert_from, reason", [
    ("certs/robot1/private_key.pem", "ca/ca_public_cert.pem", "does not belong to the CA certificate"),
    ("certs/robot1/private_key.pem", "certs/robot1/public_cert.pem",
     "is not a CA certificate (it has no CA basic constraint)"),
], ids=["key-of-another-certificate", "leaf-certificate"])
def test_existing_ca_whose_key_and_certificate_do_not_make_a_ca_is_refused(run, workdir, tmp_path, key_from,
                                                                           cert_from, reason):
    ca = tmp_path / "ca"
    ca.mkdir()
    (ca / "ca_private_key.pem").write_bytes((workdir / "rovial_output" / key_from).read_bytes())
    (ca / "ca_public_cert.pem").write_bytes((workdir / "rovial_output" / cert_from).read_bytes())
    out = tmp_path / "out"
    result = run("cert", "gen", "x", "--existing-ca", ca, "--output-dir", out, env=ADMIN, check=1)
    assert result.stderr.startswith("Failed to generate certificate: Failed to load existing CA: ")
    assert reason in result.stderr and len(result.stderr.splitlines()) == 1
    assert not (out / "certs" / "x").exists()
    result = run("cert", "validate", "rovial_output/certs/robot1/public_cert.pem", "--ca-dir", ca, check=1)
    assert result.stderr.startswith("Failed to validate certificate: Failed to load existing CA: ")


def test_ls_revoked_shows_readable_entries_then_reports_a_damaged_list(run, workdir, tmp_path):
    ca = tmp_path / "ca"
    ca.mkdir()
    (ca / "ca_private_key.pem").write_bytes((workdir / "rovial_output/ca/ca_private_key.pem").read_bytes())
    (ca / "ca_public_cert.pem").write_bytes((workdir / "rovial_output/ca/ca_public_cert.pem").read_bytes())
    first, second = (workdir / f"rovial_output/certs/{n}/public_cert.pem" for n in ("robot1", "robot2"))
    damaged = first.read_text().replace("\n", "\n!!!!", 3)
    (ca / "revoked_certs.pem").write_text(first.read_text() + damaged + second.read_text())
    result = run("cert", "ls-revoked", "--ca-dir", ca, check=1)
    lines = result.stdout.splitlines()
    assert lines[0] == "Revoked certificates:"
    assert [line.split(" (")[0] for line in lines[1:]] == ["- robot1", "- robot2"]
    assert result.stderr == (f"Failed to list revoked certificates: the revoked list {ca / 'revoked_certs.pem'} "
                             "is damaged: 1 of its blocks could not be read\n")


@pytest.mark.parametrize("kind", ["device", "fifo", "too-large"])
def test_certificate_reads_refuse_special_and_oversized_files(run, workdir, tmp_path, kind):
    if kind == "device":
        path = "/dev/zero"
    else:
        path = tmp_path / kind
        if kind == "fifo":
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.truncate((1 << 20) + 1)
    refusal = (f"File too large (over {1 << 20} bytes): '{path}'" if kind == "too-large"
               else f"Not a regular file: '{path}'")
    result = run("cert", "validate", path, timeout=20, check=1)
    assert result.stderr == f"Certificate is invalid: Validation error: {refusal}\n"
    result = run("cert", "revoke", path, env=ADMIN, timeout=20, check=1)
    assert result.stderr == f"Failed to revoke certificate: Failed to revoke certificate: {refusal}\n"


def start_together(runner, commands, tmp_path, **kw):
    """Starts every command at once: each waits for a shared lock on a gate
    file that this test holds until all of them are started."""
    gate = tmp_path / "gate"
    gate.touch()
    env = base_env(runner.home, **{**runner.env, **kw.pop("env", {})})
    with open(gate) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        procs = [subprocess.Popen(["flock", "--shared", "--timeout", "60", str(gate), *runner.argv(args)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                  cwd=runner.home, **kw)
                 for args in commands]
        time.sleep(0.5)
    return [(p, *p.communicate(timeout=120)) for p in procs]


def test_concurrent_revocations_all_stay_on_the_list(run, workdir, tmp_path):
    ca = tmp_path / "ca"
    shutil.copytree(workdir / "rovial_output/ca", ca)
    (ca / "revoked_certs.pem").unlink(missing_ok=True)
    # Any certificate that decodes may be revoked; EC keys are made at once.
    certs = []
    for i in range(12):
        cert = tmp_path / f"dev{i}.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                tmp_path / f"dev{i}.key", "-out", cert, "-subj", f"/CN=dev{i}", "-days", "30", check=True)
        certs.append(cert)
    runs = start_together(run, [("cert", "revoke", c, "--ca-dir", ca) for c in certs], tmp_path, env=ADMIN)
    for proc, stdout, stderr in runs:
        assert (proc.returncode, stdout, stderr) == (0, "Certificate revoked successfully\n", "")
    listed = run("cert", "ls-revoked", "--ca-dir", ca, check=0).stdout.splitlines()
    assert sorted(line.split(" (")[0] for line in listed[1:]) == sorted(f"- dev{i}" for i in range(12))
    for cert in certs:
        assert run("cert", "validate", cert, "--ca-dir", ca, check=1).stderr == \
            "Certificate is invalid: Certificate has been revoked\n"


def test_concurrent_first_gens_make_one_ca_that_signs_every_device(rovial, home, tmp_path):
    names = [f"dev{i}" for i in range(6)]
    runs = start_together(rovial, [("cert", "gen", n, "--ca-password", "pw") for n in names], tmp_path, env=ADMIN)
    for proc, stdout, stderr in runs:
        assert (proc.returncode, stderr) == (0, ""), stdout
    ca = home / "rovial_output/ca"
    for n in names:
        cert = home / f"rovial_output/certs/{n}/public_cert.pem"
        verify = openssl("verify", "-CAfile", ca / "ca_public_cert.pem", cert)
        assert verify.returncode == 0, (n, verify.stderr)
    assert sorted(p.name for p in ca.iterdir()) == [
        ".ca.lock", "ca_private_key.pem", "ca_private_key.salt", "ca_public_cert.pem"]


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and p.name != ".filler")


def test_a_first_gen_that_runs_out_of_space_leaves_no_part_of_a_ca(rovial, home):
    out = home / "rovial_output"
    # Each small file takes one page: the disk fills at the key, the salt
    # and the certificate in turn.
    for free in (0, PAGE, 2 * PAGE):
        with full_disk(out, free, size="64k") as disk:
            result = rovial("cert", "gen", "dev", "--ca-password", "pw", env=ADMIN, check=1)
            assert re.fullmatch(r"Failed to generate certificate: Failed to save (private key|certificate): "
                                r"No space left on device: '" + re.escape(str(out)) +
                                r"/ca/ca_(private_key\.pem|private_key\.salt|public_cert\.pem)'\n",
                                result.stderr), (free, result.stderr)
            assert files_below(out) == ["ca/.ca.lock"], free
            if free == 2 * PAGE:
                # With room again, the next run makes a new CA without asking.
                disk.filler.unlink()
                result = rovial("cert", "gen", "dev", "--ca-password", "pw", env=ADMIN, check=0)
                assert "Found existing CA" not in result.stdout
                assert files_below(out) == ["ca/.ca.lock", "ca/ca_private_key.pem", "ca/ca_private_key.salt",
                                            "ca/ca_public_cert.pem", "certs/dev/private_key.pem",
                                            "certs/dev/public_cert.pem", "certs/dev/public_chain.pem"]


def test_gen_and_revoke_on_a_full_disk_keep_the_earlier_files(run, workdir, tmp_path):
    out = tmp_path / "out"
    with full_disk(out, 32 * PAGE, size="256k") as disk:
        shutil.copytree(workdir / "rovial_output/ca", out / "ca")
        gen = ("cert", "gen", "--output-dir", out, "--existing-ca", out / "ca")
        run(*gen, "dev", env=ADMIN, check=0)
        device = out / "certs" / "dev"
        run("cert", "revoke", device / "public_cert.pem", "--ca-dir", out / "ca", env=ADMIN, check=0)
        before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file() and p.name != ".filler"}

        # Room for the new key alone: the device's old set stays whole.
        disk.leave(PAGE)
        result = run(*gen, "dev", env=ADMIN, check=1)
        assert result.stderr == ("Failed to generate certificate: Failed to generate certificate: Failed to save "
                                 f"certificate: No space left on device: '{device / 'public_cert.pem'}'\n")
        result = run(*gen, "dev2", env=ADMIN, check=1)
        assert not (out / "certs" / "dev2").exists()

        disk.leave(0)
        other = tmp_path / "other.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                tmp_path / "other.key", "-out", other, "-subj", "/CN=other", "-days", "30", check=True)
        result = run("cert", "revoke", other, "--ca-dir", out / "ca", env=ADMIN, check=1)
        assert result.stderr == ("Failed to revoke certificate: Failed to revoke certificate: No space left on "
                                 f"device: '{out / 'ca' / 'revoked_certs.pem'}'\n")
        assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file() and p.name != ".filler"} == before


def logged(home):
    return (home / ".morvane" / "logs" / "rovial_ssh.log").read_text()


def test_a_ca_whose_generated_password_cannot_be_written_is_not_made(rovial, home, unwritable):
    stdout, cause = unwritable
    result = rovial("cert", "gen", "dev1", input="\n\n\n", env=ADMIN, stdout=stdout, check=1)
    assert result.stderr == f"Failed to generate certificate: cannot write the output: {cause}\n"
    assert files_below(home / "rovial_output") == []
    # Nor did the log stand in for a closed standard output.
    assert "PASSWORD" not in logged(home) and "Would you like" not in logged(home)


@pytest.mark.parametrize("leaves", ["at once", "while the keys are made"])
def test_a_ca_whose_generated_password_went_into_a_pipe_nobody_read_is_taken_back(rovial, home, leaves):
    """The reader takes the first line and goes, or goes once the CA's
    making has begun: the password may still have gone into the pipe, and
    the CA been put in place under it before the last line found no reader."""
    reader = "head -1 >/dev/null" if leaves == "at once" else "sed -n '/Creating new CA/q'; exec 0<&-; echo gone"
    result = rovial.into(["sh", "-c", reader], "cert", "gen", "dev1", input="\n\n\n", env=ADMIN)
    assert result.returncode == -signal.SIGPIPE, result
    assert result.stdout == ("" if leaves == "at once" else "gone\n")
    # Gone before the CA was made, or the CA taken back: its lock file at most.
    assert set(files_below(home / "rovial_output")) <= {"ca/.ca.lock"}


@pytest.mark.parametrize("way", ["output cannot be written", "password question unanswered",
                                 "reader gone while the new CA is made"])
def test_a_run_that_fails_to_replace_the_ca_leaves_the_earlier_one(rovial, home, workdir, tmp_path, way):
    """Answered yes, gen replaces the CA found; a run that then fails (its
    new password not written, a question without an answer, the reader gone
    before the last line, once the new CA stood in place) leaves the earlier
    CA as it was, and the set it had issued to the device named again."""
    out = home / "rovial_output"
    shutil.copytree(workdir / "rovial_output" / "ca", out / "ca")
    shutil.copytree(workdir / "rovial_output" / "certs" / "robot1", out / "certs" / "robot1")
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    if way == "output cannot be written":
        with open("/dev/full", "w") as full:
            rovial("cert", "gen", "robot1", input="y\n\n\n\n", env=ADMIN, stdout=full, check=1)
    elif way == "password question unanswered":
        rovial("cert", "gen", "robot1", input="y\n", env=ADMIN, check=1)
    else:
        result = rovial.into(["sh", "-c", "sed -n '/Creating new CA/q'; exec 0<&-; echo gone"], "cert", "gen", "robot1",
                             input="y\n\n\n\n", env=ADMIN)
        assert (result.returncode, result.stdout) == (-signal.SIGPIPE, "gone\n"), result
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


DEVICE_FILES = ["private_key.pem", "public_cert.pem", "public_chain.pem"]
# Delete the CA found, set a password, not a generated one: typed twice.
NEW_CA_ANSWERS = "y\ny\nn\nnew-pw\nnew-pw\n"


def store_to_replace(workdir, out):
    """A copy of the module's CA and robot1's set, with files of the
    operator's own beside the set (a salt file, notes, a folder)."""
    shutil.copytree(workdir / "rovial_output" / "ca", out / "ca")
    device = out / "certs" / "robot1"
    shutil.copytree(workdir / "rovial_output" / "certs" / "robot1", device)
    (device / "NOTES.txt").write_text("the operator's notes\n")
    (device / "private_key.salt").write_text("c2FsdA==")
    (device / "keep").mkdir()
    (device / "keep" / "file").write_text("kept\n")
    return out


def operator_files(out):
    device = out / "certs" / "robot1"
    return {p.relative_to(device): p.read_bytes() for p in device.rglob("*")
            if p.is_file() and p.name not in DEVICE_FILES}


def test_replacing_the_ca_keeps_the_other_files_of_the_device_directory(run, workdir, tmp_path):
    out = store_to_replace(workdir, tmp_path / "out")
    kept = operator_files(out)
    old_set = {n: (out / "certs/robot1" / n).read_bytes() for n in DEVICE_FILES}
    result = run("cert", "gen", "robot1", "--output-dir", out, input=NEW_CA_ANSWERS, env=ADMIN, check=0)
    assert "Existing CA deleted" in result.stdout
    device = out / "certs" / "robot1"
    assert operator_files(out) == kept
    assert all((device / n).read_bytes() != old_set[n] for n in DEVICE_FILES)
    verify = openssl("verify", "-CAfile", out / "ca/ca_public_cert.pem", device / "public_cert.pem")
    assert verify.returncode == 0, verify.stderr
    assert sorted(p.name for p in (out / "ca").iterdir()) == [
        ".ca.lock", "ca_private_key.pem", "ca_private_key.salt", "ca_public_cert.pem"]
    assert sorted(p.name for p in out.iterdir()) == ["ca", "certs"]


def hidden_entries(out):
    return sorted(str(p.relative_to(out)) for p in out.rglob(".*"))


def admin_pack_members(runner, out, packages):
    runner("cert", "admin_pack", out / "certs", out / "ca", "--output-dir", packages, env=ADMIN, check=0)
    with zipfile.ZipFile(packages / "certs_admin.zip") as z:
        return z.namelist()


def test_a_kill_at_any_instant_of_a_ca_replacement_leaves_the_old_ca_or_the_new(workdir, tmp_path):
    """SIGKILL at instants spread over a whole replacing run (its answers
    given, both keys made). After each, validate, gen with the existing CA
    and admin_pack find the old CA with its set or the new one with its own:
    never a hidden half, never a third CA made on the way, never a set-aside
    packed."""
    src = workdir / "rovial_output"
    old_ca = (src / "ca/ca_public_cert.pem").read_bytes()
    old_set = {n: (src / "certs/robot1" / n).read_bytes() for n in DEVICE_FILES}

    def prepared(tag):
        (tmp_path / tag / "home").mkdir(parents=True)
        # A runner of its own: runners write their settings file beside their home.
        return Runner(tmp_path / tag / "home"), store_to_replace(workdir, tmp_path / tag / "out")

    runner, out = prepared("timed")
    kept = operator_files(out)
    start = time.monotonic()
    runner("cert", "gen", "robot1", "--output-dir", out, input=NEW_CA_ANSWERS, env=ADMIN, check=0)
    duration = time.monotonic() - start

    def kill_and_look(i, delay):
        runner, out = prepared(f"run{i}")
        proc = subprocess.Popen(runner.argv(["cert", "gen", "robot1", "--output-dir", out]), stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=base_env(runner.home, **ADMIN),
                                cwd=runner.home)
        proc.stdin.write(NEW_CA_ANSWERS.encode())
        proc.stdin.close()
        time.sleep(delay)
        proc.kill()
        proc.wait(timeout=30)
        where = f"killed {delay:.2f} s in: {hidden_entries(out)}"
        ca_cert = out / "ca" / "ca_public_cert.pem"
        assert ca_cert.exists(), where
        found = ca_cert.read_bytes()
        new = found != old_ca
        password = ("--ca-password", "new-pw") if new else ()
        result = runner("cert", "validate", out / "certs/robot1/public_cert.pem", "--ca-dir", out / "ca", *password)
        assert (result.returncode, result.stdout.splitlines()[-1:]) == (0, ["Certificate is valid"]), (where, result)
        device = out / "certs" / "robot1"
        now_set = {n: (device / n).read_bytes() for n in DEVICE_FILES}
        assert now_set == old_set if not new else all(now_set[n] != old_set[n] for n in DEVICE_FILES), where
        assert operator_files(out) == kept, where
        result = runner("cert", "gen", "dev3", "--output-dir", out, "--existing-ca", out / "ca", *password, env=ADMIN)
        assert result.returncode == 0, (where, result)
        assert ca_cert.read_bytes() == found, where
        verify = openssl("verify", "-CAfile", ca_cert, out / "certs/dev3/public_cert.pem")
        assert verify.returncode == 0, (where, verify.stderr)
        members = admin_pack_members(runner, out, tmp_path / f"run{i}" / "packages")
        assert "ca/ca_private_key.pem" in members, where
        assert not [m for m in members if any(part.startswith(".") for part in m.split("/"))], (where, members)
        assert hidden_entries(out) == ["ca/.ca.lock"], where
        return new

    kills = 24
    spread = 1.2 * duration
    delays = [spread * (i + random.random()) / kills for i in range(kills)]
    with ThreadPoolExecutor(3) as pool:
        outcomes = list(pool.map(kill_and_look, range(kills), delays))
    # The earliest kills land before the new CA can be made.
    assert not outcomes[0], (duration, outcomes)


def rovial_cpu_seconds(pid):
    """User CPU time of `pid` once it runs rovial (before: 0)."""
    try:
        if not os.readlink(f"/proc/{pid}/exe").endswith("rovial"):
            return 0.0
        return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11]) / os.sysconf("SC_CLK_TCK")
    except (FileNotFoundError, ProcessLookupError):
        return 0.0


@pytest.mark.parametrize("existing_ca", [False, True], ids=["new CA", "existing CA"])
def test_an_interrupt_during_key_generation_ends_the_run_at_once(rovial, home, workdir, existing_ca):
    """Three runs, each interrupted once it has spent a tenth of a second
    making a key: a key takes from a fraction of a second to several."""
    args = ["cert", "gen", "dev"]
    if existing_ca:
        shutil.copytree(workdir / "rovial_output" / "ca", home / "made")
        args += ["--existing-ca", "made"]
    times = []
    for attempt in range(9):
        proc = subprocess.Popen(rovial.argv(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=base_env(home, **ADMIN), cwd=home)
        proc.stdin.write("n\n")  # a new CA without a password
        proc.stdin.close()
        proc.stdin = None
        deadline = time.monotonic() + 20
        while rovial_cpu_seconds(proc.pid) < 0.1 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        if proc.poll() is not None:
            proc.communicate()
            shutil.rmtree(home / "rovial_output")
            continue  # the keys came quicker than the look
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=30)
        times.append(time.monotonic() - sent)
        assert (proc.returncode, stderr) == (1, "Aborted!\n"), stdout
        assert not (home / "rovial_output" / "certs" / "dev").exists()
        assert set(files_below(home / "rovial_output")) <= {"ca/.ca.lock"}
        if len(times) == 3:
            break
    assert len(times) == 3 and max(times) < 0.5, times


def set_aside_by_a_killed_run(workdir, out, another_ca_made_since=False):
    """out/ca as an earlier version left it when killed while replacing the
    CA: the CA moved into a hidden directory beside the lock file, and, when
    a later run of that version made a CA of its own there, that CA too."""
    ca = out / "ca"
    shutil.copytree(workdir / "rovial_output" / "ca", ca / ".earlier.Ab12Cd")
    (ca / ".earlier.Ab12Cd" / ".ca.lock").unlink(missing_ok=True)
    (ca / ".ca.lock").touch()
    shutil.copytree(workdir / "rovial_output" / "certs" / "robot1", out / "certs" / "robot1")
    if another_ca_made_since:
        for name in ("ca_private_key.pem", "ca_public_cert.pem"):
            shutil.copy(workdir / "rovial_output" / "certs" / "robot2" / name.replace("ca_", ""), ca / name)
    return out


@pytest.mark.parametrize("args, answers, shown", [
    (("validate", "{out}/certs/robot1/public_cert.pem", "--ca-dir", "{out}/ca"), None, "Certificate is valid"),
    (("ls-revoked", "--ca-dir", "{out}/ca"), None, "Revoked certificates:"),
    (("revoke", "{out}/certs/robot1/public_cert.pem", "--ca-dir", "{out}/ca"), None,
     "Certificate revoked successfully"),
    (("gen", "dev3", "--output-dir", "{out}", "--existing-ca", "{out}/ca"), None,
     "Generated certificates in {out}/certs/dev3"),
    (("gen", "dev3", "--output-dir", "{out}"), "n\n", "Generated certificates in {out}/certs/dev3"),
    (("pack", "{out}/certs/robot1", "{out}/ca", "--output-dir", "{out}/../packages"), None,
     "They can install it by running: rovial cert unpack {out}/../packages/robot1_certs.zip"),
    (("admin_pack", "{out}/certs", "{out}/ca", "--output-dir", "{out}/../packages"), None,
     "   - Delete after use if no longer needed"),
], ids=["validate", "ls-revoked", "revoke", "gen-existing-ca", "gen-keeping-the-ca", "pack", "admin_pack"])
def test_a_ca_set_aside_by_a_killed_run_is_put_back_before_it_is_read(run, workdir, tmp_path, args, answers, shown):
    out = set_aside_by_a_killed_run(workdir, tmp_path / "out")
    result = run("cert", *(a.format(out=out) for a in args), input=answers, env=ADMIN, check=0)
    lines = result.stdout.splitlines()
    assert f"Put back the files that a run cut short had set aside in {out}/ca/.earlier.Ab12Cd" in lines[:2]
    assert shown.format(out=out) in lines
    assert not [p for p in (out / "ca").iterdir() if p.name.startswith(".earlier")]
    assert (out / "ca/ca_public_cert.pem").read_bytes() == \
        (workdir / "rovial_output/ca/ca_public_cert.pem").read_bytes()
    if args[0] == "admin_pack":
        with zipfile.ZipFile(tmp_path / "packages" / "certs_admin.zip") as z:
            assert "ca/ca_private_key.pem" in z.namelist()


@pytest.mark.parametrize("args, answers", [
    (("validate", "{out}/certs/robot1/public_cert.pem", "--ca-dir", "{out}/ca"), None),
    (("gen", "dev3", "--output-dir", "{out}"), "y\nn\n"),
    (("admin_pack", "{out}/certs", "{out}/ca", "--output-dir", "{out}/../packages"), None),
], ids=["validate", "gen-replacing-the-ca", "admin_pack"])
def test_a_set_aside_ca_beside_another_one_is_named_and_kept(run, workdir, tmp_path, args, answers):
    """Which of the two CAs is the operator's is not known: every command
    names the set-aside and stops, and none takes it away or packs it."""
    out = set_aside_by_a_killed_run(workdir, tmp_path / "out", another_ca_made_since=True)
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    result = run("cert", *(a.format(out=out) for a in args), input=answers, env=ADMIN, check=1)
    assert result.stderr.splitlines()[-1].endswith(
        f"{out}/ca/.earlier.Ab12Cd holds files that a run cut short had set aside, and {out}/ca holds files of "
        "the same names: move back what you need of it, then remove it"), result.stderr
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before
    assert not (tmp_path / "packages").exists()


@pytest.fixture(scope="module")
def replaced(workdir, tmp_path_factory):
    """A new CA (password new-pw) and the set it issued to robot1, made by a
    whole replacing run on a copy of the module's store."""
    out = store_to_replace(workdir, tmp_path_factory.mktemp("replaced") / "out")
    Runner(workdir)("cert", "gen", "robot1", "--output-dir", out, input=NEW_CA_ANSWERS, env=ADMIN, check=0)
    return out


def new_ca_beside(out, replaced, pending_in):
    """The new CA's directory as it stands just before it takes the place
    of out/ca: its CA and, in .pending-set, the set and its directory."""
    new = out / pending_in
    new.mkdir()
    for name in ("ca_private_key.pem", "ca_private_key.salt", "ca_public_cert.pem"):
        shutil.copy(replaced / "ca" / name, new / name)
    (new / ".ca.lock").touch()
    pending = new / ".pending-set"
    pending.mkdir()
    for name in DEVICE_FILES:
        shutil.copy(replaced / "certs/robot1" / name, pending / name)
    (pending / "directory").write_text(str(out / "certs" / "robot1"))
    return new


def test_a_new_ca_cut_short_before_it_took_the_place_of_the_earlier_one_is_removed(run, workdir, replaced, tmp_path):
    out = store_to_replace(workdir, tmp_path / "out")
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    new_ca_beside(out, replaced, ".ca.replacing")
    result = run("cert", "validate", out / "certs/robot1/public_cert.pem", "--ca-dir", out / "ca", check=0)
    assert result.stdout == "Certificate is valid\n"
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize("placed", [[], DEVICE_FILES[:1], DEVICE_FILES], ids=["none", "the key", "all three"])
def test_a_new_ca_cut_short_once_in_place_gets_its_set_from_the_next_run(run, workdir, replaced, tmp_path, placed):
    """A kill after the swap: the new CA stands, its set still (or partly)
    in .pending-set, the earlier CA beside; the next run puts the set in."""
    out = store_to_replace(workdir, tmp_path / "out")
    kept = operator_files(out)
    shutil.move(out / "ca", out / ".ca.replacing")
    new_ca_beside(out, replaced, "ca")
    for name in placed:
        shutil.move(out / "ca/.pending-set" / name, out / "certs/robot1" / name)
    result = run("cert", "validate", out / "certs/robot1/public_cert.pem", "--ca-dir", out / "ca",
                 "--ca-password", "new-pw", check=0)
    assert result.stdout == (f"Put the certificates issued with the CA in {out}/ca into {out}/certs/robot1: a run cut "
                             "short had left them\nCertificate is valid\n")
    device = out / "certs" / "robot1"
    assert {n: (device / n).read_bytes() for n in DEVICE_FILES} == \
        {n: (replaced / "certs/robot1" / n).read_bytes() for n in DEVICE_FILES}
    assert stat.S_IMODE((device / "private_key.pem").stat().st_mode) == 0o600
    assert operator_files(out) == kept
    assert hidden_entries(out) == ["ca/.ca.lock"]


def device_set_is_whole(device, ca_cert):
    """The key belongs to the certificate, and the chain is that certificate and the CA's."""
    key = openssl("pkey", "-in", device / "private_key.pem", "-pubout").stdout
    certified = openssl("x509", "-in", device / "public_cert.pem", "-noout", "-pubkey").stdout
    chain = (device / "public_chain.pem").read_bytes()
    return key == certified and chain == (device / "public_cert.pem").read_bytes() + ca_cert.read_bytes()


@pytest.mark.parametrize("reader", ["validate", "revoke", "pack", "admin_pack", "gen"])
def test_a_kill_between_the_files_of_a_device_set_leaves_the_old_set_or_the_new(workdir, tmp_path, stop_after_rename,
                                                                                 reader):
    """Issued again under its CA, a device's set goes in whole: killed right
    after the new key went into place, the run leaves the next command that
    reads the device's directory the whole new set, never the new key beside
    the earlier certificate (which validate passes and pack packs)."""
    (tmp_path / "home").mkdir()
    runner = Runner(tmp_path / "home")
    out = store_to_replace(workdir, tmp_path / "out")
    kept = operator_files(out)
    device = out / "certs" / "robot1"
    old_set = {n: (device / n).read_bytes() for n in DEVICE_FILES}
    kill_after_rename(runner, ["cert", "gen", "robot1", "--output-dir", out, "--existing-ca", out / "ca"],
                      device / "private_key.pem", stop_after_rename, env=ADMIN)

    packages = tmp_path / "packages"
    args = {
        "validate": ["validate", device / "public_cert.pem", "--ca-dir", out / "ca"],
        "revoke": ["revoke", device / "public_cert.pem", "--ca-dir", out / "ca"],
        "pack": ["pack", device, out / "ca", "--output-dir", packages],
        "admin_pack": ["admin_pack", out / "certs", out / "ca", "--output-dir", packages],
        "gen": ["gen", "robot1", "--output-dir", out],
    }[reader]
    result = runner("cert", *args, input="n\n", env=ADMIN)
    assert result.returncode == 0, result
    assert device_set_is_whole(device, out / "ca" / "ca_public_cert.pem")
    assert all((device / n).read_bytes() != old_set[n] for n in DEVICE_FILES)
    assert operator_files(out) == kept
    assert hidden_entries(out) == ["ca/.ca.lock"]
    if reader == "revoke":
        # The certificate revoked is the one the device has.
        result = runner("cert", "validate", device / "public_cert.pem", "--ca-dir", out / "ca")
        assert result.stderr == "Certificate is invalid: Certificate has been revoked\n"
    if reader in ("pack", "admin_pack"):
        zip_name, prefix = ("robot1_certs.zip", "") if reader == "pack" else ("certs_admin.zip", "certs/robot1/")
        with zipfile.ZipFile(packages / zip_name) as z:
            assert {n: z.read(prefix + n) for n in DEVICE_FILES} == {n: (device / n).read_bytes() for n in DEVICE_FILES}
            assert not [m for m in z.namelist() if "/." in "/" + m]


@pytest.fixture
def overlay(tmp_path):
    """Mounts an overlay of a lower layer laid out by the test: its
    directories cannot swap places (the kernel answers EXDEV)."""
    mounted = []

    def mount(lower):
        upper, work, merged = (tmp_path / name for name in ("upper", "work", "merged"))
        for d in (upper, work, merged):
            d.mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={lower},upperdir={upper},workdir={work}", merged], check=True)
        mounted.append(merged)
        return merged

    yield mount
    for merged in mounted:
        subprocess.run(["umount", merged], check=True)


@pytest.mark.parametrize("found", ["nothing", "a CA"])
def test_a_ca_directory_whose_file_system_cannot_swap_directories(run, workdir, tmp_path, overlay, found):
    """On an overlay whose lower layer holds the CA directory, a first CA is
    made in place, and a CA found stays, the run says why."""
    lower = tmp_path / "lower"
    if found == "a CA":
        store_to_replace(workdir, lower / "out")
    else:
        (lower / "out" / "ca").mkdir(parents=True)
    out = overlay(lower) / "out"
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    if found == "nothing":
        result = run("cert", "gen", "dev1", "--output-dir", out, input="n\n", env=ADMIN, check=0)
        assert result.stdout.splitlines()[-1] == f"Generated certificates in {out}/certs/dev1"
        verify = openssl("verify", "-CAfile", out / "ca/ca_public_cert.pem", out / "certs/dev1/public_cert.pem")
        assert verify.returncode == 0, verify.stderr
    else:
        result = run("cert", "gen", "robot1", "--output-dir", out, input=NEW_CA_ANSWERS, env=ADMIN, check=1)
        assert result.stderr == (f"Failed to generate certificate: Cannot replace the CA in {out}/ca at one stroke: "
                                 "its file system cannot swap two directories; the earlier CA is kept\n")
        assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before
    assert not [p.name for p in out.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("reader", [
    ("gen", "dev1", "--output-dir", "{home}/out", "--existing-ca", "{ca}", "--ca-password", "pw"),
    ("ls-revoked", "--ca-dir", "{ca}", "--ca-password", "pw"),
    ("admin_pack", "{home}", "{ca}", "--output-dir", "{home}/../packages"),
], ids=["gen", "ls-revoked", "admin_pack"])
def test_a_kill_between_the_files_of_a_ca_made_in_place_leaves_none_or_the_whole_ca(tmp_path, stop_after_rename,
                                                                                     reader):
    """A CA made in an empty directory given to gen goes in whole: killed
    right after its key went into place, the run leaves the next command
    that reads the CA directory the key, its salt and the certificate, not
    a lone key that every later command refuses as an incomplete CA."""
    (tmp_path / "home").mkdir()
    runner = Runner(tmp_path / "home")
    ca = tmp_path / "home" / "ca"
    ca.mkdir()
    kill_after_rename(runner, ["cert", "gen", "dev1", "--existing-ca", ca, "--ca-password", "pw"],
                      ca / "ca_private_key.pem", stop_after_rename, env=ADMIN)
    args = [a.format(home=runner.home, ca=ca) for a in reader]
    result = runner("cert", *args, env=ADMIN)
    assert result.returncode == 0, result
    assert sorted(p.name for p in ca.iterdir()) == [
        ".ca.lock", "ca_private_key.pem", "ca_private_key.salt", "ca_public_cert.pem"]
    key = openssl("pkey", "-in", ca / "ca_private_key.pem", "-passin", "pass:pw", "-pubout").stdout
    assert key and key == openssl("x509", "-in", ca / "ca_public_cert.pem", "-noout", "-pubkey").stdout


@pytest.fixture(scope="module")
def locked_ca(tmp_path_factory):
    """A CA whose key opens with the password "secret", and one device of it."""
    home = tmp_path_factory.mktemp("locked") / "home"
    home.mkdir()
    Runner(home)("cert", "gen", "robot1", "--ca-password", "secret", env=ADMIN, check=0)
    return home


@pytest.mark.parametrize("args, failed", [
    (["gen", "robot2", "--existing-ca", "rovial_output/ca"], "Failed to generate certificate: "),
    (["revoke", "rovial_output/certs/robot1/public_cert.pem", "--ca-dir", "rovial_output/ca"],
     "Failed to revoke certificate: "),
    (["validate", "rovial_output/certs/robot1/public_cert.pem", "--ca-dir", "rovial_output/ca"],
     "Failed to validate certificate: "),
])
def test_a_wrong_ca_password_is_named_with_the_key_file(locked_ca, args, failed):
    r = Runner(locked_ca)("cert", *args, "--ca-password", "wrong", env=ADMIN, input="")
    key = locked_ca / "rovial_output/ca/ca_private_key.pem"
    assert r.stderr.splitlines() == [f"{failed}Failed to load existing CA: Invalid CA private key password: "
                                     f"wrong password for the private key '{key}'"] and r.returncode == 1, r.stdout
