"""`rovial firmware upload` against the local release API. Packages are made
with tar and zstd, as the package format describes them."""

import hashlib
import json
import subprocess

import pytest

from conftest import ADMIN_PASSWORD

ADMIN = {"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}
SERVER_IMAGE = b"\x7fELF" + b"\0" * 2048
ARM_IMAGE = b"arm image" * 100


def make_package(directory, name, manifest_extra=None, robots=("zelto-1", "zelto-2")):
    """A package: one zstd frame around a tar of manifest.json, then firmware/."""
    work = directory / f"{name}.src"
    (work / "firmware").mkdir(parents=True)
    (work / "firmware" / "robot-server").write_bytes(SERVER_IMAGE)
    (work / "firmware" / "upgrade_arm_v1.2.3.bin").write_bytes(ARM_IMAGE)
    manifest = {
        "package_version": "1.0", "created_at": "2024-05-01T10:20:30", "version": "1.2.3",
        "minimal_hardware_version": 1,
        "contents": {
            "soc": {"filename": "robot-server", "size": len(SERVER_IMAGE), "type": "soc", "version": "1.2.3"},
            "arm": {"filename": "upgrade_arm_v1.2.3.bin", "size": len(ARM_IMAGE), "type": "arm", "version": "1.2.3"},
        },
        "metadata": {"supported_robots": list(robots)} if robots else {},
    }
    manifest.update(manifest_extra or {})
    manifest = {k: v for k, v in manifest.items() if v is not None}
    (work / "manifest.json").write_text(json.dumps(manifest, indent=2))
    tar = directory / f"{name}.tar"
    subprocess.run(["tar", "-cf", tar, "-C", work, "manifest.json", "firmware"], check=True)
    package = directory / name
    subprocess.run(["zstd", "-q", "-3", "-f", tar, "-o", package], check=True)
    return package


@pytest.fixture
def rovial_api(rovial, release_server):
    rovial.settings += release_server.settings()
    rovial.env.update(ADMIN)
    return rovial


def info_lines(file_name, robots="zelto-1, zelto-2", created="2024-05-01T10:20:30"):
    lines = ["📦 Inspecting firmware package...", "📋 Package Information:", f"   File: {file_name}",
             "   Version: 1.2.3", f"   Created: {created}", "   Size: 0.0 MB"]
    return lines + ([f"   Supported robots: {robots}"] if robots else []) + [""]


def test_dry_run_needs_no_token_and_sends_nothing(rovial_api, release_server, home):
    package = make_package(home, "firmware_v9.9.9_20240101.morvane", robots=None,
                           manifest_extra={"created_at": None})
    r = rovial_api("firmware", "upload", package, "--dry-run", "--changelog", "", check=0)
    assert r.stdout.splitlines() == info_lines(package.name, robots=None, created="Unknown") + [
        "📝 Auto-generated changelog: Firmware release v1.2.3.", "",
        "🔍 DRY RUN - Would upload:", f"   Asset: {package.name}", "", "To actually upload, remove --dry-run flag"]
    assert release_server.requests == []

    r = rovial_api("firmware", "upload", package, "--dry-run", env={"ROVIAL_ADMIN_KEY": "wrong"}, input="")
    assert r.returncode == 1 and "DRY RUN" not in r.stdout


@pytest.mark.parametrize("manifest_extra, version, robots", [
    ({"version": 5}, "5", "zelto-1, zelto-2"),
    ({"metadata": {"supported_robots": [1, "a"]}}, "1.2.3", "1, a"),
    ({"metadata": {"supported_robots": "zelto-3"}}, "1.2.3", "zelto-3"),
])
def test_upload_reads_the_manifest_as_inspect_does(rovial_api, release_server, home, manifest_extra, version, robots):
    package = make_package(home, "fw.morvane", manifest_extra=manifest_extra)
    inspected = rovial_api("firmware", "inspect", package, check=0).stdout.splitlines()
    assert f"Version: {version}" in inspected and f"Supported robots: {robots}" in inspected
    r = rovial_api("firmware", "upload", package, "--dry-run", check=0)
    assert f"   Version: {version}" in r.stdout.splitlines()
    assert f"   Supported robots: {robots}" in r.stdout.splitlines()

    r = rovial_api("firmware", "upload", package, input="y\n", env={"GITHUB_TOKEN": "ghp_writer"}, check=0)
    create, _, send_metadata = release_server.requests
    assert json.loads(create["body"])["tag_name"] == f"v{version}"
    assert json.loads(send_metadata["body"])["supported_robots"] == robots.split(", ")


def test_publish_sends_release_package_and_metadata(rovial_api, release_server, home):
    s = release_server
    package = make_package(home, "fw 1.2.3&x.morvane")
    r = rovial_api("firmware", "upload", package, "-c", "Fixes", input="y\n", env={"GITHUB_TOKEN": "ghp_writer"},
                   check=0)
    assert r.stdout.splitlines() == info_lines(package.name) + [
        "⚠️  This will create a public release on GitHub!",
        "Upload firmware v1.2.3 to GitHub releases? [y/N]: 🌐 Connecting to GitHub API...",
        "📤 Uploading firmware v1.2.3...", "✅ Firmware v1.2.3 uploaded successfully!",
        f"📦 Release URL: https://github.com/{s.owner}/{s.name}/releases/tag/v1.2.3"]
    assert r.stderr == ""
    create, send_package, send_metadata = s.requests
    assert json.loads(create["body"])["body"] == "Fixes"
    assert send_package["query"] == "name=fw%201.2.3%26x.morvane" and send_package["body"] == package.read_bytes()
    doc = json.loads(send_metadata["body"])
    assert doc["supported_robots"] == ["zelto-1", "zelto-2"]
    assert doc["contents_summary"] == {"firmware_count": 2, "firmware_types": ["soc", "arm"]}
    assert doc["package_sha256"] == hashlib.sha256(package.read_bytes()).hexdigest()
    assert all(q["headers"]["authorization"] == "token ghp_writer" for q in s.requests)


def test_refusals_before_any_request(rovial_api, release_server, home):
    package = make_package(home, "fw.morvane")
    r = rovial_api("firmware", "upload", package, input="n\n", env={"GITHUB_TOKEN": "ghp_writer"}, check=0)
    assert r.stdout.splitlines()[-1].endswith("Upload cancelled")

    r = rovial_api("firmware", "upload", package, env={"GITHUB_TOKEN": ""}, check=1)
    assert r.stderr.splitlines() == ["Error: GitHub token is required for upload",
                                     "Set GITHUB_TOKEN environment variable or use --github-token option"]

    upper = home / "FW.MORVANE"
    upper.write_bytes(package.read_bytes())
    r = rovial_api("firmware", "upload", upper, check=1)
    assert r.stderr == "Error: File must have .morvane extension\n" and r.stdout == ""

    broken = home / "broken.morvane"
    broken.write_bytes(b"not a package")
    r = rovial_api("firmware", "upload", broken, check=1)
    assert "Error: Failed to read package metadata" in r.stderr
    assert release_server.requests == []


@pytest.mark.parametrize("status, line", [
    (401, "Error: Invalid GitHub token"),
    (403, "Error: Insufficient permissions. Token needs 'Contents: Write' permission"),
    (500, 'Error: HTTP 500 - {"message": "boom"}'),
])
def test_status_errors_have_their_own_lines(rovial_api, release_server, home, status, line):
    package = make_package(home, "fw.morvane")
    release_server.force("POST", release_server.repo_path + "/releases", status, {"message": "boom"})
    r = rovial_api("firmware", "upload", package, "-t", "ghp_writer", input="y\n", check=1)
    assert r.stderr == line + "\n"


@pytest.mark.parametrize("hung_up", ["/releases", "/releases/{id}/assets"])
def test_a_server_that_hangs_up_unanswered_is_named(rovial_api, release_server, home, hung_up):
    # The package goes on a connection the release creation used: a server
    # that reads it and closes must not read as the HTTP library's resend.
    s = release_server
    package = make_package(home, "fw.morvane")
    if "{id}" in hung_up:
        release = s.add_release("v1.2.3")
        s.force("POST", s.repo_path + "/releases", 422, {"message": "Validation Failed"})
        hung_up = "/uploads" + s.repo_path + hung_up.format(id=release["id"])
    else:
        hung_up = s.repo_path + hung_up
    s.hang_up("POST", hung_up)
    r = rovial_api("firmware", "upload", package, "-t", "ghp_writer", input="y\n", check=1)
    assert r.stderr.splitlines() == ["Error: The server closed the connection without an answer"]
