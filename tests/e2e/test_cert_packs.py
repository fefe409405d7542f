import fcntl
import io
import os
import shlex
import signal
import stat
import subprocess
import time
import zipfile

import pytest

from conftest import ADMIN_PASSWORD, CLOSED, OUTPUT_KINDS, OutputTarget, base_env, kill_after_rename
from full_disk import PAGE, full_disk

DEVICE_FILES = ["private_key.pem", "public_cert.pem", "public_chain.pem"]
PACK_MEMBERS = DEVICE_FILES + ["ca_public_cert.pem"]


@pytest.fixture
def store(home):
    """A certificate store laid out as `cert gen` leaves it, with marker contents."""
    out = home / "rovial_output"
    device = out / "certs" / "device1"
    device.mkdir(parents=True)
    (out / "ca").mkdir()
    for name in DEVICE_FILES:
        (device / name).write_text(f"device1 {name}\n")
    (out / "ca" / "ca_public_cert.pem").write_text("ca cert\n")
    (out / "ca" / "ca_private_key.pem").write_text("ca key\n")
    return out


def pack(rovial, *extra, check=0):
    return rovial("cert", "pack", "rovial_output/certs/device1", "rovial_output/ca", *extra, check=check)


def test_pack_writes_four_deflated_root_members_privately(rovial, home, store):
    result = pack(rovial)
    zip_path = "rovial_output/packages/device1_certs.zip"
    assert result.stdout.splitlines() == [
        "Using certificate name: device1",
        f"Successfully packed certificates for device1 in {zip_path}",
        "The package contains:",
        "  - User certificates (private_key.pem, public_cert.pem, public_chain.pem)",
        "  - CA public certificate (ca_public_cert.pem)",
        "",
        "To install the certificates, share this file with the user",
        f"They can install it by running: rovial cert unpack {zip_path}",
    ]
    archive = home / zip_path
    assert stat.S_IMODE(archive.stat().st_mode) == 0o600
    assert stat.S_IMODE(archive.parent.stat().st_mode) == 0o700
    listing = subprocess.run(["unzip", "-Z", "-v", str(archive)], capture_output=True, text=True, check=True).stdout
    assert listing.count("compression method:                             deflated") == 4
    with zipfile.ZipFile(archive) as z:
        assert z.namelist() == PACK_MEMBERS
        assert z.read("public_chain.pem") == b"device1 public_chain.pem\n"
        assert z.read("ca_public_cert.pem") == b"ca cert\n"
    # A second run replaces the package.
    (store / "certs" / "device1" / "public_cert.pem").write_text("renewed\n")
    pack(rovial)
    with zipfile.ZipFile(archive) as z:
        assert z.read("public_cert.pem") == b"renewed\n"


@pytest.mark.parametrize("out", ["my packs\nFAKE\u2028it's", "-p"])
def test_the_unpack_hint_pasted_into_a_shell_installs_the_package(rovial, home, store, out):
    """The package's path as one word on the hint's one line, whatever it holds,
    and read as the package even when it begins with "-"."""
    result = pack(rovial, f"--output-dir={out}")
    hint = result.stdout.split("\n")[-2]
    assert hint.startswith("They can install it by running: rovial cert unpack ")
    command = hint.removeprefix("They can install it by running: ")
    program = " ".join(shlex.quote(word) for word in rovial.argv([]))
    pasted = subprocess.run(["bash", "-c", f'rovial() {{ {program} "$@"; }}; {command}'], capture_output=True,
                            text=True, env=base_env(home), cwd=home)
    assert pasted.returncode == 0, pasted.stderr
    package = home / out / "device1_certs.zip"
    assert pasted.stdout.split("\n")[0] == f"Unpacking certificates from: {package}".replace("\n", "\\n")
    assert (install_dir(home, "device1") / "public_cert.pem").read_text() == "device1 public_cert.pem\n"


