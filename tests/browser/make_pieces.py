#!/usr/bin/python3
"""Makes real browser cache entries of music fetched in pieces that name their range in the URL.

Makes a 6-second tagged AAC track in fragmented MP4 and an Opus track in WebM with ffmpeg,
serves them from 127.0.0.1:47810 as a web player's media server does (`t.m4s?itag=140&clen=N&
range=A-B`: each piece a whole 200 answer of its own), and lets a plain-JS MSE player of our own
(fetch + MediaSource + SourceBuffer.appendBuffer, 8 KiB pieces) play both in headless Chromium
with each of its three cache backends (simple, blockfile, SQL) and in headless Firefox, each with
a fresh profile. Once the page says every piece was appended, the browser is closed and its
cache folder is kept. The folders go, gzip'd in one tar (they are mostly zeros), to
tests/data/browser/pieces/pieces.tar.gz, with pieces.json: the tracks (served file, size,
SHA-256, tags, the URL every piece's starts with, how many pieces) and the caches (folder in
the archive, browser, layout, what the page said), and the two served files beside them.
"""

import argparse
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
import make_entries as me  # noqa: E402  (the browser helpers)

PORT = 47810
PIECE = 8192
TRACKS = [
    # name, served file, itag, MSE type, served Content-Type
    ("aac", "t.m4s", 140, 'audio/mp4; codecs="mp4a.40.2"', "video/mp4"),
    ("opus", "t.webm", 251, 'audio/webm; codecs="opus"', "audio/webm"),
]
TAGS = {"aac": ("Piece Title", "Piece Artist", "Piece Album"),
        "opus": ("Opus Piece", "Opus Artist", "Opus Album")}
