import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

from conftest import ADMIN_PASSWORD, Runner, base_env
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
    # A second gen answered yes deletes the CA (subdirectories too) and makes a new one without password.
    (home / "rovial_output/ca/sub").mkdir()
    (home / "rovial_output/ca/sub/file").write_text("x")
    result = rovial("cert", "gen", "dev2", input="y\nn\n", env=ADMIN, check=0)
    assert "Existing CA deleted" in result.stdout
    assert not (home / "rovial_output/ca/sub").exists()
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


@pytest.mark.parametrize("leaves", ["at once", "once the CA is made"])
def test_a_ca_whose_generated_password_went_into_a_pipe_nobody_read_is_taken_back(rovial, home, leaves):
    """head -1 takes the first line and goes; the password may still have
    gone into the pipe before, and the CA made under it."""
    key = home / "rovial_output" / "ca" / "ca_private_key.pem"
    wait = "" if leaves == "at once" else (
        f"for i in $(seq 600); do [ -e {key} ] && echo made && break; sleep 0.05; done")
    result = rovial.into(["sh", "-c", f"head -1 >/dev/null; {wait}"], "cert", "gen", "dev1", input="\n\n\n",
                         env=ADMIN)
    assert result.returncode == -signal.SIGPIPE, result
    assert result.stdout == ("" if leaves == "at once" else "made\n")
    # Gone before the CA was made, or the CA taken back: its lock file at most.
    assert set(files_below(home / "rovial_output")) <= {"ca/.ca.lock"}


@pytest.mark.parametrize("way", ["output cannot be written", "password question unanswered",
                                 "reader gone once the new CA is made"])
def test_a_run_that_fails_to_replace_the_ca_leaves_the_earlier_one(rovial, home, workdir, tmp_path, way):
    """Answered yes, gen replaces the CA found; a run that then fails (its
    new password not written, a question without an answer, the reader gone
    after the new CA was made) leaves the earlier CA as it was, and the set
    it had issued to the device named again."""
    out = home / "rovial_output"
    shutil.copytree(workdir / "rovial_output" / "ca", out / "ca")
    shutil.copytree(workdir / "rovial_output" / "certs" / "robot1", out / "certs" / "robot1")
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    key = out / "ca" / "ca_private_key.pem"
    if way == "output cannot be written":
        with open("/dev/full", "w") as full:
            rovial("cert", "gen", "robot1", input="y\n\n\n\n", env=ADMIN, stdout=full, check=1)
    elif way == "password question unanswered":
        rovial("cert", "gen", "robot1", input="y\n", env=ADMIN, check=1)
    else:
        (tmp_path / "old-key").write_bytes(key.read_bytes())
        made = f"[ -e {key} ] && ! cmp -s {key} {tmp_path / 'old-key'}"
        wait = f"for i in $(seq 600); do {made} && echo made && break; sleep 0.05; done"
        result = rovial.into(["sh", "-c", f"head -1 >/dev/null; {wait}"], "cert", "gen", "robot1",
                             input="y\n\n\n\n", env=ADMIN)
        assert (result.returncode, result.stdout) == (-signal.SIGPIPE, "made\n"), result
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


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
