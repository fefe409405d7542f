import io
import json
import subprocess
import tarfile
import time

import pytest

from conftest import ADMIN_PASSWORD, CLOSED, OUTPUT_KINDS, ROVIAL, OutputTarget, base_env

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


def crafted_package(home, members, name="crafted.morvane"):
    """A package written with Python's tarfile (pax headers) and zstd:
    `members` are (TarInfo, data) pairs, data None for a link."""
    tar = home / (name + ".tar")
    with tarfile.open(tar, "w", format=tarfile.PAX_FORMAT) as t:
        for info, data in members:
            info.size = len(data or b"")
            t.addfile(info, io.BytesIO(data) if data else None)
    subprocess.run(["zstd", "-q", "-f", "-19", tar, "-o", home / name], check=True)
    tar.unlink()
    return home / name


def member(name, data=None, link=None):
    info = tarfile.TarInfo(name)
    if link is not None:
        info.type, info.linkname = tarfile.SYMTYPE, link
    return info, data


MANIFEST = member("manifest.json", json.dumps({"contents": {}}).encode())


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


def package_members(data):
    """The member names of the package `data`, read by zstd and tar."""
    return subprocess.run("zstd -dc | tar -tf -", shell=True, input=data, capture_output=True,
                          check=True).stdout.decode().split()


@pytest.mark.parametrize("kind", OUTPUT_KINDS)
def test_pack_writes_where_the_output_points(rovial, home, images, private_dev, kind):
    rovial.dev = private_dev
    with OutputTarget(kind, home / "out", "po.morvane", private_dev) as target:
        r = pack(rovial, "src", "-v", "1.0.0", "-o", target.path, text=False)
    data = target.received(r)
    if kind != "null":
        assert package_members(data) == ["manifest.json", "firmware/", *(f"firmware/{n}" for n in sorted(IMAGES))]
    target.check_kept(new_mode=0o644)
    # Into standard output, the listing goes to standard error: the package stays whole.
    lines = (r.stderr if kind.startswith("stdout") else r.stdout).decode().splitlines()
    assert lines[0] == "Found all required firmware files in src"
    assert lines[-2] == f"✓ Package created successfully: {target.path}"
    # The size of what was written, whatever took it.
    assert lines[-1] == f"  Size: {len(data or b'') / MB:.1f} MB"


def test_pack_to_standard_output_that_was_closed_fails(rovial, home, images, private_dev):
    rovial.dev = private_dev
    r = pack(rovial, "src", "-v", "1.0.0", "-o", "/dev/stdout", stdout=CLOSED, check=1)
    assert r.stderr.splitlines()[-3:] == ["Failed to create package: Bad file descriptor: '/dev/stdout'", "",
                                          "✗ Failed to create package"]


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


def test_a_full_temporary_directory_fails_an_extraction_but_not_a_summary(rovial, home, images):
    pack(rovial, "src", "-v", "1.2.3")
    name = package_name("1.2.3")
    tiny = home / "tiny"
    tiny.mkdir()
    # The package's images are 11.5 MB; the temporary directory holds 16 KiB.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", tiny], check=True)
    try:
        result = rovial("firmware", "inspect", name, env={"TMPDIR": tiny}, check=0)
        assert result.stdout.splitlines()[-2:] == ["Total size: 11.5 MB", "Contains: 4 firmware files"]
        result = rovial("firmware", "upload", name, "--dry-run", env={"TMPDIR": tiny, **ADMIN}, check=0)
        assert "   Version: 1.2.3" in result.stdout.splitlines()
        assert list(tiny.iterdir()) == []
        # An image cut short by the full disk is never taken for the whole one.
        result = rovial("firmware", "update", name, env={"TMPDIR": tiny}, check=1)
        assert "No space left on device" in result.stdout
        assert result.stderr.splitlines()[-1] == "✗ Failed to extract firmware package"
        assert list(tiny.iterdir()) == []
    finally:
        subprocess.run(["umount", tiny], check=True)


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


