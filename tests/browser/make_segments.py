#!/usr/bin/python3
"""Makes real Chromium caches of segments that no playlist names.

A plain-JS MSE player (fetch + MediaSource + SourceBuffer.appendBuffer) asks the server for a
JSON list of numbered segments and appends them: an fMP4 stream (`init.mp4`, `1.m4s`, `2.m4s`...,
AAC) and a WebM one (`header.webm`, `1.webm`..., Opus), both cut by ffmpeg's DASH muxer (the
manifest it writes is not served). Chromium plays the page three times, with its simple,
blockfile and SQL cache backends, each with a fresh profile; the simple cache's entries of the
streams are copied to `chromium-segments/simple/`, the blockfile and SQL caches' whole folders
packed as `chromium-segments/blockfile.tar.gz` and `sql.tar.gz`. `segments.json` says per stream
its URLs, the bytes the join must give (the init and the segments as served, in order: size,
SHA-256, FNV-1a 64) and the MD5 of each audio packet of the joined file and of the source.
"""

import argparse
import hashlib
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_entries as me  # noqa: E402  (the Chromium helpers)
import make_streams as ms  # noqa: E402  (ffmpeg helpers, packets, FNV-1a)

PORT = 47820
SEGMENT = 2
BACKENDS = {"simple": [], "blockfile": ["--enable-features=DiskCacheBackendExperiment:backend/blockfile"],
            "sql": ["--enable-features=DiskCacheBackendExperiment:backend/sql"]}
TYPES = {".mp4": "audio/mp4", ".m4s": "video/iso.segment", ".webm": "audio/webm",
         ".json": "application/json", ".html": "text/html"}
# name, container, init name, segment pattern, MIME type for MSE, source codec
STREAMS = [("fmp4", "fmp4", "init.mp4", "%d.m4s", 'audio/mp4; codecs="mp4a.40.2"', "aac"),
           ("webm", "webm", "header.webm", "%d.webm", 'audio/webm; codecs="opus"', "opus")]

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>segments</title>
<audio id="a" autoplay muted></audio>
<script>
async function play(name) {
  const list = await (await fetch("/segments/" + name + "/list.json", {cache: "no-store"})).json();
  const audio = document.getElementById("a");
  const source = new MediaSource();
  audio.src = URL.createObjectURL(source);
  await new Promise(r => source.addEventListener("sourceopen", r, {once: true}));
  const buffer = source.addSourceBuffer(list.mime);
  for (const url of [list.init, ...list.segments]) {
    const body = await (await fetch(list.base + url)).arrayBuffer();
    buffer.appendBuffer(body);
    await new Promise(r => buffer.addEventListener("updateend", r, {once: true}));
  }
  source.endOfStream();
  audio.play().catch(() => {});
}
async function main() {
  let report = "done";
  try {
    for (const name of NAMES) await play(name);
  } catch (e) {
    report = "failed " + e;
  }
  await fetch("/control/" + encodeURIComponent(report), {cache: "no-store"});
  for (;;) {
    const t = await (await fetch("/control/state", {cache: "no-store"})).text();
    if (t.trim() === "close") { window.close(); return; }
    await new Promise(r => setTimeout(r, 300));
  }
}
main();
</script>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None
    page = b""
    lists = {}
    report = None
    state = "wait"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path == "/control/state":
            self.reply(200, "text/plain", Handler.state.encode(), {"Cache-Control": "no-store"})
        elif path.startswith("/control/"):
            Handler.report = path[len("/control/"):]
            self.reply(200, "text/plain", b"ok", {"Cache-Control": "no-store"})
        elif path == "/index.html":
            self.reply(200, "text/html; charset=utf-8", self.page, {"Cache-Control": "no-store"})
        elif path in self.lists:
            self.reply(200, "application/json", self.lists[path], {"Cache-Control": "no-store"})
        else:
            file = os.path.normpath(os.path.join(self.root, path.lstrip("/")))
            if not file.startswith(self.root + os.sep) or not os.path.isfile(file):
                self.reply(404, "text/plain", b"not found\n", {})
                return
            with open(file, "rb") as f:
                data = f.read()
            self.reply(200, TYPES.get(os.path.splitext(file)[1], "application/octet-stream"), data,
                       {"Cache-Control": "public, max-age=86400",
                        "ETag": '"%s"' % hashlib.sha256(data).hexdigest()[:16]})

    def reply(self, status, kind, body, extra):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


