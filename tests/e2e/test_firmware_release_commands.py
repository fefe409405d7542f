"""`rovial firmware list` and `download` against the local release API."""

import fcntl
import functools
import json
import os
import signal
import stat
import subprocess
import termios
import time
import zlib

import pytest

from conftest import CLOSED, OUTPUT_KINDS, OutputTarget, PtyProcess, base_env, run_measured

PACKAGE = b"\x28\xb5\x2f\xfd" + bytes(range(256)) * 4096  # exactly 1 MiB + 4 bytes

BANNER = ["🌐 {} from Morvane firmware repository...", "   Source: https://firmware.morvane.com",
          "   Repository: https://github.com/morvane/firmware"]


def banner(action="Fetching firmware information"):
    return [BANNER[0].format(action), *BANNER[1:]]


@pytest.fixture
def rovial_api(rovial, release_server):
    rovial.settings += release_server.settings()
    return rovial


def add_releases(server, count):
    """Releases v1.0.N, newer with each N, one package asset each."""
    for n in range(count):
        server.add_release(f"v1.0.{n}", [(f"fw_v1.0.{n}.morvane", PACKAGE)],
                           published_at=f"2024-05-{n + 1:02}T08:00:00Z", body=f"Release {n}")


def test_list_shows_the_newest_blocks_and_the_hint(rovial_api, release_server):
    s = release_server
    add_releases(s, 10)
    s.add_release("v2.0.0", [("fw_v2.0.0.morvane", PACKAGE), ("metadata_2.0.0.json", json.dumps({
        "package_info": {"created_at": "2024-05-01T10:20:30", "version": "2.0.0"},
        "supported_robots": ["zelto-1", "zelto-2"],
        "build_info": {"builder": "ci", "build_host": "", "upload_tool": "rovial-cli"}}).encode())],
        published_at="2024-06-02T08:00:00Z", body="x" * 101)
    s.add_release("v3.0.0", [("fw_v3.0.0.morvane", b"tiny")], published_at="2024-06-03T08:00:00Z", body="y" * 100)
    r = rovial_api("firmware", "list", check=0)
    lines = r.stdout.splitlines()
    assert lines[:4] == banner() + ["Found 12 firmware versions (showing 10):"]
    assert lines[4:15] == [
        "", "Version: 3.0.0", "  Upload Time: 2024-06-03 08:00", "  Filename: fw_v3.0.0.morvane",
        "  Size: 0.0 MB", "  Changelog: " + "y" * 100,
        "", "Version: 2.0.0", "  Build Time: 2024-05-01 10:20", "  Supported Robots: zelto-1, zelto-2",
        "  Builder: ci"]
    assert lines[15:18] == ["  Filename: fw_v2.0.0.morvane", "  Size: 1.0 MB", "  Changelog: " + "x" * 100 + "..."]
    assert [line for line in lines if line.startswith("Version: ")][-1] == "Version: 1.0.2"
    assert lines[-3:] == ["", "... and 2 more versions", "Use --limit 12 to see all versions"]
    assert r.stderr == ""

    r = rovial_api("firmware", "list", "--limit", "12", check=0)
    assert "... and" not in r.stdout and r.stdout.count("Version: ") == 12

    s.requests.clear()
    for limit in ("0", "51"):
        r = rovial_api("firmware", "list", "--limit", limit, check=2)
        assert "🌐" not in r.stdout
    assert s.requests == []


def test_list_failures(rovial_api, release_server):
    s = release_server
    r = rovial_api("firmware", "list", check=0)
    assert r.stdout.splitlines() == banner() + ["No firmware versions found"]

    s.rate_limit_headers = {"X-RateLimit-Remaining": "0"}
    r = rovial_api("firmware", "list", env={"GITHUB_TOKEN": "ghp_from_env"}, check=1)
    assert r.stdout.splitlines() == banner()
    assert r.stderr.startswith("⚠️  GitHub API rate limit exceeded! Remaining requests: 0\n\n💡")
    assert "Error" not in r.stderr
    assert s.requests[-1]["headers"]["authorization"] == "token ghp_from_env"

    s.rate_limit_headers = None
    s.force("GET", s.repo_path + "/releases", 500, {"message": "boom"})
    r = rovial_api("firmware", "list", check=1)
    assert r.stderr.splitlines() == [f"Error: Server error '500 Internal Server Error' for url '{s.base}repos/morvane/firmware/releases'"]
    assert "Failed to list firmwares: Server error '500" in r.stdout