@pytest.mark.parametrize("manifest, error", [
    ({"contents": {"soc": {"filename": "robot-server", "size": 1e308}}},
     "Invalid manifest: the 'soc' entry's size is not a whole number of bytes up to 4096 MB"),
    ({"contents": {"arm": {"filename": "a", "size": -1}}},
     "Invalid manifest: the 'arm' entry's size is not a whole number of bytes up to 4096 MB"),
    ({"contents": {"arm": {"filename": "a", "size": 1.5}}},
     "Invalid manifest: the 'arm' entry's size is not a whole number of bytes up to 4096 MB"),
    ({"contents": {"arm": {"filename": "a", "size": 4 * 2**30 + 1}}},
     "Invalid manifest: the 'arm' entry's size is not a whole number of bytes up to 4096 MB"),
    ({"minimal_hardware_version": 2.5, "contents": {}},
     "Invalid manifest: minimal_hardware_version is not a whole number"),
    ({"minimal_mcu_hardware_version": 1e300, "contents": {}},
     "Invalid manifest: minimal_mcu_hardware_version is not a whole number"),
    ({"contents": {}, "metadata": {"build": "1e999"}}, "Failed to read package"),
])
def test_inspect_refuses_numbers_out_of_range(rovial, home, manifest, error):
    work = home / "work"
    work.mkdir()
    # json.dumps cannot write a number too large for a double: put it in by hand.
    (work / "manifest.json").write_text(json.dumps(manifest).replace('"1e999"', "1e999"))
    subprocess.run(["tar", "-cf", home / "n.tar", "-C", work, "manifest.json"], check=True)
    subprocess.run(["zstd", "-q", "-f", home / "n.tar", "-o", home / "n.morvane"], check=True)
    result = rovial("firmware", "inspect", "n.morvane", check=1)
    assert result.stderr == f"Error: {error}\n"
    assert "Total size" not in result.stdout


def test_inspect_prints_manifest_text_without_control_characters(home):
    hostile = "\x1b]0;owned\x07\x1b[2J\x1b[31m1.0\r\n\x9b2J\x7f"
    crafted_package(home, [member("manifest.json", json.dumps({
        "version": hostile, "created_at": hostile, "minimal_hardware_version": 1,
        "metadata": {"supported_robots": ["zelto-1" + hostile, "[bold]zelto-2"]},
        "contents": {}}).encode())], "ctl.morvane")
    result = subprocess.run([ROVIAL, "firmware", "inspect", "ctl.morvane"], cwd=home, env=base_env(home),
                            capture_output=True, check=True)
    lines = result.stdout.decode().splitlines()
    clean = "]0;owned[2J[31m1.0\\r\\n2J"  # the line break shown as its escapes
    assert lines[2:6] == [f"Version: {clean}", f"Created: {clean}", "Minimal Hardware Version: 1",
                          f"Supported robots: zelto-1{clean}, [bold]zelto-2"]

    # A parse error names the bad byte without writing it.
    work = home / "bad"
    work.mkdir()
    (work / "manifest.json").write_bytes(b'{"contents": {}, "version": "\x1b[2J\xff"}')
    subprocess.run(["tar", "-cf", home / "u.tar", "-C", work, "manifest.json"], check=True)
    subprocess.run(["zstd", "-q", "-f", home / "u.tar", "-o", home / "u.morvane"], check=True)
    result = subprocess.run([ROVIAL, "firmware", "inspect", "u.morvane"], cwd=home, env=base_env(home),
                            capture_output=True)
    assert result.returncode == 1
    assert b"Failed to extract package: Invalid JSON from manifest.json: syntax error at byte 30\n" in result.stdout
    assert b"\xff" not in result.stdout and b"\x1b" not in result.stdout


def test_a_manifest_nested_too_deeply_is_a_refused_package(rovial, home):
    # A 400 KB manifest, within its size bound, nested 200,000 deep.
    deep = b'{"contents":{},"version":' + b"[" * 200000 + b"]" * 200000 + b"}"
    crafted_package(home, [member("manifest.json", deep)], "deep.morvane")
    for args, error in ((["inspect", "deep.morvane"], "Error: Failed to read package\n"),
                        (["upload", "deep.morvane", "--dry-run"], "Error: Failed to read package metadata\n")):
        result = rovial("firmware", *args, env=ADMIN, check=1)
        assert result.stderr == error, result
        assert "Failed to extract package: Invalid JSON from manifest.json: nested too deeply" in result.stdout