@pytest.mark.parametrize("missing, reported", [
    (["public_chain.pem"], "certs/device1/public_chain.pem"),
    (["public_chain.pem", "private_key.pem"], "certs/device1/private_key.pem"),
    (["ca"], "ca/ca_public_cert.pem"),
])
def test_pack_reports_first_missing_source_and_writes_nothing(rovial, home, store, missing, reported):
    for name in missing:
        (store / ("ca/ca_public_cert.pem" if name == "ca" else f"certs/device1/{name}")).unlink()
    result = pack(rovial, check=1)
    kind = "CA public certificate" if missing == ["ca"] else "Required certificate file"
    assert result.stderr == f"Error: {kind} not found: {store.resolve() / reported}\n"
    assert list((store / "packages").iterdir()) == []


def test_pack_missing_directories(rovial, home, store):
    result = rovial("cert", "pack", "nope", "rovial_output/ca", check=1)
    assert result.stderr == f"Error: Certificate directory not found: {home / 'nope'}\n"
    result = rovial("cert", "pack", "rovial_output/certs/device1", "nope", check=1)
    assert result.stderr == f"Error: CA directory not found: {home / 'nope'}\n"


def install_dir(home, name):
    return home / ".morvane" / "comm" / "zenoh" / name


def test_unpack_installs_with_modes_and_keeps_other_files(rovial, home, store):
    pack(rovial)
    zip_path = home / "rovial_output/packages/device1_certs.zip"
    target = install_dir(home, "device1")
    result = rovial("cert", "unpack", zip_path, check=0)
    assert result.stdout.splitlines() == [
        f"Unpacking certificates from: {zip_path}",
        f"Unpacking certificates to: {target}",
        f"Successfully installed certificates to {target}",
        "All files have been installed with proper permissions",
        "",
        "You can now use these certificates",
    ]
    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in target.iterdir()}
    assert modes == {"private_key.pem": 0o600, "public_cert.pem": 0o644, "public_chain.pem": 0o644,
                     "ca_public_cert.pem": 0o644}
    assert (target / "private_key.pem").read_text() == "device1 private_key.pem\n"
    # A reinstall over loosened modes removes the four files first and keeps the configuration.
    (target / "zenoh_peer_config.json5").write_text("{}")
    target.chmod(0o755)
    (target / "private_key.pem").chmod(0o644)
    result = rovial("cert", "unpack", zip_path, check=0)
    removed = [line for line in result.stdout.splitlines() if line.startswith("Removed existing file: ")]
    assert removed == [f"Removed existing file: {target / name}" for name in PACK_MEMBERS]
    assert (target / "zenoh_peer_config.json5").read_text() == "{}"
    assert stat.S_IMODE(target.stat().st_mode) == 0o700
    assert stat.S_IMODE((target / "private_key.pem").stat().st_mode) == 0o600


@pytest.mark.parametrize("package_name, installs_to", [
    ("device1_certs.zip", "device1"),
    ("device1.zip", "device1"),
    ("device1_certs_certs.zip", "device1_certs"),
    ("device1_certs.tar.zip", "device1_certs.tar"),
    (".hidden", ".hidden"),
    ("_certs.zip", None),
    ("..", None),
    (".._certs.zip", None),
    ("..._certs.zip", "..."),
])
def test_unpack_directory_name_from_package_name(rovial, home, store, tmp_path, package_name, installs_to):
    pack(rovial)
    pkg_dir = tmp_path / "pkgs"
    pkg_dir.mkdir()
    source = home / "rovial_output/packages/device1_certs.zip"
    if package_name == "..":
        package = pkg_dir / "sub" / ".."  # resolves to a directory: not a package file
        (pkg_dir / "sub").mkdir()
    else:
        package = pkg_dir / package_name
        package.write_bytes(source.read_bytes())
    result = rovial("cert", "unpack", package)
    if installs_to is None:
        assert result.returncode == 1
        assert len(result.stderr.splitlines()) == 1
        assert not any(p.name.endswith(".pem") for p in (home / ".morvane" / "comm").rglob("*"))
    else:
        assert result.returncode == 0, result.stderr
        assert sorted(p.name for p in install_dir(home, installs_to).iterdir()) == sorted(PACK_MEMBERS)


