import json
import subprocess
import time

import pytest

from conftest import ADMIN_PASSWORD

ADMIN = {"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}
MB = 1048576
# Image sizes whose MB values (1.5 + 0.38 + 0.12 + 9.54) add up to 11.54.
IMAGES = {
    "robot-server": 1572864,
    "upgrade_arm_v1.0.0.bin": 393216,
    "upgrade_chassis_v1.1.0.bin": 131072,
    "upgrade_physical_head_v1.2.0.bin": 10000000,
}


def package_name(version):
    return f"firmware_v{version}_{time.strftime('%Y%m%d')}.morvane"


@pytest.fixture
def images(home):
    src = home / "src"
    src.mkdir()
    for n, (name, size) in enumerate(IMAGES.items()):
        (src / name).write_bytes(bytes([n]) * size)
    return src


def pack(rovial, *args, check=0, **kwargs):
    return rovial("firmware", "pack", *args, env=ADMIN, check=check, **kwargs)


def tool_package(home, manifest, name="made.morvane"):
    """A package made with tar and zstd holding only `manifest`."""
    work = home / "work"
    work.mkdir(exist_ok=True)
    (work / "manifest.json").write_text(json.dumps(manifest))
    subprocess.run(["tar", "-cf", home / "made.tar", "-C", work, "manifest.json"], check=True)
    subprocess.run(["zstd", "-q", "-f", home / "made.tar", "-o", home / name], check=True)
    return home / name


def test_group_help_leaves_out_the_hidden_commands(rovial):
    result = rovial("firmware", "--help", check=0)
    commands = result.stdout.split("Subcommands:")[1].split()
    assert "inspect" in commands
    assert "pack" not in commands and "upload" not in commands


def test_pack_then_inspect(rovial, home, images):
    result = pack(rovial, "src", "-v", "1.2.3", "-r", " zelto-1, ,zelto-2,,", "-m", "3")
    name = package_name("1.2.3")
    size = (home / name).stat().st_size
    assert result.stdout.splitlines() == [
        "Found all required firmware files in src",
        f"Creating firmware package: {name}",
        "Version: 1.2.3",
        "Supported robots: zelto-1, zelto-2",
        "Minimal hardware version: 3",
        "",
        "Included firmware:",
        "  - SOC: robot-server",
        "  - ARM: upgrade_arm_v1.0.0.bin",
        "  - Chassis: upgrade_chassis_v1.1.0.bin",
        "  - Head: upgrade_physical_head_v1.2.0.bin",
        "",
        f"✓ Package created successfully: {home / name}",
        f"  Size: {size / MB:.1f} MB",
    ]
    assert result.stderr == ""
    members = subprocess.run(f"zstd -dc {name} | tar -tf -", shell=True, cwd=home, capture_output=True,
                             text=True, check=True).stdout.split()
    assert members == ["manifest.json", "firmware/", *(f"firmware/{n}" for n in sorted(IMAGES))]

    result = rovial("firmware", "inspect", name, check=0)
    created = json.loads(subprocess.run(f"zstd -dc {name} | tar -xOf - manifest.json", shell=True, cwd=home,
                                        capture_output=True, text=True, check=True).stdout)["created_at"]
    assert result.stdout.splitlines() == [
        "",
        f"Package: {name}",
        "Version: 1.2.3",
        f"Created: {created}",
        "Minimal Hardware Version: 3",
        "Supported robots: zelto-1, zelto-2",
        "Total size: 11.5 MB",
        "Contains: 4 firmware files",
    ]


@pytest.mark.parametrize("output, expected, created_dir", [
    ("out.morvane", "out.morvane", None),
    ("existing", "existing/{name}", None),
    ("new/sub", "new/sub/{name}", "new/sub"),
    (".cache", ".cache/{name}", ".cache"),
    ("image.bin", "image.morvane", None),
    ("pkg.tar.gz", "pkg.tar.morvane", None),
])
def test_output_path(rovial, home, images, output, expected, created_dir):
    (home / "existing").mkdir()
    (home / "image.bin").write_text("keep")
    name = package_name("2.0.0")
    result = pack(rovial, "src", "-v", "2.0.0", "-o", output)
    path = expected.format(name=name)
    assert result.stdout.splitlines()[-2] == f"✓ Package created successfully: {path}"
    assert (home / path).is_file()
    assert (home / "image.bin").read_text() == "keep"
    if created_dir:
        assert (home / created_dir).is_dir()


def test_output_in_a_missing_directory_fails_the_build(rovial, home, images):
    result = pack(rovial, "src", "-v", "2.0.0", "-o", "missing/out.morvane", check=1)
    assert result.stderr.endswith("\n✗ Failed to create package\n")
    assert "Failed to create package: No such file or directory" in result.stdout
    assert not (home / "missing").exists()


@pytest.mark.parametrize("remove, line", [
    ("robot-server", "Error: SOC firmware (robot-server) not found in src"),
    ("upgrade_physical_head_v1.2.0.bin", "Error: Head firmware (upgrade_physical_head*.bin) not found in src"),
])
def test_missing_image(rovial, home, images, remove, line):
    (images / remove).unlink()
    # Neither counts: a versioned server name, a head image without "physical".
    (images / "robot-server-v1.2.3").write_text("x")
    (images / "upgrade_head_v1.bin").write_text("x")
    result = pack(rovial, "src/", "-v", "1.0.0", check=1)
    assert result.stderr == line + "\n"
    assert result.stdout == ""
    assert not list(home.glob("firmware_v*"))


def test_several_matches_take_the_first_by_name_and_warn(rovial, home, images):
    (images / "upgrade_arm_v0.9.0.bin").write_bytes(b"old")
    result = pack(rovial, "src", "-v", "1.0.0")
    assert "  - ARM: upgrade_arm_v0.9.0.bin" in result.stdout.splitlines()
    assert ("Several files match upgrade_arm*.bin in src: upgrade_arm_v0.9.0.bin, upgrade_arm_v1.0.0.bin; "
            "packing upgrade_arm_v0.9.0.bin") in result.stdout


def test_administrator_check_comes_first(rovial, home, images):
    result = rovial("firmware", "pack", "src", "-v", "1.0.0", input="a\nb\nc\n", check=1)
    assert "Admin access denied." in result.stderr
    assert "Found all required" not in result.stdout
    assert not list(home.rglob("firmware_v*"))
    # A directory that does not exist is refused before anyone is asked.
    result = rovial("firmware", "pack", "nowhere", "-v", "1.0.0", check=2)
    assert "administrative" not in result.stdout
    assert "nowhere" in result.stderr


def test_inspect_refusals_and_edge_packages(rovial, home):
    (home / "x.MORVANE").write_text("x")
    result = rovial("firmware", "inspect", "x.MORVANE", check=1)
    assert result.stderr == "Error: File must have .morvane extension\n"

    (home / "junk.morvane").write_text("not a package")
    result = rovial("firmware", "inspect", "junk.morvane", check=1)
    assert result.stderr == "Error: Failed to read package\n"
    assert "Failed to extract package: Not a Zstandard frame" in result.stdout

    tool_package(home, {"minimal_mcu_hardware_version": 4, "contents": {}}, "old.morvane")
    result = rovial("firmware", "inspect", "old.morvane", check=0)
    assert result.stdout.splitlines() == [
        "", "Package: old.morvane", "Version: Unknown", "Created: Unknown", "Minimal Hardware Version: 4",
        "Total size: 0.0 MB", "Contains: 0 firmware files"]

    tool_package(home, {"contents": {"arm": {"filename": "a"}}}, "bad.morvane")
    result = rovial("firmware", "inspect", "bad.morvane", check=1)
    assert result.stderr == "Error: Invalid manifest: the 'arm' entry has no numeric size\n"