def test_inspect_refuses_odd_links_and_sparse_members_quickly(rovial, home):
    # A symbolic link named for the extraction directory itself.
    for name in (".", "./"):
        crafted_package(home, [MANIFEST, member(name, link="firmware")], "dot.morvane")
        result = rovial("firmware", "inspect", "dot.morvane", check=1)
        assert f"Failed to extract package: Refused member '{name}': " in result.stdout

    # A chain of links, each target padded far beyond any real path.
    pad = "x/../" * 190_000
    chain = [member(f"l{n}", link=pad + f"l{n + 1}") for n in range(40)]
    crafted_package(home, [MANIFEST, *chain], "long.morvane")
    start = time.monotonic()
    result = rovial("firmware", "inspect", "long.morvane", check=1)
    assert time.monotonic() - start < 2
    assert "Failed to extract package: Refused member 'l0': link target longer than 4095 bytes" in result.stdout

    # A chain of the longest targets allowed, and thousands of links into it
    # that follow the most links the kernel follows in one lookup (40).
    pad = "x/../" * 800
    chain = [member(f"l{n}", link=pad + f"l{n + 1}") for n in range(39)]
    into = [member(f"m{n}", link="l0") for n in range(3000)]
    package = crafted_package(home, [MANIFEST, *chain, *into], "chain.morvane")
    assert package.stat().st_size < 64 * 1024
    start = time.monotonic()
    result = rovial("firmware", "inspect", "chain.morvane", check=0)
    assert time.monotonic() - start < 2
    assert result.stdout.splitlines()[-1] == "Contains: 0 firmware files"

    # One link too many, and a loop.
    for links in ([member(f"k{n}", link=f"k{n + 1}") for n in range(41)],
                  [member("k0", link="k1/x"), member("k1", link="k0/y")]):
        crafted_package(home, [MANIFEST, *links], "deep.morvane")
        result = rovial("firmware", "inspect", "deep.morvane", check=1)
        target = links[0][0].linkname
        assert (f"Failed to extract package: Refused member 'k0': link to '{target}' that loops or follows more "
                "than 40 links") in result.stdout


@pytest.mark.parametrize("tar_format", ["gnu", "pax"])
def test_inspect_refuses_a_sparse_manifest_and_a_huge_one(rovial, home, tar_format):
    work = home / "work"
    work.mkdir()
    with open(work / "manifest.json", "wb") as f:
        f.truncate(6 * 2**30)
    subprocess.run(["tar", "--sparse", f"--format={tar_format}", "-cf", home / "s.tar", "-C", work, "manifest.json"],
                   check=True)
    subprocess.run(["zstd", "-q", "-f", home / "s.tar", "-o", home / "s.morvane"], check=True)
    assert (home / "s.morvane").stat().st_size < 4096
    result = rovial("firmware", "inspect", "s.morvane", check=1)
    assert "Failed to extract package: Refused member 'manifest.json': sparse file" in result.stdout

    # A whole manifest beyond 1 MiB: padded with blanks, still valid JSON.
    (work / "manifest.json").write_text('{"contents": {}}' + " " * 2**20)
    subprocess.run(["tar", "-cf", home / "big.tar", "-C", work, "manifest.json"], check=True)
    subprocess.run(["zstd", "-q", "-f", home / "big.tar", "-o", home / "big.morvane"], check=True)
    result = rovial("firmware", "inspect", "big.morvane", check=1)
    assert ("Failed to extract package: Refused member 'manifest.json': a manifest of 1048592 bytes, more than "
            "1048576") in result.stdout