def test_unpack_follows_symlinked_package_name(rovial, home, store, tmp_path):
    pack(rovial)
    link = tmp_path / "device2_certs.zip"
    link.symlink_to(home / "rovial_output/packages/device1_certs.zip")
    rovial("cert", "unpack", link, check=0)
    assert install_dir(home, "device1").is_dir()
    assert not install_dir(home, "device2").exists()


def test_unpack_refuses_bad_packages_and_keeps_installation(rovial, home, store, tmp_path):
    pack(rovial)
    rovial("cert", "unpack", home / "rovial_output/packages/device1_certs.zip", check=0)
    installed = install_dir(home, "device1") / "public_cert.pem"
    before = installed.read_bytes()

    text = tmp_path / "device1_certs.zip"
    text.write_text("not a zip\n")
    result = rovial("cert", "unpack", text, check=1)
    assert result.stderr.startswith("Error unpacking certificates: ")

    nested = tmp_path / "nested" / "device1_certs.zip"
    nested.parent.mkdir()
    with zipfile.ZipFile(nested, "w") as z:
        for name in PACK_MEMBERS:
            z.writestr(f"folder/{name}", "x")
    result = rovial("cert", "unpack", nested, check=1)
    assert result.stderr == ("Error: Missing required files in package: private_key.pem, public_cert.pem, "
                             "public_chain.pem, ca_public_cert.pem\n")

    result = rovial("cert", "unpack", tmp_path / "absent.zip", check=1)
    assert result.stderr == f"Error: Package file not found: {tmp_path / 'absent.zip'}\n"
    assert installed.read_bytes() == before


def write_package(path, members):
    """A zip of (ZipInfo or name, bytes) members, written as given."""
    import warnings
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are the point of one case
        for info, data in members:
            z.writestr(info, data)
    return path


def special_member(name, file_type):
    info = zipfile.ZipInfo(name)
    info.external_attr = (file_type | 0o777) << 16
    return info


MAX_PEM_SIZE = 1 << 20


@pytest.mark.parametrize("extra, message", [
    ([(special_member("public_cert.pem", stat.S_IFLNK), "/etc/passwd")],
     "member 'public_cert.pem' is a symbolic link"),
    ([("extra/", "")], "member 'extra/' is a directory"),
    ([(special_member("public_chain.pem", stat.S_IFDIR), "")], "member 'public_chain.pem/' is a directory"),
    ([("public_cert.pem", "second")], "member 'public_cert.pem' appears more than once"),
    ([("private_key.pem", b"\0" * (MAX_PEM_SIZE + 1))], f"member 'private_key.pem' is larger than {MAX_PEM_SIZE} bytes"),
], ids=["link", "directory", "directory-named-like-a-file", "duplicate", "too-large"])
def test_unpack_refuses_members_that_are_not_plain_files_and_creates_nothing(rovial, home, tmp_path, extra, message):
    names = {e[0].filename if isinstance(e[0], zipfile.ZipInfo) else e[0] for e in extra}
    members = [(name, f"x {name}\n") for name in PACK_MEMBERS if name not in names or message.endswith("once")]
    package = write_package(tmp_path / "bad_certs.zip", members + extra)
    result = rovial("cert", "unpack", package, check=1)
    assert result.stderr == f"Error: Invalid package: {message}\n"
    assert not (home / ".morvane" / "comm").exists()


@pytest.fixture
def small_disk(home):
    """The install directory on a 256 KiB file system of its own."""
    root = install_dir(home, "")
    root.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=755", "tmpfs", root], check=True)
    yield root
    subprocess.run(["umount", root], check=True)