def test_download_targets_and_missing_version(rovial_api, release_server, home):
    s = release_server
    add_releases(s, 2)
    s.latest_id = s.releases[-1]["id"]
    (home / "out").mkdir()
    cases = [
        (["--latest", "--version", "1.0.0", "--output", "out"], "Fetching latest firmware",
         "✓ Latest firmware downloaded to: out/fw_v1.0.1.morvane", home / "out" / "fw_v1.0.1.morvane"),
        (["--version", "1.0.0", "--output", "out/new.bin"], "Fetching firmware v1.0.0",
         "✓ Firmware v1.0.0 downloaded to: out/new.bin", home / "out" / "new.bin"),
        (["-v", "1.0.1"], "Fetching firmware v1.0.1",
         "✓ Firmware v1.0.1 downloaded to: fw_v1.0.1.morvane", home / "fw_v1.0.1.morvane"),
    ]
    for args, action, last, path in cases:
        r = rovial_api("firmware", "download", *args, check=0)
        lines = r.stdout.splitlines()
        assert lines[:3] == banner(action), args
        assert lines[3].startswith("Downloading firmware v") and lines[-1] == last, lines
        assert path.read_bytes() == PACKAGE

    r = rovial_api("firmware", "download", "--version", "1.0.0", "--output", "missing/x.morvane", check=1)
    assert r.stderr.startswith("Error: No such file or directory")
    assert not (home / "missing").exists()

    r = rovial_api("firmware", "download", "--version", "v1.0.0", check=1)
    assert r.stderr == "Error: Firmware version v1.0.0 not found\n"
    assert "Firmware vv1.0.0 not found" in r.stdout

    s.latest_id = None
    r = rovial_api("firmware", "download", "--latest", check=1)
    assert "No firmware available" in r.stderr


@pytest.mark.parametrize("answer, tail, status", [
    ("q\n", ["Download cancelled"], 0),
    ("  Q \n", ["Download cancelled"], 0),
    ("\n", ["Download cancelled"], 0),
    ("abc\n", ["Download cancelled"], 1),
    ("2.0\n", ["Download cancelled"], 1),
    ("", ["Download cancelled"], 1),
    ("0\n", ["Invalid selection. Please choose 1-5"], 1),
    ("6\n", ["Invalid selection. Please choose 1-5"], 1),
    # An integer too large to hold is still an integer out of range.
    ("12345678901234567890\n", ["Invalid selection. Please choose 1-5"], 1),
    ("-99999999999999999999\n", ["Invalid selection. Please choose 1-5"], 1),
    ("+" + "0" * 30 + "\n", ["Invalid selection. Please choose 1-5"], 1),
    ("+-2\n", ["Download cancelled"], 1),
    ("0" * 30 + "2\n", ["✓ Firmware v1.0.5 downloaded to: fw_v1.0.5.morvane"], 0),
    (" 2 \n", ["✓ Firmware v1.0.5 downloaded to: fw_v1.0.5.morvane"], 0),
])
def test_download_choice(rovial_api, release_server, home, answer, tail, status):
    s = release_server
    add_releases(s, 7)
    s.releases[6]["body"] = "z" * 81
    s.releases[5]["assets"].append(s._asset(s.releases[5]["id"], "metadata_1.0.5.json", json.dumps(
        {"package_info": {"created_at": "2024-05-01T10:20:30"}}).encode()))
    r = rovial_api("firmware", "download", input=answer, check=status)
    lines = r.stdout.splitlines()
    assert lines[:4] == banner() + ["📦 Available firmware versions:"]
    assert lines[4:12] == ["  1. v1.0.6 - Upload: 2024-05-07 08:00", "     Size: 1.0 MB", "     " + "z" * 80 + "...", "",
                           "  2. v1.0.5 - Created: 2024-05-01 10:20", "     Size: 1.0 MB", "     Release 5", ""]
    assert lines[-1].endswith(tail[-1])
    assert "Select firmware to download (1-5) or 'q' to quit" in r.stdout
    # Input that ends before an answer cancels, then names the options that choose without the list.
    unanswered = ("No terminal to ask \"Select firmware to download (1-5) or 'q' to quit\"; "
                  "give the version with --version, or --latest\n")
    assert (r.stderr == unanswered) == (answer == "")
    downloaded = sorted(p.name for p in home.iterdir() if p.suffix == ".morvane")
    assert downloaded == (["fw_v1.0.5.morvane"] if status == 0 and "✓" in tail[-1] else [])