CHROMIUM_BACKENDS = [("chromium-simple", "chromium-simple", []),
                     ("chromium-blockfile", "chromium-blockfile",
                      ["--enable-features=DiskCacheBackendExperiment:backend/blockfile"]),
                     ("chromium-sql", "chromium-sql",
                      ["--enable-features=DiskCacheBackendExperiment:backend/sql"])]

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>pieces</title>
<script>
const PIECE = %d;
const TRACKS = %s;
async function play(track) {
  const audio = document.createElement("audio");
  audio.muted = true;
  let buffer = null, source = null;
  if (window.MediaSource && MediaSource.isTypeSupported(track.mse)) {
    source = new MediaSource();
    audio.src = URL.createObjectURL(source);
    await new Promise(r => source.addEventListener("sourceopen", r, {once: true}));
    buffer = source.addSourceBuffer(track.mse);
  }
  for (let first = 0; first < track.clen; first += PIECE) {
    const last = Math.min(first + PIECE, track.clen) - 1;
    const url = "/videoplayback/" + track.file + "?itag=" + track.itag + "&clen=" + track.clen +
                "&range=" + first + "-" + last;
    const bytes = await (await fetch(url)).arrayBuffer();
    if (buffer) {
      buffer.appendBuffer(bytes);
      await new Promise(r => buffer.addEventListener("updateend", r, {once: true}));
    }
  }
  if (source) {
    source.endOfStream();
    audio.play().catch(() => {});
  }
  return buffer ? "played" : "fetched";
}
async function main() {
  const results = [];
  for (const track of TRACKS) {
    try { results.push(track.name + ":" + await play(track)); }
    catch (e) { results.push(track.name + ":" + e); }
  }
  await fetch("/control/done?" + encodeURIComponent(results.join(",")), {cache: "no-store"});
  poll();
}
function poll() {
  fetch("/control/state", {cache: "no-store"})
    .then(r => r.text())
    .then(t => { if (t.trim() === "close") window.close(); else setTimeout(poll, 300); })
    .catch(() => setTimeout(poll, 300));
}
main();
</script>
"""


class PieceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = {}   # served name -> (bytes, Content-Type)
    page = b""
    done = None  # what the page said when it had appended every piece
    state = "wait"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/control/done":
            PieceHandler.done = urllib.parse.unquote(parts.query)
            self.reply(200, "text/plain", b"ok", {"Cache-Control": "no-store"})
        elif parts.path == "/control/state":
            self.reply(200, "text/plain", PieceHandler.state.encode(),
                       {"Cache-Control": "no-store"})
        elif parts.path == "/pieces.html":
            self.reply(200, "text/html; charset=utf-8", self.page, {"Cache-Control": "no-store"})
        elif parts.path.startswith("/videoplayback/") and parts.path[15:] in self.files:
            data, kind = self.files[parts.path[15:]]
            query = urllib.parse.parse_qs(parts.query)
            first, last = (int(n) for n in query["range"][0].split("-"))
            # A media server's answer: the piece as a whole response, cached a long time.
            self.reply(200, kind, data[first:last + 1],
                       {"Cache-Control": "public, max-age=86400",
                        "Last-Modified": "Tue, 14 Nov 2023 22:13:20 GMT"})
        else:
            self.reply(404, "text/plain", b"not found\n", {})

    def reply(self, status, kind, body, extra):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


def make_tracks(served):
    os.makedirs(served)
    for name, file, _, _, _ in TRACKS:
        title, artist, album = TAGS[name]
        tags = ["-metadata", "title=" + title, "-metadata", "artist=" + artist,
                "-metadata", "album=" + album]
        source = ["-f", "lavfi", "-i", "sine=frequency=%d:duration=6" % (440 if name == "aac"
                                                                        else 660)]
        if name == "aac":
            codec = ["-c:a", "aac", "-b:a", "32k", "-movflags", "+empty_moov+default_base_moof",
                     "-frag_duration", "1000000", "-f", "mp4"]
        else:
            codec = ["-c:a", "libopus", "-b:a", "24k", "-f", "webm"]
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                        *source, *tags, "-map_metadata", "-1", *tags, *codec,
                        os.path.join(served, file)], check=True)


def serve(served, port):
    """Makes the tracks into `served` and serves them with the page from 127.0.0.1 (`port` when
    free, else any). Returns the server, its base URL and the tracks as the page has them."""
    make_tracks(served)
    tracks = []
    for name, file, itag, mse, kind in TRACKS:
        with open(os.path.join(served, file), "rb") as f:
            data = f.read()
        PieceHandler.files[file] = (data, kind)
        tracks.append({"name": name, "file": file, "itag": itag, "mse": mse, "clen": len(data)})
    PieceHandler.page = (PAGE % (PIECE, json.dumps(tracks))).encode()
    PieceHandler.done = None
    PieceHandler.state = "wait"
    server = me.start_server(PieceHandler, port)
    return server, "http://127.0.0.1:%d/" % server.server_address[1], tracks


def url_prefix(base, track):
    """What the URL of each of a track's pieces starts with, its range following."""
    return "%svideoplayback/%s?itag=%d&clen=%d&range=" % (base, track["file"], track["itag"],
                                                         track["clen"])


def check_page(what, said):
    """Raises unless the page fetched every piece (and played each track where the browser's
    MSE takes its type)."""
    for result in (said or "").split(","):
        if not result.endswith((":played", ":fetched")):
            raise RuntimeError("%s: the page failed: %s" % (what, result))