def test_unpack_on_a_full_disk_keeps_the_old_installation_byte_identical(rovial, home, store, tmp_path, small_disk):
    pack(rovial)
    rovial("cert", "unpack", home / "rovial_output/packages/device1_certs.zip", check=0)
    target = small_disk / "device1"
    (target / "zenoh_peer_config.json5").write_text("{}")
    target.chmod(0o755)

    def snapshot(d):
        return {p.name: (p.read_bytes(), stat.S_IMODE(p.stat().st_mode)) for p in d.iterdir()}
    before = snapshot(target)

    big = [(name, os.urandom(600_000) if name == "public_chain.pem" else f"new {name}\n") for name in PACK_MEMBERS]
    result = rovial("cert", "unpack", write_package(tmp_path / "device1_certs.zip", big), check=1)
    assert result.stderr.startswith("Error unpacking certificates: No space left on device")
    assert len(result.stderr.splitlines()) == 1
    assert "Successfully" not in result.stdout
    assert snapshot(target) == before  # nothing removed, nothing left over

    # A new installation that fails leaves no directory behind.
    result = rovial("cert", "unpack", write_package(tmp_path / "fresh_certs.zip", big), check=1)
    assert not (small_disk / "fresh").exists()


def test_unpack_failing_halfway_through_the_swap_puts_the_old_files_back(rovial, home, store, tmp_path):
    pack(rovial)
    rovial("cert", "unpack", home / "rovial_output/packages/device1_certs.zip", check=0)
    target = install_dir(home, "device1")
    before = {p.name: p.read_bytes() for p in target.iterdir()}
    # A mount point cannot be renamed: the third file refuses to move aside,
    # after the first two were swapped in.
    pinned = target / "public_chain.pem"
    subprocess.run(["mount", "--bind", pinned, pinned], check=True)
    try:
        new = [(name, f"new {name}\n") for name in PACK_MEMBERS]
        result = rovial("cert", "unpack", write_package(tmp_path / "device1_certs.zip", new), check=1)
    finally:
        subprocess.run(["umount", pinned], check=True)
    assert result.stderr == f"Error unpacking certificates: Device or resource busy: '{pinned}'\n"
    assert {p.name: p.read_bytes() for p in target.iterdir()} == before


@pytest.mark.parametrize("first_install, killed_after", [
    (False, "private_key.pem"), (False, ".rovial-incoming.old/public_cert.pem"), (True, "private_key.pem"),
], ids=["new key in place", "earlier certificate stepped aside", "first installation"])
@pytest.mark.parametrize("reader", [("cfg", "gen", "0", "{target}"), ("cfg", "gen"), ("cert", "unpack", "{other}")],
                         ids=["cfg gen of the directory", "cfg gen choosing it", "unpack"])
def test_a_kill_between_the_files_of_an_installation_leaves_the_old_one_or_the_new(rovial, home, tmp_path,
                                                                                  stop_after_rename, reader,
                                                                                  first_install, killed_after):
    """Killed once the new files began to go into place (the new key in
    place, or an earlier file stepped aside for its new one), unpack leaves
    the next command that reads the installation the four files of one
    pack, the configuration beside them, and nothing hidden."""
    packs = {}
    for tag in ("old", "new", "other"):
        (tmp_path / tag).mkdir()
        packs[tag] = write_package(tmp_path / tag / "device1_certs.zip",
                                   [(name, f"{tag} {name}\n") for name in PACK_MEMBERS])
    target = install_dir(home, "device1")
    if not first_install:
        rovial("cert", "unpack", packs["old"], check=0)
        (target / "zenoh_peer_config.json5").write_text("{}")
    kill_after_rename(rovial, ["cert", "unpack", packs["new"]], target / killed_after, stop_after_rename)
    args = [a.format(target=target, other=packs["other"]) for a in reader]
    rovial(*args, input="", check=0)
    contents = {p.name: p.read_text() for p in target.iterdir() if p.name in PACK_MEMBERS}
    wanted = "other" if reader[1] == "unpack" else "new"
    assert contents == {name: f"{wanted} {name}\n" for name in PACK_MEMBERS}
    # The configuration stays, or cfg gen has just written it.
    configured = [] if first_install and reader[1] == "unpack" else ["zenoh_peer_config.json5"]
    assert sorted(p.name for p in target.iterdir() if p.name not in PACK_MEMBERS) == configured


