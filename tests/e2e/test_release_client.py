"""The release client (tests/helpers/rovial_release_probe) against the local
release API of release_server.py."""

import hashlib
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("ROVIAL_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
PROBE = BUILD / "tests" / "rovial_release_probe"
PACKAGE = b"\x28\xb5\x2f\xfd" + bytes(range(256)) * 400

ADVICE = ("\n\n\U0001f4a1 To increase your rate limit:\n1. Use a GitHub Personal Access Token with --github-token\n"
          "2. Create token at: https://github.com/settings/tokens\n3. Permissions needed: Contents (read), Metadata (read)")
RATE_HEAD = "\u26a0\ufe0f  GitHub API rate limit exceeded! Remaining requests: "


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        out = json.loads(proc.stdout)
        self.value = out.get("result")
        self.error = out.get("error")
        self.logs = proc.stderr.splitlines()


def probe(server, *args, token=None, cwd=None):
    argv = [str(PROBE), server.base, *map(str, args)]
    if token is not None:
        argv += ["--token", token]
    return Result(subprocess.run(argv, capture_output=True, text=True, timeout=60, cwd=cwd))


def metadata(package_info=True, **extra):
    doc = {"package_info": {"created_at": "2024-05-01T10:20:30", "version": "1.0.0"}} if package_info else {}
    doc.update(extra)
    return json.dumps(doc).encode()


@pytest.mark.parametrize("token, sent", [
    (None, None), ("", None), ("ghp_classic123", "token ghp_classic123"),
    ("github_pat_11FINE", "Bearer github_pat_11FINE")])
def test_token_goes_only_to_the_api_and_never_through_the_redirect(release_server, tmp_path, token, sent):
    release_server.add_release("v1.0.0", [("fw.morvane", PACKAGE), ("metadata_1.0.0.json", metadata())], latest=True)
    r = probe(release_server, "download", "--latest", "--output", tmp_path, token=token)
    assert r.status == 0, r.error
    api_reads = release_server.requests_to(release_server.repo_path)
    assert [q["path"] for q in api_reads] == [release_server.repo_path + "/releases/latest"]
    assert api_reads[0]["headers"].get("authorization") == sent
    assert "accept" not in api_reads[0]["headers"]
    downloads = release_server.requests_to("/download/") + release_server.requests_to("/assets/", server="assets")
    assert len(downloads) == 4  # metadata and package, each redirected
    assert all("authorization" not in q["headers"] for q in downloads)
    assert all(q["headers"]["user-agent"].startswith("rovial/") for q in release_server.requests)
    assert all(token not in line for line in r.logs if token)


def test_rate_limit_refusal_gives_the_advice(release_server):
    release_server.rate_limit_headers = {"X-RateLimit-Remaining": "0",
                                         "X-RateLimit-Reset": str(int(time.time()) + 3600 + 30)}
    r = probe(release_server, "list")
    assert r.error == {"type": "ValueError", "message": RATE_HEAD + "0\nRate limit resets in ~60 minutes" + ADVICE}

    release_server.rate_limit_headers = {}
    r = probe(release_server, "info", "1.0.0")
    assert r.error == {"type": "ValueError", "message": RATE_HEAD + "0" + ADVICE}

    release_server.rate_limit_headers = None
    release_server.force("GET", release_server.repo_path + "/releases/latest", 403,
                         {"message": "API Rate Limit Exceeded"}, {"X-RateLimit-Remaining": "7"})
    assert probe(release_server, "latest").error["message"] == RATE_HEAD + "7" + ADVICE


@pytest.mark.parametrize("status, body", [(403, {"message": "Forbidden"}), (429, {"message": "rate limit"}),
                                          (401, {"message": "Bad credentials"}), (302, b"")])
def test_other_refusals_are_status_errors(release_server, status, body):
    release_server.force("GET", release_server.repo_path + "/releases", status, body)
    r = probe(release_server, "list")
    assert r.error["type"] == "HTTPStatusError" and r.error["status"] == status, r.error


def test_release_records(release_server):
    s = release_server
    s.add_release("v1.0.0", [("a.morvane", b"a"), ("metadata_1.0.0.json", metadata()), ("b.morvane", b"bb")],
                  published_at="2024-05-03T00:00:00Z")
    s.add_release("v1.5.0", [("metadata_1.5.0.json", metadata())], published_at="2024-05-09T00:00:00Z")
    s.add_release("vv2.0.0", [("c.morvane", b"c")], body=None, published_at=...)
    missing_meta = s.add_release("v3.0.0", [("d.morvane", b"d"), ("metadata_3.0.0.json", metadata())],
                                 published_at="2024-05-04T00:00:00Z")
    s.add_release("v4.0.0", [("e.morvane", b"e"), ("metadata_4.0.0.json", b"{not json")],
                  published_at="2024-05-02T00:00:00Z")
    s.add_release("v5.0.0", [("f.morvane", b"f"), ("metadata_5.0.0.json", metadata(False, supported_robots=["zelto-1"]))],
                  published_at=None)
    s.force("GET", f"/download/{missing_meta['id']}/metadata_3.0.0.json", 404, {"message": "Not Found"})

    r = probe(s, "list")
    assert r.status == 0, r.error
    by_version = {rec["version"]: rec for rec in r.value}
    assert [rec["version"] for rec in r.value] == ["3.0.0", "1.0.0", "4.0.0", "2.0.0", "5.0.0"]
    assert by_version["1.0.0"]["filename"] == "b.morvane" and by_version["1.0.0"]["size"] == 2
    assert by_version["1.0.0"]["package_info"] == {"created_at": "2024-05-01T10:20:30", "version": "1.0.0"}
    assert "package_info" not in by_version["3.0.0"] and "metadata" not in by_version["3.0.0"]
    assert "package_info" not in by_version["4.0.0"] and "metadata" not in by_version["4.0.0"]
    assert by_version["2.0.0"]["changelog"] is None and by_version["2.0.0"]["upload_time"] == ""
    assert by_version["5.0.0"]["upload_time"] is None
    assert by_version["5.0.0"]["package_info"] is None
    assert by_version["5.0.0"]["metadata"] == {"supported_robots": ["zelto-1"]}
    warnings = [line for line in r.logs if line.startswith("WARNING|")]
    assert len(warnings) == 1 and warnings[0].startswith("WARNING|Failed to fetch metadata for v4.0.0: ")

    r = probe(s, "info", "1.5.0")
    assert r.value is None and r.logs == []
    r = probe(s, "info", "v9.9.9")
    assert r.value is None and r.logs == ["WARNING|Firmware vv9.9.9 not found"]
    assert s.requests[-1]["path"] == s.repo_path + "/releases/tags/vv9.9.9"
    r = probe(s, "latest")
    assert r.value is None and r.logs == ["WARNING|No firmware releases found"]

    s.add_release("v6.0.0", [("g.morvane", b"g")], tag_name=...)
    assert probe(s, "list").error["type"] == "RuntimeError"


def test_download_targets(release_server, tmp_path):
    s = release_server
    s.add_release("v1.0.0", [("fw_v1.morvane", PACKAGE)], latest=True)
    s.add_release("v1.1.0", [("../../escape.morvane", PACKAGE)])
    inside = tmp_path / "inside"
    inside.mkdir()
    (tmp_path / "fw_v1.morvane").mkdir()  # a directory with the asset's name in the working directory
    cases = [
        (["--latest", "--version", "1.1.0", "--output", inside], inside / "fw_v1.morvane"),
        (["--version", "1.0.0", "--output", inside / "chosen.bin"], inside / "chosen.bin"),
        (["--version", "1.0.0"], tmp_path / "fw_v1.morvane" / "fw_v1.morvane"),
        (["--version", "1.1.0", "--output", inside], inside / "escape.morvane"),
    ]
    for args, expected in cases:
        r = probe(s, "download", *args, cwd=tmp_path)
        assert r.status == 0, (args, r.error)
        assert Path(tmp_path, r.value) == expected
        assert expected.read_bytes() == PACKAGE
        assert f"INFO|Firmware saved to {r.value}" in r.logs
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fw_v1.morvane", "inside"]
    assert sorted(p.name for p in inside.iterdir()) == ["chosen.bin", "escape.morvane", "fw_v1.morvane"]

    s.unsized_assets.add(s.asset_named("fw_v1.morvane")["id"])
    r = probe(s, "download", "--version", "1.0.0", "--output", tmp_path / "unsized.morvane")
    assert r.status == 0 and (tmp_path / "unsized.morvane").read_bytes() == PACKAGE


def test_failed_downloads_leave_no_file(release_server, tmp_path):
    s = release_server
    gone = s.add_release("v1.0.0", [("gone.morvane", PACKAGE)])
    s.force("GET", f"/download/{gone['id']}/gone.morvane", 404, {"message": "Not Found"})
    s.add_release("v2.0.0", [("cut.morvane", PACKAGE)])
    s.cut_assets.add(s.asset_named("cut.morvane")["id"])
    bad = s.add_release("v3.0.0", [("bad.morvane", PACKAGE)])
    bad["assets"][0]["digest"] = "sha256:" + "0" * 64
    s.add_release("v4.0.0", [("meta.morvane", PACKAGE),
                             ("metadata_4.0.0.json", metadata(package_sha256=hashlib.sha256(b"other").hexdigest()))],
                  digest=False)
    # The API's size is what a download must deliver, when it gives one.
    s.add_release("v5.0.0", [("short.morvane", PACKAGE[:113])], digest=False)["assets"][0]["size"] = 226
    s.add_release("v6.0.0", [("long.morvane", PACKAGE)], digest=False)["assets"][0]["size"] = 100
    target = tmp_path / "keep.morvane"
    target.write_bytes(b"previous")

    for version, kind, text in [
            ("1.0.0", "HTTPStatusError", "404"), ("2.0.0", "RuntimeError", ""),
            ("3.0.0", "RuntimeError", "SHA-256"), ("4.0.0", "RuntimeError", "release metadata"),
            ("5.0.0", "RuntimeError", "Received 113 bytes of short.morvane, but the release API gives its size as 226 bytes"),
            ("6.0.0", "RuntimeError", "Received more than 100 bytes of long.morvane, but the release API gives its size as 100 bytes")]:
        r = probe(s, "download", "--version", version, "--output", target)
        assert r.error["type"] == kind and text in r.error["message"], (version, r.error)
        assert [p.name for p in tmp_path.iterdir()] == ["keep.morvane"], version
        assert target.read_bytes() == b"previous"

    assert probe(s, "download", "--version", "9.9.9").error == {
        "type": "ValueError", "message": "Firmware version 9.9.9 not found"}
    assert probe(s, "download").error == {"type": "ValueError", "message": "No firmware available"}


def test_asset_sizes_and_json_failures(release_server, tmp_path):
    s = release_server
    odd = [-1.5, -1, 1.5, 2 ** 64, 1e30, "102404", None, True]
    for n, size in enumerate(odd):
        s.add_release(f"v1.0.{n}", [(f"fw{n}.morvane", PACKAGE)])["assets"][0]["size"] = size
    s.add_release("v2.0.0", [("whole.morvane", PACKAGE)])["assets"][0]["size"] = float(len(PACKAGE))
    s.add_release("v2.0.1", [("top.morvane", PACKAGE)])["assets"][0]["size"] = 2 ** 64 - 1
    r = probe(s, "list")
    assert r.status == 0, r.error
    sizes = {rec["version"]: rec["size"] for rec in r.value}
    assert sizes == {**{f"1.0.{n}": 0 for n in range(len(odd))}, "2.0.0": len(PACKAGE), "2.0.1": 2 ** 64 - 1}
    # An odd size is no size: nothing to hold the download to.
    for n in range(len(odd)):
        assert probe(s, "download", "--version", f"1.0.{n}", "--output", tmp_path).status == 0, odd[n]
    assert probe(s, "download", "--version", "2.0.0", "--output", tmp_path).status == 0

    s.add_release("v3.0.0", [("m.morvane", PACKAGE), ("metadata_3.0.0.json", b'{"package_info": {"size": 1e999}}')])
    r = probe(s, "info", "3.0.0")
    assert r.status == 0 and "metadata" not in r.value
    assert len(r.logs) == 1 and r.logs[0].startswith("WARNING|Failed to fetch metadata for v3.0.0: Invalid JSON from ")
    for raw in (b'[{"tag_name": "v1", "assets": [{"name": "a.morvane", "size": 1e999}]}]', b"[{"):
        s.force("GET", s.repo_path + "/releases", 200, raw)
        r = probe(s, "list")
        assert r.error["type"] == "ValueError"
        assert r.error["message"].startswith(f"Invalid JSON from {s.base}repos/morvane/firmware/releases: "), raw


def test_a_digest_vouches_only_for_its_asset(release_server, tmp_path):
    s = release_server
    good, wrong = hashlib.sha256(PACKAGE).hexdigest(), hashlib.sha256(b"other").hexdigest()
    cases = [
        # metadata naming another asset: not this package's digest
        ([("x.morvane", PACKAGE), ("metadata_1.0.0.json", metadata(package_asset="old.morvane", package_sha256=wrong))],
         False, None),
        # the API's own digest first
        ([("x.morvane", PACKAGE), ("metadata_1.0.1.json", metadata(package_asset="x.morvane", package_sha256=wrong))],
         True, None),
        ([("x.morvane", PACKAGE), ("metadata_1.0.2.json", metadata(package_asset="x.morvane", package_sha256=wrong))],
         False, "release metadata"),
        ([("x.morvane", PACKAGE), ("metadata_1.0.3.json", metadata(package_asset="x.morvane", package_sha256=good))],
         False, None),
        # older metadata names no asset: it vouches only for a release's one package
        ([("a.morvane", b"first"), ("b.morvane", PACKAGE), ("metadata_1.0.4.json", metadata(package_sha256=wrong))],
         False, None),
        ([("x.morvane", PACKAGE), ("metadata_1.0.5.json", metadata(package_sha256=good))], False, None),
    ]
    for n, (assets, digest, refused) in enumerate(cases):
        s.add_release(f"v1.0.{n}", assets, digest=digest)
        r = probe(s, "download", "--version", f"1.0.{n}", "--output", tmp_path / f"{n}.morvane")
        if refused:
            assert r.error["type"] == "RuntimeError" and refused in r.error["message"], (n, r.error)
            assert not (tmp_path / f"{n}.morvane").exists()
        else:
            assert r.status == 0, (n, r.error)
            assert (tmp_path / f"{n}.morvane").read_bytes() == PACKAGE


def upload(server, path, version, *extra, token="ghp_writer"):
    return probe(server, "upload", path, version, "Notes", "2024-05-01T10:20:30", *extra, token=token)


def test_upload_sends_release_package_and_metadata(release_server, tmp_path):
    s = release_server
    package = tmp_path / "my fw&1.morvane"
    package.write_bytes(PACKAGE)
    r = upload(s, package, "1.2.3", "--robot", "zelto-1", "--type", "soc", "--type", "arm")
    assert r.status == 0, r.error
    assert r.value == f"https://github.com/{s.owner}/{s.name}/releases/tag/v1.2.3"
    assert r.logs == []

    create, send_package, send_metadata = s.requests
    assert (create["method"], create["path"]) == ("POST", s.repo_path + "/releases")
    assert json.loads(create["body"]) == {"tag_name": "v1.2.3", "name": "Release v1.2.3", "body": "Notes",
                                          "draft": False, "prerelease": False}
    assert list(json.loads(create["body"])) == ["tag_name", "name", "body", "draft", "prerelease"]
    assert create["headers"]["authorization"] == "token ghp_writer"
    assert create["headers"]["accept"] == "application/vnd.github.v3+json"
    assert create["headers"]["content-type"] == "application/json"

    release_id = s.releases[0]["id"]
    assert send_package["path"] == f"/uploads{s.repo_path}/releases/{release_id}/assets"
    assert send_package["query"] == "name=my%20fw%261.morvane"
    assert send_package["body"] == PACKAGE
    assert send_package["headers"]["content-type"] == "application/octet-stream"
    assert "accept" not in send_package["headers"]
    assert send_package["headers"]["authorization"] == "token ghp_writer"

    assert send_metadata["query"] == "name=metadata_1.2.3.json"
    assert send_metadata["headers"]["content-type"] == "application/json"
    text = send_metadata["body"].decode()
    assert text.startswith('{\n  "package_info": {\n    "created_at"')
    doc = json.loads(text)
    assert list(doc) == ["package_info", "supported_robots", "build_info", "contents_summary", "package_asset",
                         "package_sha256"]
    assert doc["package_info"] == {"created_at": "2024-05-01T10:20:30", "version": "1.2.3"}
    assert doc["supported_robots"] == ["zelto-1"]
    assert list(doc["build_info"]) == ["upload_tool", "upload_time"] and doc["build_info"]["upload_tool"] == "rovial-cli"
    assert doc["contents_summary"] == {"firmware_count": 2, "firmware_types": ["soc", "arm"]}
    assert doc["package_asset"] == "my fw&1.morvane"
    assert doc["package_sha256"] == hashlib.sha256(PACKAGE).hexdigest()
    assert [a["name"] for a in s.releases[0]["assets"]] == ["my fw&1.morvane", "metadata_1.2.3.json"]

    # The release now exists: the second publication reuses it, and the
    # service refuses a second package of the same name.
    s.requests.clear()
    r = upload(s, package, "1.2.3")
    assert r.error["type"] == "HTTPStatusError" and r.error["status"] == 422
    assert [(q["method"], q["path"]) for q in s.requests] == [
        ("POST", s.repo_path + "/releases"), ("GET", s.repo_path + "/releases/tags/v1.2.3"),
        ("POST", f"/uploads{s.repo_path}/releases/{release_id}/assets")]


def test_upload_reuses_an_existing_release_and_reports_refusals(release_server, tmp_path):
    s = release_server
    package = tmp_path / "fw.morvane"
    package.write_bytes(PACKAGE)
    existing = s.add_release("v2.0.0", [])
    r = upload(s, package, "2.0.0")
    assert r.value == existing["html_url"], r.error
    assert [a["name"] for a in existing["assets"]] == ["fw.morvane", "metadata_2.0.0.json"]
    doc = json.loads(s.requests[-1]["body"])
    assert list(doc) == ["package_info", "supported_robots", "build_info", "package_asset", "package_sha256"]
    assert doc["supported_robots"] == []

    s.requests.clear()
    assert upload(s, package, "3.0.0", token="").error == {
        "type": "ValueError", "message": "GitHub token is required for upload"}
    assert s.requests == []

    s.force("POST", s.repo_path + "/releases", 422, {"message": "Validation Failed"})
    assert upload(s, package, "3.0.0").error == {
        "type": "ValueError", "message": "Release v3.0.0 already exists and cannot be accessed"}

    s.force("POST", s.repo_path + "/releases", 201, {"upload_url": 5, "html_url": "x"})
    assert upload(s, package, "3.0.0").error == {
        "type": "RuntimeError", "message": "The release from the release API has a 'upload_url' that is not text"}

    s.force("POST", s.repo_path + "/releases", 401, {"message": "Bad credentials"})
    r = upload(s, package, "3.0.0", token="github_pat_bad")
    assert r.error["type"] == "HTTPStatusError" and r.error["status"] == 401
    assert s.requests[-1]["headers"]["authorization"] == "Bearer github_pat_bad"
    assert "github_pat_bad" not in r.error["message"]


def test_republishing_replaces_the_metadata_of_the_earlier_package(release_server, tmp_path):
    s = release_server
    first, second = tmp_path / "fw_a.morvane", tmp_path / "fw_b.morvane"
    first.write_bytes(PACKAGE)
    second.write_bytes(PACKAGE[::-1])
    assert upload(s, first, "1.0.0").status == 0
    release = s.releases[0]
    old_metadata = s.asset_named("metadata_1.0.0.json")["id"]
    s.requests.clear()
    r = upload(s, second, "1.0.0")
    assert r.status == 0, r.error
    assert [(q["method"], q["path"]) for q in s.requests] == [
        ("POST", s.repo_path + "/releases"), ("GET", s.repo_path + "/releases/tags/v1.0.0"),
        ("POST", f"/uploads{s.repo_path}/releases/{release['id']}/assets"),
        ("DELETE", f"{s.repo_path}/releases/assets/{old_metadata}"),
        ("POST", f"/uploads{s.repo_path}/releases/{release['id']}/assets")]
    assert s.requests[3]["headers"]["authorization"] == "token ghp_writer"
    assert [a["name"] for a in release["assets"]] == ["fw_a.morvane", "fw_b.morvane", "metadata_1.0.0.json"]
    doc = json.loads(s.requests[-1]["body"])
    assert (doc["package_asset"], doc["package_sha256"]) == ("fw_b.morvane", hashlib.sha256(PACKAGE[::-1]).hexdigest())

    # Held to the metadata alone, the newer package still downloads.
    for asset in release["assets"]:
        asset.pop("digest", None)
    r = probe(s, "download", "--version", "1.0.0", "--output", tmp_path / "got.morvane")
    assert r.status == 0, r.error
    assert (tmp_path / "got.morvane").read_bytes() == PACKAGE[::-1]


def test_upload_streams_the_package_from_its_file(release_server, tmp_path):
    s = release_server
    package = tmp_path / "big.morvane"
    with open(package, "wb") as f:
        f.truncate(128 << 20)
        f.seek(64 << 20)
        f.write(b"middle")
    peak = tmp_path / "peak-kib"
    argv = ["/usr/bin/time", "-f", "%M", "-o", str(peak), str(PROBE), s.base, "upload", str(package), "1.0.0",
            "Notes", "2024-05-01T10:20:30", "--token", "ghp_writer"]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # Far below the package's 128 MiB: it is never held whole.
    assert int(peak.read_text().split()[-1]) < 48 * 1024
    sent = s.requests[1]["body"]
    assert len(sent) == 128 << 20 and sent[64 << 20:(64 << 20) + 6] == b"middle"
    digest = hashlib.sha256(sent).hexdigest()
    assert json.loads(s.requests[2]["body"])["package_sha256"] == digest == file_sha256(package)


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


# ---- time-outs: each wait for data on its own ------------------------------------------------

TIMEOUT = 3  # seconds, given to the client instead of its default


def paced(pieces, gap, stall=0.0):
    """Pieces for force_stream: each after `gap` seconds, then nothing for
    `stall` seconds before the body ends."""
    def send():
        for piece in pieces:
            time.sleep(gap)
            yield piece
        time.sleep(stall)
    return send


@pytest.mark.parametrize("target", ["list", "download"])
def test_a_slow_but_steady_answer_never_times_out(release_server, tmp_path, target):
    # A byte every half time-out: the whole answer takes twice the time-out,
    # at well under a byte a second, and no wait comes near it.
    s = release_server
    body = b"[  ]" if target == "list" else PACKAGE[:4]
    release = s.add_release("v1.0.0", [("fw.morvane", body)], latest=True)
    path = s.repo_path + "/releases" if target == "list" else f"/assets/{release['assets'][0]['id']}"
    s.force_stream("GET", path, paced([bytes([b]) for b in body], TIMEOUT / 2))
    args = ["list"] if target == "list" else ["download", "--latest", "--output", tmp_path / "fw.morvane"]
    r = probe(s, *args, "--timeout", TIMEOUT)
    assert r.status == 0, r.error
    if target == "download":
        assert (tmp_path / "fw.morvane").read_bytes() == body


def test_a_stall_times_out_after_the_time_out_whatever_flowed_before(release_server):
    s = release_server
    s.force_stream("GET", s.repo_path + "/releases", paced([b"[" + b" " * 100000], 0, stall=30))
    started = time.monotonic()
    r = probe(s, "list", "--timeout", TIMEOUT)
    elapsed = time.monotonic() - started
    assert r.error == {"type": "RuntimeError",
                       "message": f"Operation too slow. Less than 1 bytes/sec transferred the last {TIMEOUT} seconds"}
    assert TIMEOUT <= elapsed < TIMEOUT + 2, elapsed