def test_rate_limit_on_the_chosen_release_cancels(rovial_api, release_server):
    s = release_server
    add_releases(s, 2)
    s.force("GET", s.repo_path + "/releases/tags/v1.0.1", 403, {"message": "API rate limit exceeded"})
    r = rovial_api("firmware", "download", input="1\n", check=1)
    assert r.stdout.splitlines()[-1].endswith("Download cancelled")
    assert r.stderr == ""


def test_a_release_with_malformed_metadata_is_listed_without_it(rovial_api, release_server):
    s = release_server
    documents = [json.dumps(d).encode() for d in (
        {"supported_robots": [1]}, {"package_info": {"created_at": "2024-13-01T10:00:00"}},
        {"package_info": {"created_at": "2024-05-01T10:20:30"}, "supported_robots": ["zelto-1"]})]
    # 300 KB nested 150,000 deep: within the size bound, far beyond any depth of ours.
    documents.append(b'{"package_info":{"x":' + b"[" * 150000 + b"]" * 150000 + b"}}")
    for n, document in enumerate(documents):
        s.add_release(f"v1.0.{n}", [(f"fw{n}.morvane", b"x"), (f"metadata_1.0.{n}.json", document)],
                      published_at=f"2024-05-0{n + 1}T08:00:00Z", body="")
    deep_address = f"http://127.0.0.1:{s.assets.port}/assets/{s.asset_named('metadata_1.0.3.json')['id']}"
    expected_warnings = ["Failed to fetch metadata for v1.0.0: supported_robots is not a list of names",
                         "Failed to fetch metadata for v1.0.1: package_info.created_at is no ISO 8601 time",
                         f"Failed to fetch metadata for v1.0.3: Invalid JSON from {deep_address}: nested too deeply"]
    r = rovial_api("firmware", "list", check=0)
    warnings = [line for line in r.stdout.splitlines() if line.startswith("Failed to fetch metadata")]
    assert warnings == expected_warnings, r
    lines = [line for line in r.stdout.splitlines() if line not in warnings]
    assert lines[3:] == [
        "Found 4 firmware versions (showing 4):",
        "", "Version: 1.0.3", "  Upload Time: 2024-05-04 08:00", "  Filename: fw3.morvane", "  Size: 0.0 MB",
        "", "Version: 1.0.2", "  Build Time: 2024-05-01 10:20", "  Supported Robots: zelto-1", "  Filename: fw2.morvane",
        "  Size: 0.0 MB",
        "", "Version: 1.0.1", "  Upload Time: 2024-05-02 08:00", "  Filename: fw1.morvane", "  Size: 0.0 MB",
        "", "Version: 1.0.0", "  Upload Time: 2024-05-01 08:00", "  Filename: fw0.morvane", "  Size: 0.0 MB"]

    for command, line in (("download", "  4. v1.0.0 - Upload: 2024-05-01 08:00"), ("update", "  1. v1.0.3 - Upload: 2024-05-04 08:00")):
        r = rovial_api("firmware", command, input="q\n", check=0)
        assert [line for line in r.stdout.splitlines() if line in expected_warnings] == expected_warnings, r
        assert line in r.stdout.splitlines(), r.stdout