def test_unpacks_at_once_install_one_whole_pack(rovial, home, tmp_path):
    packs = {}
    for tag in "xy":
        (tmp_path / tag).mkdir()
        packs[tag] = write_package(tmp_path / tag / "device1_certs.zip",
                                   [(name, f"{tag} {name}\n") for name in PACK_MEMBERS])
    target = install_dir(home, "device1")
    env = base_env(home)
    for round_ in range(20):
        procs = [subprocess.Popen(rovial.argv(["cert", "unpack", packs[tag]]), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env, cwd=home) for tag in "xy" * 4]
        outcomes = [(p.communicate(timeout=60), p.returncode) for p in procs]
        assert [(code, err) for (_, err), code in outcomes] == [(0, "")] * 8, round_
        contents = {p.name: p.read_text() for p in target.iterdir()}
        assert contents in [{name: f"{tag} {name}\n" for name in PACK_MEMBERS} for tag in "xy"], round_


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_an_unpack_waiting_for_its_turn(rovial, home, tmp_path, sig):
    package = write_package(tmp_path / "device1_certs.zip", [(name, f"x {name}\n") for name in PACK_MEMBERS])
    rovial("cert", "unpack", package, check=0)
    target = install_dir(home, "device1")
    before = {p.name: p.read_bytes() for p in target.iterdir()}
    fd = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)  # another run installing there
    proc = subprocess.Popen(rovial.argv(["cert", "unpack", package]), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=base_env(home), cwd=home)
    try:
        deadline = time.monotonic() + 30
        while not any(line.split()[1:2] == ["->"] and line.split()[5] == str(proc.pid)
                      for line in open("/proc/locks")):
            assert time.monotonic() < deadline and proc.poll() is None, proc.communicate()
            time.sleep(0.02)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
    finally:
        os.close(fd)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # SIGTERM ends the run by itself once it is cleaned up.
    assert (proc.returncode, err) == ({signal.SIGINT: 1, signal.SIGTERM: -signal.SIGTERM}[sig], "Aborted!\n")
    assert "Successfully" not in out
    assert {p.name: p.read_bytes() for p in target.iterdir()} == before


@pytest.mark.parametrize("link_at", [".morvane/comm", ".morvane/comm/zenoh/device1"])
def test_unpack_refuses_links_in_the_install_path(rovial, home, store, tmp_path, link_at):
    pack(rovial)
    victim = tmp_path / "victim"
    victim.mkdir()
    victim.chmod(0o755)
    (victim / "precious").write_text("keep")
    link = home / link_at
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(victim)
    result = rovial("cert", "unpack", home / "rovial_output/packages/device1_certs.zip", check=1)
    assert result.stderr == f"Error unpacking certificates: Refusing to follow the symbolic link '{link}'\n"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o755
    assert [p.name for p in victim.iterdir()] == ["precious"]


@pytest.mark.parametrize("home_value", ["", "relative/home"])
def test_unpack_without_a_usable_home_installs_nothing(rovial, home, store, home_value):
    pack(rovial)
    before = sorted(home.rglob("*"))
    result = rovial("cert", "unpack", "rovial_output/packages/device1_certs.zip", env={"HOME": home_value}, check=1)
    assert result.stderr == f"Error unpacking certificates: no usable home directory (HOME is '{home_value}')\n"
    assert sorted(home.rglob("*")) == before


