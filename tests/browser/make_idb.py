#!/usr/bin/python3
"""Makes Chromium IndexedDB stores holding music, for the IndexedDB reader tests.

Makes short tagged tracks with ffmpeg, serves them and a page from 127.0.0.1:47850, and lets
headless Chromium (a fresh profile) put them into one database, `music`, object store `tracks`,
as every kind of value a web app keeps audio in: a Blob, a File, ArrayBuffers large and small,
a typed array, and an object holding a typed array beside its own fields. Then copies the
profile's IndexedDB folders out, with the tracks as served (`served/`), as
tests/data/browser/chromium-idb/idb.tar.gz, and writes manifest.json (per record its key, what kind of value it is, the track's file, size, SHA-256 and
tags, and where the browser put it: a blob file or inline).

With --watch CLI, `CLI watch --save-to DIR` runs on the profile while the page stores the tracks,
and the run fails unless it printed each record once and saved each track byte for byte (the
check of live watching; nothing is written to --out then).

Usage: make_idb.py [--out DIR] [--timeout S] [--keep-work] [--watch CLI]
"""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time

PORT = 47850
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "data", "browser", "chromium-idb")

# The tracks: (file, ffmpeg source, seconds, options, tags). The large M4A is noise, which no
# compression shrinks, so the browser keeps its value in a file of its own; the large MP3 is a
# tone, which compresses well, so its value stays in the database.
TRACKS = [
    ("blob.mp3", "sine=frequency=440:sample_rate=22050", 3,
     ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "3", "-write_id3v1", "0"],
     {"title": "Blob Song", "artist": "Idb Player", "album": "Stored"}),
    ("file.flac", "sine=frequency=660:sample_rate=8000", 2,
     ["-c:a", "flac"], {"title": "File Song", "artist": "Idb Player", "album": "Stored"}),
    ("big.m4a", "anoisesrc=sample_rate=44100:amplitude=0.5:seed=29", 8,
     ["-c:a", "aac", "-b:a", "128k", "-f", "mp4"],
     {"title": "Big Buffer", "artist": "Idb Player", "album": "Stored"}),
    ("small.mp3", "sine=frequency=550:sample_rate=22050", 2,
     ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "4", "-write_id3v1", "1"],
     {"title": "Small Buffer", "artist": "Idb Player", "album": "Stored"}),
    ("inline.mp3", "sine=frequency=330:sample_rate=44100", 7,
     ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-write_id3v1", "0"],
     {"title": "Inline Tone", "artist": "Idb Player", "album": "Stored"}),
    ("typed.ogg", "sine=frequency=770:sample_rate=16000", 2,
     ["-c:a", "libvorbis", "-q:a", "0"],
     {"title": "Typed Array", "artist": "Idb Player", "album": "Stored"}),
    ("object.wav", "sine=frequency=880:sample_rate=8000", 1,
     ["-c:a", "pcm_u8"], {"title": "In Object", "artist": "Idb Player", "album": "Stored"}),
]

# key -> (track file, how the page stores it)
RECORDS = [
    ("blob-mp3", "blob.mp3", "blob"),
    ("file-flac", "file.flac", "file"),
    ("big-m4a", "big.m4a", "arraybuffer"),
    ("small-mp3", "small.mp3", "arraybuffer"),
    ("inline-mp3", "inline.mp3", "arraybuffer"),
    ("typed-ogg", "typed.ogg", "uint8array"),
    ("object-wav", "object.wav", "object"),
]