# ---- answers too large to hold -------------------------------------------------------------

MiB = 1 << 20


def zeros(mib, wbits):
    """A function giving the pieces of a gzip (wbits 31) or deflate (15)
    stream that inflates to `mib` MiB of zero bytes, one piece per MiB."""
    def pieces():
        c = zlib.compressobj(9, zlib.DEFLATED, wbits)
        for _ in range(mib):
            yield c.compress(bytes(MiB)) + c.flush(zlib.Z_SYNC_FLUSH)
        yield c.flush()
    return pieces


@functools.cache
def gzip_bomb():
    """About 520 KB on the wire, 512 MiB once inflated."""
    return b"".join(zeros(512, 31)())


def endless():
    """Identity pieces up to 1 GiB: more than any client may hold."""
    return (bytes(64 << 10) for _ in range(16384))


@pytest.mark.parametrize("target, body, encoding, framing", [
    ("releases", gzip_bomb, "gzip", "length"),
    ("releases", lambda: endless, None, "chunked"),
    ("releases", lambda: zeros(1024, 15), "deflate", "close"),
    ("metadata", gzip_bomb, "gzip", "chunked"),
    ("metadata", lambda: zeros(1024, 31), "gzip", "close"),
    ("metadata", lambda: endless, None, "close"),
])
def test_an_answer_too_large_is_refused_with_little_memory(rovial_api, release_server, target, body, encoding,
                                                           framing):
    s = release_server
    release = s.add_release("v1.0.0", [("fw.morvane", b"x"), ("metadata_1.0.0.json", b"{}")],
                            published_at="2024-05-01T08:00:00Z", body="")
    if target == "releases":
        path, address = s.repo_path + "/releases", f"{s.base}repos/morvane/firmware/releases"
    else:
        asset = f"/assets/{release['assets'][1]['id']}"
        path, address = asset, f"http://127.0.0.1:{s.assets.port}{asset}"
    s.force_stream("GET", path, body(), encoding, framing)
    r, peak = run_measured(rovial_api, "firmware", "list")
    if target == "releases":
        assert (r.returncode, r.stderr) == (1, f"Error: answer too large from {address}\n"), r
    else:
        # The release is listed without its metadata, as with a malformed file.
        assert r.returncode == 0 and r.stderr == "", r
        lines = r.stdout.splitlines()
        assert f"Failed to fetch metadata for v1.0.0: answer too large from {address}" in lines
        assert lines[-4:] == ["Version: 1.0.0", "  Upload Time: 2024-05-01 08:00", "  Filename: fw.morvane",
                              "  Size: 0.0 MB"]
    assert peak < 64, f"peak resident memory {peak:.0f} MiB"


@pytest.mark.parametrize("padding, read", [(0, True), (1, False)])
def test_a_metadata_file_is_read_up_to_one_mib(rovial_api, release_server, padding, read):
    document = json.dumps({"package_info": {"created_at": "2024-05-01T10:20:30"}}).encode()
    document += b" " * (MiB - len(document) + padding)
    release_server.add_release("v1.0.0", [("fw.morvane", b"x"), ("metadata_1.0.0.json", document)],
                               published_at="2024-05-02T08:00:00Z")
    r = rovial_api("firmware", "list", check=0)
    assert ("  Build Time: 2024-05-01 10:20" in r.stdout.splitlines()) == read, r.stdout
    assert ("answer too large from" in r.stdout) == (not read), r.stdout


# ---- release records of the wrong shape ------------------------------------------------------

