#!/usr/bin/python3
"""Makes real Firefox page storage for the page storage reader tests: a page of our own stores
tracks with caches.open().add() (the DOM cache) and in IndexedDB (a Blob in a record, an
ArrayBuffer small and large); the origin's storage folder is copied from the fresh profile into
tests/data/browser/firefox-storage/storage.tar.gz with manifest.json beside it, which names what
the page stored and the tracks' sizes and SHA-256 sums.

Options: --out DIR (default tests/data/browser/firefox-storage), --timeout S, --keep-work,
--work DIR (run the browser in this empty folder, e.g. one `sonavire-cli watch` watches)."""

import argparse
import gzip
import hashlib
import http.server
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_entries  # noqa: E402  (the Firefox preferences and a clean environment)

PORT = 47860
HERE = os.path.dirname(os.path.abspath(__file__))
SERVED = os.path.join(HERE, "..", "data", "browser", "served")

PAGE = """<!doctype html><meta charset="utf-8"><title>store</title><script>
async function run() {
  const cache = await caches.open("music");
  await cache.add("/id3v24.mp3");
  await cache.add("/big.wav");
  const flac = await (await fetch("/tone.flac")).blob();
  const small = await (await fetch("/aac.m4a")).arrayBuffer();
  const large = await (await fetch("/big.wav?idb")).arrayBuffer();
  const db = await new Promise((ok, fail) => {
    const open = indexedDB.open("tracks", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("songs");
    open.onsuccess = () => ok(open.result);
    open.onerror = () => fail(open.error);
  });
  await new Promise((ok, fail) => {
    const tx = db.transaction("songs", "readwrite");
    const store = tx.objectStore("songs");
    store.put({name: "tone.flac", blob: flac}, "blob-flac");
    store.put({name: "aac.m4a", data: small}, "buffer-small");
    store.put(new Uint8Array(large), "buffer-large");
    tx.oncomplete = ok;
    tx.onerror = () => fail(tx.error);
  });
  db.close();
  await fetch("/done");
}
run().catch(e => fetch("/failed?" + encodeURIComponent(String(e))));
</script>"""


def served(name):
    if name == "big.wav":
        with gzip.open(os.path.join(SERVED, "big.wav.gz")) as f:
            return f.read(), "audio/wav"
    types = {"mp3": "audio/mpeg", "flac": "audio/flac", "m4a": "audio/mp4"}
    with open(os.path.join(SERVED, name), "rb") as f:
        return f.read(), types[name.rsplit(".", 1)[1]]


class Site(http.server.BaseHTTPRequestHandler):
    state = {"done": False, "failed": None}

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/":
            body, kind = PAGE.encode(), "text/html; charset=utf-8"
        elif path == "/done":
            Site.state["done"] = True
            body, kind = b"", "text/plain"
        elif path == "/failed":
            Site.state["failed"] = query
            body, kind = b"", "text/plain"
        elif path.lstrip("/") in ("id3v24.mp3", "big.wav", "tone.flac", "aac.m4a"):
            body, kind = served(path.lstrip("/"))
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(HERE, "..", "data", "browser",
                                                      "firefox-storage"))
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--keep-work", action="store_true")
    parser.add_argument("--work", help="an empty folder to run the browser in (kept)")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="firefox-storage-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Site)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = os.path.join(work, "profile")
    os.makedirs(profile)
    make_entries.write_user_js(profile)
    env = make_entries.browser_env(work)
    log_path = os.path.join(work, "browser.log")
    origin = "http+++127.0.0.1+%d" % PORT
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            make_entries.firefox_command(profile, "http://127.0.0.1:%d/" % PORT), env=env,
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
    started = time.monotonic()
    try:
        while not Site.state["done"]:
            if Site.state["failed"] is not None:
                raise RuntimeError("the page failed: " + Site.state["failed"])
            if process.poll() is not None or time.monotonic() - started > args.timeout:
                raise RuntimeError("firefox ended or timed out; see " + log_path)
            time.sleep(0.2)
        time.sleep(2)  # the storage threads finish their writes
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        server.shutdown()

    source = os.path.join(profile, "storage", "default", origin)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.USTAR_FORMAT) as tar:
        tar.add(source, arcname=origin)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "storage.tar.gz"), "wb") as f:
        f.write(buffer.getvalue())
    tracks = {}
    for name in ("id3v24.mp3", "big.wav", "tone.flac", "aac.m4a"):
        data, kind = served(name)
        tracks[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                        "content_type": kind}
    manifest = {
        "firefox": make_entries.browser_version("firefox-esr"),
        "archive": "storage.tar.gz",
        "origin": origin,
        "base_url": "http://127.0.0.1:%d/" % PORT,
        "dom_cache": ["id3v24.mp3", "big.wav"],
        "idb": {"blob-flac": "tone.flac", "buffer-small": "aac.m4a",
                "buffer-large": "big.wav"},
        "tracks": tracks,
    }
    with open(os.path.join(args.out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")
    if args.keep_work or args.work:
        print("work kept in", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