TYPES = {"mp3": "audio/mpeg", "flac": "audio/flac", "m4a": "audio/mp4", "ogg": "audio/ogg",
         "wav": "audio/wav"}

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>idb</title>
<script>
const records = %s;
async function main() {
  const db = await new Promise((ok, fail) => {
    const open = indexedDB.open("music", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("tracks");
    open.onsuccess = () => ok(open.result);
    open.onerror = () => fail(open.error);
  });
  for (const [key, file, kind, type] of records) {
    const bytes = await (await fetch(file)).arrayBuffer();
    let value = bytes;
    if (kind === "blob") value = new Blob([bytes], {type});
    if (kind === "file") value = new File([bytes], file, {type, lastModified: 1700000000000});
    if (kind === "uint8array") value = new Uint8Array(bytes);
    if (kind === "object") value = {title: "In Object", n: 7, audio: new Uint8Array(bytes)};
    await new Promise((ok, fail) => {
      const tx = db.transaction("tracks", "readwrite");
      tx.objectStore("tracks").put(value, key);
      tx.oncomplete = ok;
      tx.onerror = () => fail(tx.error);
    });
  }
  db.close();
  await fetch("/control/done", {cache: "no-store"});
}
main().catch(e => fetch("/control/fail?" + encodeURIComponent(String(e))));
</script>
"""


def log(message):
    print("make_idb: " + message, flush=True)


def make_tracks(served):
    os.makedirs(served, exist_ok=True)
    for name, source, seconds, options, tags in TRACKS:
        command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                   "lavfi", "-i", "%s:duration=%d" % (source, seconds), "-ac", "1",
                   "-map_metadata", "-1"]
        for tag, value in tags.items():
            command += ["-metadata", "%s=%s" % (tag, value)]
        command += options + ["-fflags", "+bitexact", "-flags:a", "+bitexact",
                              os.path.join(served, name)]
        subprocess.run(command, check=True)


class State:
    done = threading.Event()
    failure = None


def make_handler(served):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=served, **kwargs)

        def do_GET(self):
            if self.path.startswith("/control/"):
                if self.path.startswith("/control/fail"):
                    State.failure = self.path
                State.done.set()
                self.send_response(200)
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                return
            super().do_GET()

        def log_message(self, fmt, *args):
            pass

    return Handler


def browser_env(work):
    home = os.path.join(work, "home")
    env = dict(os.environ)
    for name, sub in (("HOME", ""), ("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config")):
        path = os.path.join(home, sub) if sub else home
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def check_watch(printed, errors, saved, served):
    """Each record printed once (by the IndexedDB folders) and each track saved byte for byte."""
    lines = [line for line in printed.splitlines() if ".indexeddb." in line]
    log("watch printed %d IndexedDB lines:\n  %s" % (len(lines), "\n  ".join(lines)))
    if errors.strip():
        log("watch said on stderr:\n" + errors)
    want = {}
    for name, *_ in TRACKS:
        with open(os.path.join(served, name), "rb") as f:
            want[hashlib.sha256(f.read()).hexdigest()] = name
    got = {}
    for name in os.listdir(saved):
        with open(os.path.join(saved, name), "rb") as f:
            got.setdefault(hashlib.sha256(f.read()).hexdigest(), []).append(name)
    problems = []
    if len(lines) != len(RECORDS) or len(set(lines)) != len(lines):
        problems.append("%d lines for %d records" % (len(lines), len(RECORDS)))
    for digest, name in want.items():
        if len(got.get(digest, [])) != 1:
            problems.append("%s saved %d times" % (name, len(got.get(digest, []))))
    for digest, names in got.items():
        if digest not in want:
            problems.append("saved what no track is: %s" % names)
    if problems:
        raise RuntimeError("watch: " + "; ".join(problems))
    log("watch: every record printed once, every track saved byte for byte as %s" %
        sorted(n for names in got.values() for n in names))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=DEFAULT_OUT)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--keep-work", action="store_true")
    parser.add_argument("--watch", metavar="CLI")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="make-idb-")
    try:
        served = os.path.join(work, "served")
        make_tracks(served)
        page = [[key, file, kind, TYPES[file.rsplit(".", 1)[1]]] for key, file, kind in RECORDS]
        with open(os.path.join(served, "idb.html"), "w") as f:
            f.write(PAGE % json.dumps(page))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), make_handler(served))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        user_dir = os.path.join(work, "profile")
        watcher = None
        if args.watch:
            saved = os.path.join(work, "saved")
            os.makedirs(os.path.join(user_dir, "Default"), exist_ok=True)
            os.makedirs(saved)
            watcher = subprocess.Popen([args.watch, "watch", "--save-to", saved, user_dir],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(1)
        command = ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                   "--no-first-run", "--no-default-browser-check",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--password-store=basic", "--user-data-dir=" + user_dir,
                   "http://127.0.0.1:%d/idb.html" % PORT]
        browser = subprocess.Popen(command, env=browser_env(work), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        if not State.done.wait(args.timeout):
            raise RuntimeError("the page did not finish storing the tracks")
        if State.failure:
            raise RuntimeError("the page failed: " + State.failure)
        time.sleep(2)
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(30)
        server.shutdown()
        if watcher is not None:
            time.sleep(3)
            watcher.terminate()
            printed, errors = watcher.communicate(30)
            check_watch(printed, errors, saved, served)
            return
        origin = "http_127.0.0.1_%d" % PORT
        idb = os.path.join(user_dir, "Default", "IndexedDB")
        os.makedirs(args.out, exist_ok=True)
        archive = os.path.join(args.out, "idb.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            for name in sorted(os.listdir(idb)):
                if name.startswith(origin):
                    tar.add(os.path.join(idb, name), arcname="IndexedDB/" + name,
                            filter=lambda info: None if info.name.endswith("/LOCK") else info)
            for name, *_ in TRACKS:
                tar.add(os.path.join(served, name), arcname="served/" + name)
        blob_dir = os.path.join(idb, origin + ".indexeddb.blob")
        blob_files = []
        for folder, _, files in os.walk(blob_dir):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    data = f.read()
                blob_files.append({"path": "IndexedDB/" + os.path.relpath(path, idb),
                                   "size": len(data),
                                   "sha256": hashlib.sha256(data).hexdigest()})
        tags = {name: t for name, _, _, _, t in TRACKS}
        records = []
        for key, file, kind in RECORDS:
            with open(os.path.join(served, file), "rb") as f:
                data = f.read()
            records.append({"key": key, "kind": kind, "file": file,
                            "type": TYPES[file.rsplit(".", 1)[1]], "size": len(data),
                            "sha256": hashlib.sha256(data).hexdigest(), "tags": tags[file],
                            "in_blob_file": [b["path"] for b in blob_files
                                             if hashlib.sha256(data).hexdigest() == b["sha256"]]})
        manifest = {"origin": origin, "database": "music", "store": "tracks",
                    "leveldb": "IndexedDB/%s.indexeddb.leveldb" % origin,
                    "blob_folder": "IndexedDB/%s.indexeddb.blob" % origin,
                    "blob_files": sorted(blob_files, key=lambda b: b["path"]),
                    "records": records,
                    "chromium": subprocess.run(["chromium", "--version"], capture_output=True,
                                               text=True).stdout.strip()}
        with open(os.path.join(args.out, "manifest.json"), "w") as f:
            json.dump(manifest, f, indent=1)
            f.write("\n")
        log("wrote %s (%d blob files)" % (args.out, len(blob_files)))
    finally:
        if args.keep_work:
            log("work kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