def test_admin_pack_packs_both_trees(rovial, home, store):
    (store / "certs" / "empty").mkdir()
    (store / "ca" / ".ca.lock").touch()  # coordinates runs on this machine only
    result = rovial("cert", "admin_pack", "rovial_output/certs", "rovial_output/ca",
                    env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, check=0)
    zip_path = home / "rovial_output/packages/certs_admin.zip"
    assert result.stdout.splitlines()[1] == \
        "Successfully packed admin certificates for certs in rovial_output/packages/certs_admin.zip"
    assert "⚠️  WARNING: This package contains sensitive private keys!" in result.stdout
    with zipfile.ZipFile(zip_path) as z:
        names = z.namelist()
    assert sorted(names) == sorted([f"certs/device1/{n}" for n in DEVICE_FILES] +
                                   ["ca/ca_public_cert.pem", "ca/ca_private_key.pem"])
    assert names.index("certs/device1/private_key.pem") < names.index("ca/ca_private_key.pem")
    assert stat.S_IMODE(zip_path.stat().st_mode) == 0o600


def test_admin_pack_with_output_inside_the_tree_skips_its_own_package(rovial, home, store):
    rovial("cert", "admin_pack", "rovial_output/certs", "rovial_output/ca", "--output-dir", "rovial_output/certs",
           env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, check=0)
    rovial("cert", "admin_pack", "rovial_output/certs", "rovial_output/ca", "--output-dir", "rovial_output/certs",
           env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, check=0)
    with zipfile.ZipFile(home / "rovial_output/certs/certs_admin.zip") as z:
        assert not any(n.endswith(".zip") for n in z.namelist())


# The devices are reached through a link in the output directory: "stdout link" is "stdout".
@pytest.mark.parametrize("kind", [kind for kind in OUTPUT_KINDS if kind != "stdout link"])
@pytest.mark.parametrize("command, packed, package", [
    ("pack", "rovial_output/certs/device1", "device1_certs.zip"),
    ("admin_pack", "rovial_output/certs", "certs_admin.zip"),
])
def test_packs_are_written_where_their_name_points(rovial, home, store, private_dev, kind, command, packed, package):
    rovial.dev = private_dev
    with OutputTarget(kind, home / "out", package, private_dev, direct=False) as target:
        r = rovial("cert", command, packed, "rovial_output/ca", "--output-dir", "out",
                   env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, text=False, check=0)
    data = target.received(r)
    if data is not None:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            assert "ca/ca_private_key.pem" in z.namelist() if command == "admin_pack" else \
                z.namelist() == PACK_MEMBERS
    # A pack holds private keys: a file it replaces is never left readable by others.
    target.check_kept(new_mode=0o600, existing_mode=0o600)
    lines = (r.stderr if kind.startswith("stdout") else r.stdout).decode().splitlines()
    assert lines[1].endswith(f" in out/{package}")


@pytest.mark.parametrize("command, packed, package", [
    ("pack", "rovial_output/certs/device1", "device1_certs.zip"),
    ("admin_pack", "rovial_output/certs", "certs_admin.zip"),
])
def test_a_pack_written_into_a_file_the_shell_opened_is_not_left_readable_by_others(rovial, home, store, private_dev,
                                                                                    command, packed, package):
    rovial.dev = private_dev
    (home / "out").mkdir()
    os.symlink("/dev/stdout", home / "out" / package)
    shell_file = home / "shell.zip"
    with open(shell_file, "wb") as out:
        shell_file.chmod(0o644)
        rovial("cert", command, packed, "rovial_output/ca", "--output-dir", "out",
               env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, stdout=out, check=0)
    with zipfile.ZipFile(shell_file) as z:
        assert "certs/device1/private_key.pem" in z.namelist() if command == "admin_pack" else \
            z.namelist() == PACK_MEMBERS
    assert stat.S_IMODE(shell_file.stat().st_mode) == 0o600


@pytest.mark.parametrize("command, packed, prefix, package", [
    ("pack", "rovial_output/certs/device1", "Error packing certificates: ", "device1_certs.zip"),
    ("admin_pack", "rovial_output/certs", "Error packing admin certificates: ", "certs_admin.zip"),
])
def test_a_pack_named_into_standard_output_that_was_closed_fails(rovial, home, store, private_dev, command, packed,
                                                                  prefix, package):
    rovial.dev = private_dev
    (home / "out").mkdir()
    os.symlink("/dev/stdout", home / "out" / package)
    r = rovial("cert", command, packed, "rovial_output/ca", "--output-dir", "out",
               env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, stdout=CLOSED, check=1)
    assert r.stderr.splitlines()[-1] == f"{prefix}Bad file descriptor: 'out/{package}'"
    assert (home / "out" / package).is_symlink()


