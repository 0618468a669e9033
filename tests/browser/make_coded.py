#!/usr/bin/python3
"""Makes real Chromium caches holding a gzip-coded WAV fetched with fetch(): Chromium's media
loader does not keep a coded response, a fetch() does. One run per cache backend (simple,
blockfile, SQL), each with a fresh profile; every file of each Cache_Data folder is copied into
tests/data/browser/chromium-coded/<backend>/ gzip-compressed ("<name>.gz": the block files and
shards are mostly zeros), with coded.json naming the track, its URL and its tags.

The track is served/tone.wav (WAV with LIST INFO tags), sent as audio/wav with
Content-Encoding: gzip from 127.0.0.1:47830 (47831... when taken). Options: --out DIR (default
tests/data/browser), --timeout S, --keep-work."""

import argparse
import gzip
import http.server
import json
import os
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_entries import browser_env, chromium_command  # noqa: E402

BACKENDS = {
    "simple": (),
    "blockfile": ("--enable-features=DiskCacheBackendExperiment:backend/blockfile",),
    "sql": ("--enable-features=DiskCacheBackendExperiment:backend/sql",),
}
TRACK = "tone.wav"
TAGS = {"title": "Wave Beep", "artist": "Riff Maker", "album": "Wav Album"}

PAGE = """<!doctype html><meta charset="utf-8"><title>coded</title>
<script>
fetch("/music/%s").then(r => r.arrayBuffer()).then(b => fetch("/done?" + b.byteLength));
setInterval(() => fetch("/control", {cache: "no-store"}).then(r => r.text())
    .then(t => { if (t === "close") window.close(); }), 200);
</script>""" % TRACK


class Site:
    def __init__(self, track):
        self.coded = gzip.compress(track, 9, mtime=0)
        self.state = "wait"
        self.fetched = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    site = None

    def send(self, body, headers):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        site = self.site
        if self.path == "/page.html":
            self.send(PAGE.encode(), [("Content-Type", "text/html"), ("Cache-Control", "no-store")])
        elif self.path == "/music/" + TRACK:
            self.send(site.coded, [("Content-Type", "audio/wav"), ("Content-Encoding", "gzip"),
                                   ("Cache-Control", "max-age=86400")])
        elif self.path.startswith("/done?"):
            site.fetched = int(self.path[6:])
            self.send(b"ok", [("Content-Type", "text/plain"), ("Cache-Control", "no-store")])
        elif self.path == "/control":
            self.send(site.state.encode(), [("Content-Type", "text/plain"),
                                            ("Cache-Control", "no-store")])
        else:
            self.send_error(404)

    def log_message(self, fmt, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def start_server(site):
    for port in range(47830, 47840):
        try:
            handler = type("BoundHandler", (Handler,), {"site": site})
            server = Server(("127.0.0.1", port), handler)
        except OSError:
            continue
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server, port
    raise RuntimeError("no free port in 47830-47839")


def cache_data(root):
    for folder, dirs, _ in os.walk(root):
        if os.path.basename(folder) == "Cache_Data":
            return folder
    return None


def run(backend, site, url, work, timeout):
    run_dir = os.path.join(work, backend)
    os.makedirs(run_dir)
    cache_dir = os.path.join(run_dir, "cache")
    command = chromium_command(cache_dir, os.path.join(run_dir, "user-data"), url,
                               BACKENDS[backend])
    site.state, site.fetched = "wait", None
    with open(os.path.join(run_dir, "browser.log"), "wb") as log_file:
        process = subprocess.Popen(command, env=browser_env(run_dir), stdout=log_file,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
    try:
        started = time.monotonic()
        while site.fetched is None:
            if process.poll() is not None or time.monotonic() - started > timeout:
                raise RuntimeError("%s: the page did not fetch the track" % backend)
            time.sleep(0.2)
        time.sleep(2)  # the cache writes the entry behind the answer
        site.state = "close"
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=20)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    folder = cache_data(cache_dir)
    if folder is None:
        raise RuntimeError("%s: no Cache_Data below %s" % (backend, cache_dir))
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(HERE, "..", "data", "browser"))
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--keep-work", action="store_true")
    parser.add_argument("--only", help="another script's caches: nothing made here")
    args = parser.parse_args()
    if args.only:
        return 0
    out = os.path.join(os.path.abspath(args.out), "chromium-coded")
    with open(os.path.join(HERE, "..", "data", "browser", "served", TRACK), "rb") as f:
        track = f.read()
    site = Site(track)
    server, port = start_server(site)
    url = "http://127.0.0.1:%d/page.html" % port
    work = tempfile.mkdtemp(prefix="sonavire-coded-")
    try:
        shutil.rmtree(out, ignore_errors=True)
        manifest = {"track": TRACK, "url": "http://127.0.0.1:%d/music/%s" % (port, TRACK),
                    "content_encoding": "gzip", "size": len(track), "tags": TAGS,
                    "caches": {}}
        for backend in BACKENDS:
            folder = run(backend, site, url, work, args.timeout)
            target = os.path.join(out, backend)
            names = []
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if not os.path.isfile(path):
                    continue  # index-dir: the simple cache's own index, not read
                os.makedirs(target, exist_ok=True)
                with open(path, "rb") as src, open(os.path.join(target, name + ".gz"), "wb") as raw, \
                        gzip.GzipFile(name, "wb", 9, raw, mtime=0) as dst:
                    shutil.copyfileobj(src, dst)
                names.append(name)
            manifest["caches"][backend] = {"folder": "chromium-coded/" + backend, "files": names}
            print("%s: %s" % (backend, " ".join(names)))
        with open(os.path.join(out, "coded.json"), "w") as f:
            json.dump(manifest, f, indent=1)
            f.write("\n")
    finally:
        server.shutdown()
        if not args.keep_work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