def test_a_release_of_wrong_types_is_read_without_them_or_left_out(rovial_api, release_server):
    s = release_server

    def add(n, **fields):
        return s.add_release(f"v1.0.{n}", [(f"fw{n}.morvane", b"x")],
                             **{"published_at": f"2024-05-0{n + 1}T08:00:00Z", "body": "", **fields})

    add(0)
    add(1, tag_name=5)
    add(2, body={"notes": 1})
    add(3, published_at=20240504)
    add(4, published_at="2024-13-04T08:00:00Z")
    add(5)["assets"].append({"id": 99, "name": 7, "size": 1, "browser_download_url": "x"})
    add(6)["assets"][0]["browser_download_url"] = 6
    add(7)["assets"].append({"id": 98, "name": "metadata_1.0.7.json", "size": 2, "browser_download_url": [7]})
    warnings = ["Leaving out release 5: its 'tag_name' is not text",
                "Release v1.0.2: ignoring its 'body', which is not text",
                "Release v1.0.3: ignoring its 'published_at', which is not text",
                "Release v1.0.4: ignoring its 'published_at', which is no ISO 8601 time",
                "Release v1.0.5: ignoring an asset whose 'name' is not text",
                "Leaving out release v1.0.6: its package asset's 'browser_download_url' is not text",
                "Failed to fetch metadata for v1.0.7: its 'browser_download_url' is not text"]

    r = rovial_api("firmware", "list", check=0)
    lines = r.stdout.splitlines()
    assert [line for line in lines if line in warnings] == warnings, r.stdout
    assert [line for line in lines if line.startswith("Version: ")] == [
        f"Version: 1.0.{n}" for n in (7, 5, 2, 0, 3, 4)]
    assert lines[-4:] == ["Version: 1.0.4", "  Upload Time: ", "  Filename: fw4.morvane", "  Size: 0.0 MB"]
    assert "json.exception" not in r.stdout + r.stderr

    for command, line in (("download", "  5. v1.0.3 - Upload: "), ("update", "  5. v1.0.3 - ")):
        r = rovial_api("firmware", command, input="q\n", check=0)
        assert [line for line in r.stdout.splitlines() if line in warnings] == warnings, r.stdout
        assert line in r.stdout.splitlines() and "json.exception" not in r.stdout + r.stderr

    r = rovial_api("firmware", "download", "--version", "1.0.6", check=1)
    assert r.stderr == "Error: Firmware version 1.0.6 not found\n"
    assert warnings[5] in r.stdout.splitlines()


def test_json_that_does_not_parse_is_named_without_the_library_wording(rovial_api, release_server):
    s = release_server
    for raw, what in ((b"[{", "it ends early"), (b'[{"tag_name": 1e999}]', "a number out of range"),
                      (b'[{"a": "\x1b\xff"}]', "syntax error at byte 9")):
        s.force("GET", s.repo_path + "/releases", 200, raw)
        r = rovial_api("firmware", "list", check=1)
        assert r.stderr == f"Error: Invalid JSON from {s.base}repos/morvane/firmware/releases: {what}\n", raw


# ---- where the package goes --------------------------------------------------------------------

@pytest.fixture
def latest(release_server):
    release_server.add_release("v1.0.0", [("fw_v1.0.0.morvane", PACKAGE)], latest=True,
                               published_at="2024-05-01T08:00:00Z")


@pytest.mark.parametrize("kind", OUTPUT_KINDS)
def test_download_writes_where_the_output_points(rovial_api, home, latest, private_dev, kind):
    rovial_api.dev = private_dev
    with OutputTarget(kind, home / "out", "fw.morvane", private_dev) as target:
        r = rovial_api("firmware", "download", "--latest", "-o", target.path, text=False, check=0)
    if kind != "null":
        assert target.received(r) == PACKAGE
    target.check_kept(new_mode=0o644)
    # Into standard output, the lines go to standard error: the bytes stay whole.
    lines = (r.stderr if kind.startswith("stdout") else r.stdout).decode().splitlines()
    assert lines[:3] == banner("Fetching latest firmware")
    assert lines[-1] == f"✓ Latest firmware downloaded to: {target.path}"