@pytest.mark.parametrize("command, packed, prefix, package", [
    ("pack", "rovial_output/certs/device1", "Error packing certificates: ", "device1_certs.zip"),
    ("admin_pack", "rovial_output/certs", "Error packing admin certificates: ", "certs_admin.zip"),
])
def test_packing_on_a_full_disk_names_the_cause_and_keeps_the_earlier_package(rovial, home, store, command, packed,
                                                                              prefix, package):
    args = ("cert", command, packed, "rovial_output/ca", "--output-dir", home / "out")
    env = {"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}
    with full_disk(home / "out", 16 * PAGE) as disk:
        rovial(*args, env=env, check=0)
        before = (home / "out" / package).read_bytes()
        (store / "certs/device1/public_chain.pem").write_bytes(os.urandom(64 * 1024))
        disk.leave(PAGE)
        result = rovial(*args, env=env, check=1)
        assert result.stderr == f"{prefix}No space left on device: '{home / 'out' / package}'\n"
        assert sorted(p.name for p in (home / "out").iterdir()) == [".filler", package]
        assert (home / "out" / package).read_bytes() == before


@pytest.mark.parametrize("command, packed, prefix, package", [
    ("pack", "rovial_output/certs/device1", "Error packing certificates: ", "device1_certs.zip"),
    ("admin_pack", "rovial_output/certs", "Error packing admin certificates: ", "certs_admin.zip"),
])
def test_packing_on_a_full_disk_keeps_the_first_writes_cause(rovial, home, store, command, packed, prefix, package):
    """Members of sizes at which the first write that fails comes while the
    archive is closed, with more of it still to write."""
    for name in DEVICE_FILES:
        (store / "certs/device1" / name).write_bytes(os.urandom(2000))
    for ca_size in (2000, 4000, 8000):
        for name in ("ca_public_cert.pem", "ca_private_key.pem"):
            (store / "ca" / name).write_bytes(os.urandom(ca_size))
        with full_disk(home / "out"):
            result = rovial("cert", command, packed, "rovial_output/ca", "--output-dir", home / "out",
                            env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, check=1)
            assert result.stderr == f"{prefix}No space left on device: '{home / 'out' / package}'\n", ca_size
            assert [p.name for p in (home / "out").iterdir()] == [".filler"]


def test_a_device_set_aside_by_a_killed_run_is_put_back_and_never_packed(rovial, home, store):
    """An earlier version set a device's files aside in a hidden directory
    while it replaced the CA: pack puts them back; one that would take the
    place of files of the same names stays, and admin_pack leaves it out."""
    device = store / "certs" / "device1"
    aside = device / ".earlier.Qw12Er"
    aside.mkdir()
    for name in DEVICE_FILES:
        (device / name).rename(aside / name)
    (aside / "NOTES.txt").write_text("notes\n")
    result = pack(rovial)
    assert result.stdout.splitlines()[0] == f"Put back the files that a run cut short had set aside in {aside}"
    assert sorted(p.name for p in device.iterdir()) == sorted(DEVICE_FILES + ["NOTES.txt"])

    aside.mkdir()
    (aside / "public_cert.pem").write_text("earlier\n")
    result = rovial("cert", "admin_pack", "rovial_output/certs", "rovial_output/ca",
                    env={"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}, check=0)
    assert result.stdout.splitlines()[1] == f"Left out {aside}: files that a run cut short had set aside"
    with zipfile.ZipFile(home / "rovial_output/packages/certs_admin.zip") as z:
        assert not [n for n in z.namelist() if ".earlier" in n]
    assert (aside / "public_cert.pem").read_text() == "earlier\n"
