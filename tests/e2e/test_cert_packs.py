import os
import stat
import subprocess
import zipfile

import pytest

from conftest import ADMIN_PASSWORD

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


def test_unpack_takes_the_later_of_duplicate_members(rovial, home, tmp_path):
    package = tmp_path / "dup_certs.zip"
    with zipfile.ZipFile(package, "w") as z:
        for name in PACK_MEMBERS:
            z.writestr(name, "first")
        z.writestr("extra.txt", "ignored")
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            z.writestr("public_cert.pem", "second")
    rovial("cert", "unpack", package, check=0)
    target = install_dir(home, "dup")
    assert (target / "public_cert.pem").read_text() == "second"
    assert not (target / "extra.txt").exists()


def test_admin_pack_packs_both_trees(rovial, home, store):
    (store / "certs" / "empty").mkdir()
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