def make_streams(work, served):
    """The two streams cut into segments; returns {name: (source, [init, segments...])}."""
    made = {}
    for name, container, init, pattern, _, codec in STREAMS:
        folder = os.path.join(served, "segments", name)
        os.makedirs(folder)
        source = os.path.join(work, name + (".m4a" if codec == "aac" else ".webm"))
        options = (["-c:a", "aac", "-b:a", "64k"] if codec == "aac" else
                   ["-c:a", "libopus", "-b:a", "48k"])
        ms.ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=48000:duration=6" %
                  (440 if codec == "aac" else 660), "-ac", "1", "-map_metadata", "-1", *options,
                  "-metadata", "title=Segment %s" % name, "-metadata", "artist=Sonavire Tests",
                  "-fflags", "+bitexact", "-flags:a", "+bitexact", source)
        dash = ["-f", "dash", "-seg_duration", str(SEGMENT), "-use_timeline", "0",
                "-use_template", "1", "-init_seg_name", init,
                "-media_seg_name", pattern.replace("%d", "$Number$")]
        if container == "webm":
            dash += ["-dash_segment_type", "webm"]
        ms.ffmpeg("-i", source, "-c", "copy", "-fflags", "+bitexact", *dash,
                  os.path.join(folder, "manifest.mpd"))
        os.remove(os.path.join(folder, "manifest.mpd"))
        parts, n = [init], 1
        while os.path.exists(os.path.join(folder, pattern % n)):
            parts.append(pattern % n)
            n += 1
        made[name] = (source, parts)
    return made


def run_chromium(backend, work, base, timeout):
    run_dir = os.path.join(work, "chromium-" + backend)
    os.makedirs(run_dir)
    cache_dir = os.path.join(run_dir, "cache")
    command = me.chromium_command(cache_dir, os.path.join(run_dir, "user-data"), base + "index.html",
                                  BACKENDS[backend])
    log_path = os.path.join(run_dir, "browser.log")
    Handler.report, Handler.state = None, "wait"
    with open(log_path, "wb") as log_file:
        process = subprocess.Popen(command, env=me.browser_env(run_dir), stdout=log_file,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
    started = time.monotonic()
    try:
        while Handler.report is None:
            if process.poll() is not None:
                raise RuntimeError("chromium ended early%s" % me.log_tail(log_path))
            if time.monotonic() - started > timeout:
                raise RuntimeError("the page did not finish%s" % me.log_tail(log_path))
            time.sleep(0.2)
        if Handler.report != "done":
            raise RuntimeError("the page says: %s" % Handler.report)
        time.sleep(1.0)  # the last entries written
        Handler.state = "close"
        ended = me.end_process(process, 15, "chromium")
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
    me.log("%s: played, chromium %s after %.1fs" % (backend, ended, time.monotonic() - started))
    return me.chromium_cache_folder(cache_dir)


def pack(folder, archive, inside):
    with tarfile.open(archive, "w:gz", format=tarfile.USTAR_FORMAT) as tar:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                tar.add(path, arcname=inside + "/" + name)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "data", "browser"))
    parser.add_argument("--timeout", type=int, default=90,
                        help="seconds to wait for each run's page to append everything")
    parser.add_argument("--keep-work", action="store_true")
    args = parser.parse_args()
    out = os.path.join(os.path.abspath(args.out), "chromium-segments")
    work = tempfile.mkdtemp(prefix="sonavire-segments-")
    server = None
    try:
        served = os.path.join(work, "served")
        made = make_streams(work, served)
        Handler.root = served
        server = me.start_server(Handler, PORT)
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        for name, _, _, _, mime, _ in STREAMS:
            parts = made[name][1]
            Handler.lists["/segments/%s/list.json" % name] = json.dumps(
                {"base": "/segments/%s/" % name, "mime": mime, "init": parts[0],
                 "segments": parts[1:]}).encode()
        Handler.page = PAGE.replace("NAMES", json.dumps([s[0] for s in STREAMS])).encode()
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.makedirs(out)
        for backend in BACKENDS:
            folder = run_chromium(backend, work, base, args.timeout)
            if backend == "simple":
                dest = os.path.join(out, "simple", "Cache_Data")
                os.makedirs(dest)
                for file in os.listdir(folder):
                    if file.endswith("_0"):
                        entry = me.parse_chromium_simple(me.read_file(os.path.join(folder, file)))
                        if entry and "/segments/" in entry.get("url", ""):
                            shutil.copy2(os.path.join(folder, file), os.path.join(dest, file))
            else:
                pack(folder, os.path.join(out, backend + ".tar.gz"), backend + "/Cache_Data")
        manifest = {"generator": "tests/browser/make_segments.py",
                    "browser": me.browser_version("chromium"), "base_url": base, "streams": []}
        for name, container, _, _, _, codec in STREAMS:
            source, parts = made[name]
            urls = [base + "segments/%s/%s" % (name, p) for p in parts]
            joined = b"".join(me.read_file(os.path.join(served, "segments", name, p)) for p in parts)
            joined_path = os.path.join(work, "joined-" + name + (".m4a" if codec == "aac" else ".webm"))
            with open(joined_path, "wb") as f:
                f.write(joined)
            frames, seconds = ms.packets(source, False)
            joined_frames, joined_seconds = ms.packets(joined_path, False)
            manifest["streams"].append({
                "name": name, "container": container, "init": urls[0], "segments": urls[1:],
                "joined": {"size": len(joined), "sha256": hashlib.sha256(joined).hexdigest(),
                           "fnv1a64": ms.fnv1a64(joined), "packets": joined_frames,
                           "duration": joined_seconds},
                "source": {"duration": seconds, "packets": frames,
                           "title": "Segment " + name, "artist": "Sonavire Tests"}})
        with open(os.path.join(out, "segments.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=1)
            f.write("\n")
        me.log("made %s" % out)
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
        sys.exit("make-segments: %s" % error)