def gnu_package(home, members, name):
    """A package whose tar has GNU headers: `members` are (name, data, real
    size) triples; a real size other than None goes into the GNU real-size
    field of that plain member's header, which claims the file is that large."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for member_name, data, _ in members:
            info = tarfile.TarInfo(member_name)
            info.size, info.mode = len(data), 0o755
            t.addfile(info, io.BytesIO(data))
    raw = bytearray(buf.getvalue())
    at = 0
    for _, data, real in members:
        if real is not None:
            header = raw[at:at + 512]
            header[483:495] = b"%011o\0" % real
            header[148:156] = b" " * 8
            header[148:156] = b"%06o\0 " % sum(header)
            raw[at:at + 512] = header
        at += 512 + (len(data) + 511) // 512 * 512
    (home / (name + ".tar")).write_bytes(raw)
    subprocess.run(["zstd", "-q", "-f", home / (name + ".tar"), "-o", home / name], check=True)
    return home / name


SOC = b"\x7fELF" + bytes(60)


def soc_manifest(size=len(SOC), filename="robot-server"):
    return ("manifest.json", json.dumps({"contents": {"soc": {"filename": filename, "size": size}}}).encode(), None)


@pytest.mark.parametrize("members, refusal", [
    # The header claims 300 MiB of a 64-byte image.
    ([soc_manifest(), ("firmware/robot-server", SOC, 300 * MB)],
     "'firmware/robot-server': 314572800 bytes, but the manifest declares 64"),
    # The same claim on a file no manifest entry names.
    ([soc_manifest(), ("firmware/robot-server", SOC, None), ("notes.txt", b"n", 6 * 1024 * MB)],
     "'notes.txt': its header declares 6442450944 bytes, but the archive holds 1"),
    # An honest header, but not the size the manifest declares.
    ([soc_manifest(size=10), ("firmware/robot-server", SOC, None)],
     "'firmware/robot-server': 64 bytes, but the manifest declares 10"),
    # The image before the manifest, judged once the manifest is read.
    ([("firmware/robot-server", SOC, None), soc_manifest(size=10)],
     "'firmware/robot-server': 64 bytes, but the manifest declares 10"),
])
def test_images_hold_the_sizes_their_manifest_declares(rovial, home, members, refusal):
    package = gnu_package(home, members, "sized.morvane")
    assert package.stat().st_size < 4096
    result = rovial("firmware", "inspect", package.name, check=1)
    assert result.stderr == "Error: Failed to read package\n"
    assert f"Failed to extract package: Refused member {refusal}" in result.stdout
    tmp = home / "tmp"
    tmp.mkdir()
    result = rovial("firmware", "update", package.name, env={"TMPDIR": tmp}, check=1)
    assert result.stderr.splitlines()[-1] == "✗ Failed to extract firmware package"
    assert f"Refused member {refusal}" in result.stdout
    assert list(tmp.iterdir()) == []


CHASSIS = "firmware/upgrade_chassis_v1.0.0.bin"
CHASSIS_MANIFEST = ("manifest.json", json.dumps(
    {"contents": {"chassis": {"filename": "upgrade_chassis_v1.0.0.bin", "size": 70000}}}).encode(), None)


@pytest.mark.parametrize("members, refusal", [
    # 8 MiB of zeros before the manifest that declares 70,000 bytes.
    ([(CHASSIS, bytes(8 * MB), None), CHASSIS_MANIFEST], "8388608 bytes, but the manifest declares 70000"),
    # ... and then a copy of the declared size under the same name.
    ([(CHASSIS, bytes(8 * MB), None), CHASSIS_MANIFEST, (CHASSIS, bytes(70000), None)],
     "a second member of that name"),
])
def test_images_before_the_manifest_are_held_to_it_before_they_are_written(rovial, home, members, refusal):
    package = gnu_package(home, members, "early.morvane")
    line = f"Failed to extract package: Refused member '{CHASSIS}': {refusal}"
    result = rovial("firmware", "inspect", package.name, check=1)
    assert line in result.stdout.splitlines()
    tiny = home / "tiny"
    tiny.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", tiny], check=True)
    try:
        result = rovial("firmware", "update", package.name, env={"TMPDIR": tiny}, check=1)
        assert line in result.stdout.splitlines()
        assert result.stderr.splitlines()[-1] == "✗ Failed to extract firmware package"
        assert list(tiny.iterdir()) == []
    finally:
        subprocess.run(["umount", tiny], check=True)


def test_an_image_that_is_a_link_is_refused(rovial, home):
    package = crafted_package(home, [
        member("manifest.json", json.dumps({"contents": {"soc": {"filename": "robot-server", "size": 3}}}).encode()),
        member("firmware/big", b"x" * 4000), member("firmware/robot-server", link="big")], "link.morvane")
    result = rovial("firmware", "inspect", package.name, check=1)
    assert ("Failed to extract package: Refused member 'firmware/robot-server': the manifest lists it as an image, "
            "but it is no file") in result.stdout