def test_download_into_a_directory_and_through_links_to_new_names(rovial_api, home, latest):
    out = home / "out"
    (out / "sub").mkdir(parents=True)
    os.symlink("sub", out / "dir-link")
    # A chain of relative links, each read from its own directory, to a name
    # not there yet: made there, as a shell's > would.
    os.symlink("sub/next", out / "first.morvane")
    os.symlink("../final.morvane", out / "sub" / "next")
    for output, shown, written in (("out", "out/fw_v1.0.0.morvane", "out/fw_v1.0.0.morvane"),
                                   ("out/dir-link", "out/dir-link/fw_v1.0.0.morvane", "out/sub/fw_v1.0.0.morvane"),
                                   ("out/first.morvane", "out/first.morvane", "out/final.morvane")):
        r = rovial_api("firmware", "download", "--latest", "-o", output, check=0)
        assert r.stdout.splitlines()[-1] == f"✓ Latest firmware downloaded to: {shown}"
        assert (home / written).read_bytes() == PACKAGE
    assert (out / "first.morvane").is_symlink() and (out / "sub" / "next").is_symlink()
    assert sorted(p.name for p in out.iterdir()) == ["dir-link", "final.morvane", "first.morvane",
                                                     "fw_v1.0.0.morvane", "sub"]


def test_download_to_standard_output_on_a_file_goes_where_the_shell_opened_it(rovial_api, home, latest, private_dev):
    rovial_api.dev = private_dev
    log = home / "log"
    log.write_bytes(b"old\n")
    # >>: the package follows what the file held.
    with open(log, "ab") as out:
        r = rovial_api("firmware", "download", "--latest", "-o", "/dev/stdout", stdout=out, check=0)
    assert log.read_bytes() == b"old\n" + PACKAGE
    assert r.stderr.splitlines()[-1] == "✓ Latest firmware downloaded to: /dev/stdout"
    assert (private_dev / "stdout").is_symlink()


def test_lines_moved_off_the_data_fail_it_no_more_than_standard_error_would(rovial_api, home, latest, private_dev):
    rovial_api.dev = private_dev
    with open("/dev/full", "w") as full:
        r = subprocess.run(rovial_api.argv(["firmware", "download", "--latest", "-o", "/dev/stdout"]),
                           stdout=subprocess.PIPE, stderr=full, env=base_env(home), cwd=home, timeout=60)
    assert (r.returncode, r.stdout) == (0, PACKAGE)


def test_a_package_that_fails_its_check_after_it_went_into_a_pipe_fails_the_run(rovial_api, release_server,
                                                                                  private_dev):
    release = release_server.add_release("v1.0.0", [("fw.morvane", PACKAGE)], latest=True)
    release["assets"][0]["digest"] = "sha256:" + "0" * 64
    rovial_api.dev = private_dev
    r = rovial_api("firmware", "download", "--latest", "-o", "/dev/stdout", text=False, check=1)
    # What came went on as it came; the run says it was not the release's file.
    assert r.stdout == PACKAGE
    assert r.stderr.decode().splitlines()[-1].endswith(
        f"but the release API gives {'0' * 64}; what was written to /dev/stdout is not that file")


@pytest.mark.parametrize("make, output, error", [
    (lambda d: None, "/dev/full", "No space left on device: '/dev/full'"),
    (lambda d: os.symlink("loop", d / "loop"), "loop", "Too many levels of symbolic links: 'loop'"),
    (lambda d: os.symlink("missing/fw.morvane", d / "dangling"), "dangling", "No such file or directory: 'dangling'"),
    # A name that can only be a directory, which is not there.
    (lambda d: None, "missing/", "No such directory: 'missing/'"),
    (lambda d: None, "missing/..", "No such directory: 'missing/..'"),
    (lambda d: os.symlink("missing/", d / "to_dir"), "to_dir", "No such directory: 'to_dir'"),
])
def test_download_to_an_output_that_cannot_take_it_fails_in_one_line(rovial_api, home, latest, private_dev,
                                                                       make, output, error):
    rovial_api.dev = private_dev
    make(home)
    before = sorted(home.iterdir())
    r = rovial_api("firmware", "download", "--latest", "-o", output, check=1)
    assert r.stderr == f"Error: {error}\n"
    assert sorted(p for p in home.iterdir() if p.name != ".morvane") == before
    assert stat.S_ISCHR((private_dev / "full").lstat().st_mode)


