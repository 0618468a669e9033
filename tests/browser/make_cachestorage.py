#!/usr/bin/env python3
"""Makes real Chromium CacheStorage entries: a page stores a tagged track with `cache.add` and a
whole HLS stream with `cache.addAll`, and the profile's CacheStorage folder is copied to
tests/data/browser/chromium-cachestorage/ with cachestorage.json describing it."""

import argparse
import gzip
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_entries as me  # noqa: E402  (the Chromium helpers)
import make_streams as ms  # noqa: E402  (ffmpeg, tones and HLS cutting)

PORT = 47840
TRACK = "id3v24.mp3"  # served from tests/data/browser/served, tags as in make_entries.TRACKS
# The same track sent gzip-coded: the page's cache keeps it decoded, with the coded response's
# Content-Encoding and Content-Length.
CODED = "coded.mp3"
TRACK_CACHE = "offline-tracks"
STREAM_CACHE = "offline-stream"

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>cachestorage</title>
<script>
(async () => {
  let result = "stored";
  try {
    const tracks = await caches.open("%(track_cache)s");
    await tracks.add("/music/%(track)s");
    await tracks.add("/music/%(coded)s");
    const stream = await caches.open("%(stream_cache)s");
    await stream.addAll(%(stream_urls)s);
  } catch (e) {
    result = "failed " + e;
  }
  await fetch("/control/" + encodeURIComponent(result), {cache: "no-store"});
  function poll() {
    fetch("/control/state", {cache: "no-store"})
      .then(r => r.text())
      .then(t => { if (t.trim() === "close") window.close(); else setTimeout(poll, 300); })
      .catch(() => setTimeout(poll, 300));
  }
  poll();
})();
</script>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None
    page = b""
    state = "wait"
    result = None
    # The files' Cache-Control: "no-store" keeps them out of the HTTP cache (pages' caches
    # store what they are given whatever it says).
    cache_control = "public, max-age=86400"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path == "/control/state":
            self.reply(200, "text/plain", Handler.state.encode(), {"Cache-Control": "no-store"})
            return
        if path.startswith("/control/"):
            Handler.result = path[len("/control/"):]
            self.reply(200, "text/plain", b"ok", {"Cache-Control": "no-store"})
            return
        if path == "/index.html":
            self.reply(200, "text/html; charset=utf-8", Handler.page, {"Cache-Control": "no-store"})
            return
        file = os.path.normpath(os.path.join(self.root, path.lstrip("/")))
        if not file.startswith(self.root + os.sep) or not os.path.isfile(file):
            self.reply(404, "text/plain", b"not found\n", {})
            return
        with open(file, "rb") as f:
            data = f.read()
        kind = ms.TYPES.get(os.path.splitext(file)[1], "application/octet-stream")
        extra = {"Cache-Control": Handler.cache_control,
                 "Last-Modified": "Tue, 14 Nov 2023 22:13:20 GMT"}
        if file.endswith(".mp3"):
            kind = "audio/mpeg"
        if os.path.basename(file) == CODED:
            data = gzip.compress(data, mtime=0)
            extra["Content-Encoding"] = "gzip"
        self.reply(200, kind, data, extra)

    def reply(self, status, kind, body, extra):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def fields(data):
    """The fields of a protobuf message as (number, value) pairs: ints for varints, bytes for
    length-delimited ones (enough to check what Chromium wrote)."""
    at, out = 0, []
    while at < len(data):
        key, at = read_varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = read_varint(data, at)
        elif wire == 2:
            length, at = read_varint(data, at)
            value, at = data[at:at + length], at + length
        elif wire == 1:
            value, at = data[at:at + 8], at + 8
        elif wire == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ValueError("wire type %d" % wire)
        out.append((number, value))
    return out


def cache_names(origin_folder):
    """{cache folder name: cache name} from an origin's index.txt (a CacheStorageIndex: field 1
    each cache, {1 name, 2 folder}; field 2 the origin)."""
    data = me.read_file(os.path.join(origin_folder, "index.txt")) or b""
    names = {}
    for number, value in fields(data):
        if number == 1:
            cache = dict(fields(value))
            names[cache.get(2, b"").decode()] = cache.get(1, b"").decode()
    return names


def stored_entries(storage):
    """Every entry of a CacheStorage folder: (origin folder, cache folder, file name, parsed)."""
    found = []
    if not os.path.isdir(storage):
        return found
    for origin in sorted(os.listdir(storage)):
        origin_path = os.path.join(storage, origin)
        if not os.path.isdir(origin_path):
            continue
        for cache in sorted(os.listdir(origin_path)):
            cache_path = os.path.join(origin_path, cache)
            if not os.path.isdir(cache_path):
                continue
            for name in sorted(os.listdir(cache_path)):
                if not name.endswith("_0"):
                    continue
                parsed = me.parse_chromium_simple(me.read_file(os.path.join(cache_path, name)))
                if parsed is not None:
                    found.append((origin, cache, name, parsed))
    return found


def make_served(work, here):
    """The track and the HLS stream as served, below work/served; returns (served folder, the
    stream's URL paths, playlist first)."""
    served = os.path.join(work, "served")
    os.makedirs(os.path.join(served, "music"))
    for name in (TRACK, CODED):
        shutil.copy(os.path.join(here, "..", "data", "browser", "served", TRACK),
                    os.path.join(served, "music", name))
    source = os.path.join(work, "tone.aac")
    ms.tone(source, 550, ["-c:a", "aac", "-b:a", "24k", "-f", "adts"])
    stream_dir = os.path.join(served, "stream")
    ms.hls(source, stream_dir, "mpegts", ".ts")
    stream_urls = ["/stream/index.m3u8"] + ["/stream/" + n for n in
                                            sorted(os.listdir(stream_dir)) if n.endswith(".ts")]
    return served, stream_urls


