"""A stand-in for the GitHub release API of the firmware repository, on
127.0.0.1: releases, latest, tags, release creation and asset uploads on
one port; asset downloads redirect to a second port, as GitHub's do. Every
request is recorded with its headers and body.

Run as a program (for the benchmark) it serves one release whose package is
a file on disk: release_server.py --asset PATH [--tag v1.0.0]; with --spool
DIR it keeps uploads above 1 MiB in files there instead of in memory."""

import argparse
import hashlib
import http.server
import json
import os
import socket
import sys
import tempfile
import threading
import urllib.parse
from pathlib import Path

OWNER = "morvane"
NAME = "firmware"
RATE_LIMIT_BODY = {"message": "API rate limit exceeded for 127.0.0.1. (But here's the good news: "
                   "Authenticated requests get a higher rate limit.)",
                   "documentation_url": "https://docs.github.com/rest/overview/resources-in-the-rest-api#rate-limiting"}


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, owner, role):
        self.owner = owner
        self.role = role
        super().__init__(("127.0.0.1", 0), _Handler)

    @property
    def port(self):
        return self.server_address[1]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply's body goes out at once after its headers, as a real server's
    # does, instead of waiting 40 ms for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_DELETE(self):
        self._handle("DELETE")

    def _handle(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        spool = self.server.owner.spool_dir
        if spool is not None and length > 1 << 20:
            # A large upload goes to a file, so the server stays small.
            fd, name = tempfile.mkstemp(dir=spool)
            with os.fdopen(fd, "wb") as f:
                left = length
                while left:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    f.write(chunk)
                    left -= len(chunk)
            body = Path(name)
        else:
            body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        self.server.owner._record(self.server.role, method, url, self.headers, body)
        self.server.owner._dispatch(self, self.server.role, method, url, body)

    def reply(self, status, payload=b"", headers=None, content_type="application/json"):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, str(value))
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class ReleaseServer:
    """The fixture's server: set up releases, force answers, read `requests`."""

    def __init__(self, owner=OWNER, name=NAME):
        self.owner, self.name = owner, name
        self.releases = []
        self.latest_id = None          # id of the release /releases/latest answers; None: 404
        self.requests = []             # dicts: server, method, path, query, headers (lower-case keys), body
        self.forced = {}               # (method, path) -> (status, payload, headers)
        self.streamed = {}             # (method, path) -> (pieces, encoding, framing); see force_stream
        self.rate_limit_headers = None  # when set, every API read answers 403 rate limit with these headers
        self.cut_assets = set()        # asset ids whose download stops half way
        self.unsized_assets = set()    # asset ids sent without Content-Length
        self.spool_dir = None          # when set, request bodies above 1 MiB are kept in files there
        self.hung_up = set()           # (method, path prefix): the request is read, then the connection closed unanswered
        self._data = {}                # asset id -> bytes or Path
        self._next_id = 1
        self._lock = threading.Lock()
        self.api = _Server(self, "api")
        self.assets = _Server(self, "assets")
        self._threads = [threading.Thread(target=s.serve_forever, args=(0.05,), daemon=True) for s in (self.api, self.assets)]
        for t in self._threads:
            t.start()

    # ---- set-up ----------------------------------------------------------

    @property
    def base(self):
        return f"http://127.0.0.1:{self.api.port}/"

    @property
    def repo_path(self):
        return f"/repos/{self.owner}/{self.name}"

    def settings(self):
        """Lines of /etc/morvane/rovial.conf that point rovial here."""
        return (f"github_api_base = {self.base}\ngithub_repo_owner = {self.owner}\n"
                f"github_repo_name = {self.name}\n")

    def _new_id(self):
        with self._lock:
            self._next_id += 1
            return self._next_id

    def _asset(self, release_id, name, data, digest=True):
        asset_id = self._new_id()
        self._data[asset_id] = data
        size = data.stat().st_size if isinstance(data, Path) else len(data)
        asset = {"id": asset_id, "name": name, "size": size,
                 "browser_download_url": f"{self.base}download/{release_id}/{urllib.parse.quote(name, safe='')}"}
        if digest and not isinstance(data, Path):
            asset["digest"] = "sha256:" + hashlib.sha256(data).hexdigest()
        return asset

    def add_release(self, tag, assets=(), latest=False, digest=True, **fields):
        """assets: (name, bytes-or-Path) pairs in the order the API lists them.
        fields override or drop (value ...) the release object's fields."""
        release_id = self._new_id()
        release = {"id": release_id, "tag_name": tag, "name": f"Release {tag}", "body": f"Notes of {tag}",
                   "draft": False, "prerelease": False, "published_at": "2024-05-01T12:00:00Z",
                   "html_url": f"https://github.com/{self.owner}/{self.name}/releases/tag/{tag}",
                   "upload_url": f"{self.base}uploads{self.repo_path}/releases/{release_id}/assets{{?name,label}}",
                   "assets": [self._asset(release_id, n, d, digest) for n, d in assets]}
        for key, value in fields.items():
            if value is ...:
                release.pop(key, None)
            else:
                release[key] = value
        self.releases.append(release)
        if latest:
            self.latest_id = release_id
        return release

    def force(self, method, path, status, payload=b"", headers=None):
        """Answers `method` `path` (no query) with this status from now on."""
        self.forced[(method, path)] = (status, payload, headers or {})

    def hang_up(self, method, path_prefix):
        """Reads each `method` request whose path starts with `path_prefix`,
        body included, then closes the connection without answering."""
        self.hung_up.add((method, path_prefix))

    def force_stream(self, method, path, pieces, encoding=None, framing="chunked"):
        """Answers `method` `path` (no query) with 200 and a body already
        encoded as `encoding` (sent as Content-Encoding when given): `pieces`
        is bytes, or a function that gives an iterable of bytes, sent until it
        ends or the client hangs up. framing: "length" (Content-Length; bytes
        only), "chunked", or "close" (no length: the body ends with the
        connection)."""
        self.streamed[(method, path)] = (pieces, encoding, framing)

    def asset_named(self, name):
        return next(a for r in self.releases for a in r["assets"] if a["name"] == name)

    def requests_to(self, path_prefix, server="api"):
        return [r for r in self.requests if r["server"] == server and r["path"].startswith(path_prefix)]

    def close(self):
        for s in (self.api, self.assets):
            s.shutdown()
            s.server_close()

    # ---- serving ---------------------------------------------------------

    def _record(self, role, method, url, headers, body):
        with self._lock:
            self.requests.append({
                "server": role, "method": method, "path": url.path, "query": url.query,
                "headers": {k.lower(): v for k, v in headers.items()}, "body": body})

    def _release(self, release_id):
        return next((r for r in self.releases if r["id"] == release_id), None)

    def _dispatch(self, h, role, method, url, body):
        path = urllib.parse.unquote(url.path)
        if any(method == m and url.path.startswith(p) for m, p in self.hung_up):
            h.close_connection = True
            return None
        if (method, url.path) in self.streamed:
            return self._stream(h, *self.streamed[(method, url.path)])
        if (method, url.path) in self.forced:
            status, payload, headers = self.forced[(method, url.path)]
            return h.reply(status, payload, headers)
        if role == "assets":
            return self._serve_asset(h, int(path.rsplit("/", 1)[-1]))
        if method == "GET" and path.startswith("/download/"):
            release_id, name = path[len("/download/"):].split("/", 1)
            release = self._release(int(release_id))
            asset = next((a for a in release["assets"] if a["name"] == name), None) if release else None
            if asset is None:
                return h.reply(404, {"message": "Not Found"})
            return h.reply(302, b"", {"Location": f"http://127.0.0.1:{self.assets.port}/assets/{asset['id']}"})
        if method == "GET" and path.startswith(self.repo_path + "/") and self.rate_limit_headers is not None:
            return h.reply(403, RATE_LIMIT_BODY, self.rate_limit_headers)
        if method == "GET" and path == self.repo_path + "/releases":
            return h.reply(200, self.releases)
        if method == "GET" and path == self.repo_path + "/releases/latest":
            release = self._release(self.latest_id)
            return h.reply(200, release) if release else h.reply(404, {"message": "Not Found"})
        if method == "GET" and path.startswith(self.repo_path + "/releases/tags/"):
            tag = path[len(self.repo_path + "/releases/tags/"):]
            release = next((r for r in self.releases if r["tag_name"] == tag), None)
            return h.reply(200, release) if release else h.reply(404, {"message": "Not Found"})
        if method == "POST" and path == self.repo_path + "/releases":
            request = json.loads(body)
            if any(r["tag_name"] == request["tag_name"] for r in self.releases):
                return h.reply(422, {"message": "Validation Failed",
                                     "errors": [{"resource": "Release", "code": "already_exists", "field": "tag_name"}]})
            fields = {k: v for k, v in request.items() if k != "tag_name"}
            release = self.add_release(request["tag_name"], published_at="2024-06-01T00:00:00Z", **fields)
            return h.reply(201, release)
        if method == "DELETE" and path.startswith(self.repo_path + "/releases/assets/"):
            asset_id = int(path.rsplit("/", 1)[-1])
            for release in self.releases:
                if any(a["id"] == asset_id for a in release["assets"]):
                    release["assets"] = [a for a in release["assets"] if a["id"] != asset_id]
                    return h.reply(204)
            return h.reply(404, {"message": "Not Found"})
        if method == "POST" and path.startswith("/uploads" + self.repo_path + "/releases/"):
            release = self._release(int(path.split("/")[-2]))
            name = urllib.parse.parse_qs(url.query).get("name", [""])[0]
            if release is None:
                return h.reply(404, {"message": "Not Found"})
            if any(a["name"] == name for a in release["assets"]):
                return h.reply(422, {"message": "Validation Failed",
                                     "errors": [{"resource": "ReleaseAsset", "code": "already_exists", "field": "name"}]})
            asset = self._asset(release["id"], name, body)
            release["assets"].append(asset)
            return h.reply(201, asset)
        return h.reply(404, {"message": "Not Found"})

    @staticmethod
    def _stream(h, pieces, encoding, framing):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        if encoding:
            h.send_header("Content-Encoding", encoding)
        if framing == "length":
            h.send_header("Content-Length", str(len(pieces)))
        elif framing == "chunked":
            h.send_header("Transfer-Encoding", "chunked")
        else:
            h.send_header("Connection", "close")
            h.close_connection = True
        h.end_headers()
        try:
            for piece in [pieces] if isinstance(pieces, bytes) else pieces():
                if not piece:
                    continue  # an empty chunk would end the body
                h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if framing == "chunked" else piece)
            if framing == "chunked":
                h.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            h.close_connection = True

    def _serve_asset(self, h, asset_id):
        data = self._data.get(asset_id)
        if data is None:
            return h.reply(404, b"missing")
        size = data.stat().st_size if isinstance(data, Path) else len(data)
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        if asset_id in self.unsized_assets:
            h.send_header("Connection", "close")
            h.close_connection = True
        else:
            h.send_header("Content-Length", str(size))
        h.end_headers()
        if asset_id in self.cut_assets:
            h.wfile.write(data[: size // 2])
            h.wfile.flush()
            h.connection.shutdown(socket.SHUT_RDWR)
            h.close_connection = True
        elif isinstance(data, Path):
            with open(data, "rb") as f:
                h.connection.sendfile(f)
        else:
            h.wfile.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--asset", type=Path)
    parser.add_argument("--tag", default="v1.0.0")
    parser.add_argument("--spool", type=Path)
    args = parser.parse_args()
    server = ReleaseServer()
    server.spool_dir = args.spool
    if args.asset:
        server.add_release(args.tag, [(args.asset.name, args.asset)], latest=True)
    print("ready", server.base, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