def test_download_to_a_descriptor_the_run_was_not_given_fails_in_one_line(rovial_api, home, latest, private_dev):
    rovial_api.dev = private_dev
    # Standard output closed: the /dev/null that holds its place for the run
    # is not where the operator sent the package.
    r = rovial_api("firmware", "download", "--latest", "-o", "/dev/stdout", stdout=CLOSED, check=1)
    assert r.stderr.splitlines()[-1] == "Error: Bad file descriptor: '/dev/stdout'"
    # Descriptors the run was not given are the program's own (its log file,
    # the log directory, its sockets) or none at all.
    for fd in range(3, 13):
        r = rovial_api("firmware", "download", "--latest", "-o", f"/dev/fd/{fd}", check=1)
        assert r.stderr.startswith("Error: ") and r.stderr.count("\n") == 1, (fd, r.stderr)
    logs = home / ".morvane" / "logs"
    assert [p.name for p in logs.iterdir()] == ["rovial_ssh.log"]
    assert PACKAGE[:64] not in (logs / "rovial_ssh.log").read_bytes()


@pytest.mark.parametrize("reader", [["head", "-c", "1000"], ["true"]])
def test_download_into_a_pipe_whose_reader_went_ends_by_sigpipe(rovial_api, latest, private_dev, reader):
    rovial_api.dev = private_dev
    r = rovial_api.into(reader, "firmware", "download", "--latest", "-o", "/dev/stdout")
    assert r.returncode == -signal.SIGPIPE, r
    assert (private_dev / "stdout").is_symlink()


@pytest.mark.parametrize("reader_opens", [True, False])
def test_ctrl_c_ends_a_download_held_by_a_fifo_that_takes_nothing(rovial_api, home, latest, reader_opens):
    fifo = home / "fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader_opens else None
    try:
        proc = subprocess.Popen(rovial_api.argv(["firmware", "download", "--latest", "-o", fifo]),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=base_env(home), cwd=home)
        if reader_opens:
            # Held once the FIFO is full.
            pending = bytearray(4)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and proc.poll() is None:
                fcntl.ioctl(reader, termios.FIONREAD, pending)
                if int.from_bytes(pending, "little") >= 65536:
                    break
                time.sleep(0.05)
        else:
            # Waiting for a reader, as a shell's > would, once the download starts.
            lines = iter(proc.stdout.readline, "")
            assert any(line.startswith("Downloading firmware") for line in lines)
        time.sleep(0.5)
        assert proc.poll() is None, proc.communicate()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if reader is not None:
            os.close(reader)
    assert proc.returncode == 1 and err == "Aborted!\n", (out, err)
    assert sorted(p.name for p in home.iterdir() if p.name != ".morvane") == ["fifo"]


def test_download_to_the_terminal_it_runs_on_shows_no_progress_among_the_bytes(rovial_api, home, latest,
                                                                                private_dev):
    rovial_api.dev = private_dev
    # Raw: the terminal passes the package's bytes as they are written.
    argv = ["sh", "-c", 'stty raw -echo && exec "$@"', "sh",
            *rovial_api.argv(["firmware", "download", "--latest", "-o", "/dev/stdout"])]
    p = PtyProcess(argv, base_env(home), home)
    assert p.wait(timeout=60) == 0, p.output[-300:]
    before, package, after = p.output.partition(PACKAGE)
    assert package, p.output[:300]
    assert before.decode().splitlines()[:3] == banner("Fetching latest firmware")
    assert after.decode().splitlines()[-1] == "✓ Latest firmware downloaded to: /dev/stdout", after
    assert b"\r" not in before + after and "━".encode() not in before + after
    assert (private_dev / "stdout").is_symlink()