def serve(served, stream_urls, port=PORT, cache_control="public, max-age=86400"):
    """Serves the page and the files; returns the server."""
    Handler.root = served
    Handler.cache_control = cache_control
    Handler.result = None
    Handler.state = "wait"
    Handler.page = (PAGE % {"track": TRACK, "coded": CODED, "track_cache": TRACK_CACHE,
                            "stream_cache": STREAM_CACHE,
                            "stream_urls": json.dumps(stream_urls)}).encode()
    return me.start_server(Handler, port)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "data", "browser"),
                        help="output folder (default tests/data/browser)")
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--keep-work", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    work = tempfile.mkdtemp(prefix="sonavire-cachestorage-")
    server = None
    try:
        served, stream_urls = make_served(work, here)
        server = serve(served, stream_urls)
        base = "http://127.0.0.1:%d" % server.server_address[1]
        me.log("serving at %s" % base)

        run_dir = os.path.join(work, "chromium")
        user_dir = os.path.join(run_dir, "user-data")
        command = me.chromium_command(os.path.join(run_dir, "cache"), user_dir,
                                      base + "/index.html")
        log_path = os.path.join(run_dir, "browser.log")
        os.makedirs(run_dir, exist_ok=True)
        with open(log_path, "wb") as log_file:
            process = subprocess.Popen(command, env=me.browser_env(run_dir), stdout=log_file,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       start_new_session=True)
        started = time.monotonic()
        try:
            while Handler.result is None:
                if process.poll() is not None:
                    raise RuntimeError("chromium ended early%s" % me.log_tail(log_path))
                if time.monotonic() - started > args.timeout:
                    raise RuntimeError("the page did not finish%s" % me.log_tail(log_path))
                time.sleep(0.2)
            if Handler.result != "stored":
                raise RuntimeError("the page says: %s" % Handler.result)
            time.sleep(1)
            Handler.state = "close"
            ended = me.end_process(process, 15, "chromium")
        finally:
            if process.poll() is None:
                os.killpg(process.pid, 9)
                process.wait()
        me.log("chromium %s" % ended)

        storage = os.path.join(user_dir, "Default", "Service Worker", "CacheStorage")
        entries = stored_entries(storage)
        wanted = {base + "/music/" + n: ("music/" + n, TRACK_CACHE) for n in (TRACK, CODED)}
        wanted.update({base + u: (u.lstrip("/"), STREAM_CACHE) for u in stream_urls})
        by_url = {e[3]["url"]: e for e in entries}
        lacking = sorted(set(wanted) - set(by_url))
        if lacking:
            raise RuntimeError("CacheStorage lacks %s" % ", ".join(lacking))

        dest = os.path.join(out, "chromium-cachestorage")
        if os.path.isdir(dest):
            shutil.rmtree(dest)
        folder = os.path.join(dest, "CacheStorage")
        manifest = {"browser": me.browser_version("chromium"), "origin": base,
                    "storage": "chromium-cachestorage/CacheStorage", "entries": []}
        copied = set()
        for origin, cache, name, parsed in entries:
            if parsed["url"] not in wanted:
                continue
            rel, cache_name = wanted[parsed["url"]]
            names = cache_names(os.path.join(storage, origin))
            if names.get(cache) != cache_name:
                raise RuntimeError("index.txt names %s %r, not %r" % (cache, names.get(cache),
                                                                       cache_name))
            if origin not in copied:
                os.makedirs(os.path.join(folder, origin), exist_ok=True)
                shutil.copy(os.path.join(storage, origin, "index.txt"),
                            os.path.join(folder, origin, "index.txt"))
                copied.add(origin)
            os.makedirs(os.path.join(folder, origin, cache), exist_ok=True)
            shutil.copy(os.path.join(storage, origin, cache, name),
                        os.path.join(folder, origin, cache, name))
            with open(os.path.join(served, rel), "rb") as f:
                body = f.read()
            data = me.read_file(os.path.join(storage, origin, cache, name))
            start = data.find(body)
            if start < 0:
                raise RuntimeError("%s does not hold %s as served" % (name, rel))
            item = {"path": "chromium-cachestorage/CacheStorage/%s/%s/%s" % (origin, cache, name),
                    "url": parsed["url"], "cache": cache_name, "served": rel,
                    "size": len(body), "sha256": hashlib.sha256(body).hexdigest(),
                    "body": [start, len(body)],
                    "content_type": Handler.guess(rel)}
            if rel.endswith(".mp3"):
                item["tags"] = {"title": "Morning Tone", "artist": "Test Band",
                                "album": "First Album"}
            if rel.endswith(CODED):
                item["sent_coded"] = "gzip"
            manifest["entries"].append(item)
        served_dest = os.path.join(dest, "served")
        shutil.copytree(os.path.join(served, "stream"), os.path.join(served_dest, "stream"))
        with open(os.path.join(dest, "cachestorage.json"), "w") as f:
            json.dump(manifest, f, indent=1, sort_keys=True)
            f.write("\n")
        me.log("copied %d entries to %s" % (len(manifest["entries"]), dest))
    finally:
        if server is not None:
            server.shutdown()
        if args.keep_work:
            me.log("work kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def guess(rel):
    return "audio/mpeg" if rel.endswith(".mp3") else \
        ms.TYPES.get(os.path.splitext(rel)[1], "application/octet-stream")


Handler.guess = staticmethod(guess)

if __name__ == "__main__":
    main()