def run(command, env, log_path, timeout, what):
    PieceHandler.done = None
    PieceHandler.state = "wait"
    with open(log_path, "wb") as log_file:
        process = subprocess.Popen(command, env=env, stdout=log_file, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
    started = time.monotonic()
    try:
        while PieceHandler.done is None:
            if process.poll() is not None:
                raise RuntimeError("%s ended early%s" % (what, me.log_tail(log_path)))
            if time.monotonic() - started > timeout:
                raise RuntimeError("%s: the page did not finish in %ds%s" % (
                    what, timeout, me.log_tail(log_path)))
            time.sleep(0.3)
        time.sleep(2)  # the last pieces reach the cache
        PieceHandler.state = "close"
        ended = me.end_process(process, 15, what)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
    me.log("%s: %s; %s after %.1fs" % (what, PieceHandler.done, ended, time.monotonic() - started))
    check_page(what, PieceHandler.done)
    return PieceHandler.done


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "data", "browser"),
                        help="output folder (default tests/data/browser)")
    parser.add_argument("--timeout", type=int, default=90,
                        help="seconds each browser may take (default 90)")
    parser.add_argument("--no-firefox", action="store_true", help="Chromium only")
    parser.add_argument("--keep-work", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()

    out = os.path.join(os.path.abspath(args.out), "pieces")
    work = tempfile.mkdtemp(prefix="sonavire-pieces-")
    server = None
    try:
        served = os.path.join(work, "served")
        server, base, tracks = serve(served, PORT)
        me.log("serving pieces at %s" % base)

        staging = os.path.join(work, "staging")
        caches = []
        for folder, layout, extra in CHROMIUM_BACKENDS:
            run_dir = os.path.join(work, folder)
            os.makedirs(run_dir)
            cache_dir = os.path.join(run_dir, "cache")
            command = me.chromium_command(cache_dir, os.path.join(run_dir, "user-data"),
                                          base + "pieces.html", extra)
            said = run(command, me.browser_env(run_dir), os.path.join(run_dir, "browser.log"),
                       args.timeout, folder)
            cache = me.chromium_cache_folder(cache_dir)
            if cache is None:
                raise RuntimeError("%s wrote no cache folder" % folder)
            shutil.copytree(cache, os.path.join(staging, folder, "Cache_Data"))
            caches.append({"folder": folder + "/Cache_Data", "browser": "chromium",
                           "layout": layout, "page": said})
        if not args.no_firefox:
            run_dir = os.path.join(work, "firefox")
            profile = os.path.join(run_dir, "profile")
            os.makedirs(profile)
            me.write_user_js(profile)
            env = me.browser_env(run_dir)
            said = run(me.firefox_command(profile, base + "pieces.html"), env,
                       os.path.join(run_dir, "browser.log"), args.timeout, "firefox")
            entries = me.find_firefox_entries([profile, os.path.join(run_dir, "home")])
            if entries is None:
                raise RuntimeError("firefox wrote no cache2/entries folder")
            shutil.copytree(entries, os.path.join(staging, "firefox", "cache2", "entries"))
            caches.append({"folder": "firefox/cache2/entries", "browser": "firefox",
                           "layout": "firefox", "page": said})

        if os.path.isdir(out):
            shutil.rmtree(out)
        os.makedirs(out)
        me.write_archive(staging, os.path.join(out, "pieces.tar.gz"))
        manifest = {"generator": "tests/browser/make-entries --only pieces (make_pieces.py)",
                    "chromium": me.browser_version("chromium"),
                    "firefox": None if args.no_firefox else me.browser_version("firefox-esr"),
                    "base_url": base, "piece": PIECE, "caches": caches, "tracks": []}
        for track in tracks:
            data = PieceHandler.files[track["file"]][0]
            title, artist, album = TAGS[track["name"]]
            manifest["tracks"].append({
                "name": track["name"], "served": track["file"], "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
                "url_prefix": url_prefix(base, track),
                "pieces": (len(data) + PIECE - 1) // PIECE,
                "format": "m4a" if track["name"] == "aac" else "webm",
                "title": title, "artist": artist, "album": album})
            shutil.copy(os.path.join(served, track["file"]), os.path.join(out, track["file"]))
        with open(os.path.join(out, "pieces.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=1)
            f.write("\n")
        me.log("%s: %d bytes" % (out, os.path.getsize(os.path.join(out, "pieces.tar.gz"))))
    finally:
        if server is not None:
            server.shutdown()
            server.server_close()
        if args.keep_work:
            me.log("scratch kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as error:
        sys.exit("make-pieces: %s" % error)
