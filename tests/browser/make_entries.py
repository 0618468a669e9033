#!/usr/bin/python3
"""Makes real browser cache entries holding short tagged tracks.

Makes the tracks with ffmpeg, serves them from 127.0.0.1 two ways (whole HTTP/1.0 responses the
way Python's http.server sends them, and ranged HTTP/1.1 responses with validators), lets
headless Chromium and Firefox play a page of them, waits until each browser's cache holds every
track, ends the browser and copies the track entries, the served tracks and a manifest into the
output folder. Then lets Chromium fetch a longer track from a slow server and keeps what its cache
holds when the download stops half way: an entry left partial by a clean exit, and entries still
being written when the browser was killed. Last, Chromium with its SQL cache backend
(`--enable-features=DiskCacheBackendExperiment:backend/sql`): every track from both servers in
one cache, a track over 2 MiB, a ranged download stopped half way by a clean exit, and a cache
whose browser was killed while downloading, with a resource it had replaced (doomed) still in it.
`--only chromium-sql` makes the SQL caches alone and adds them to the existing output.
tests/browser/make-entries installs what this needs and runs it.
"""

import argparse
import email.utils
import gzip
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

# Fixed validator times and ports keep URLs, and so the browsers' cache file names, the same from
# one run to the next; a port in use falls back to a free one (the manifest names the URLs).
LAST_MODIFIED = 1700000000
DEFAULT_PORTS = {"whole": 47801, "ranged": 47802}
DURATION = 2

# Each track: served file name, name in the URL (below /whole/ or /ranged/), content type,
# tags, ffmpeg source and output options.
TRACKS = [
    {
        "file": "id3v24.mp3", "url": "id3v24.mp3", "type": "audio/mpeg", "format": "mp3",
        "tags": {"title": "Morning Tone", "artist": "Test Band", "album": "First Album"},
        "note": "ID3v2.4 (UTF-8 capable) at the start, ID3v1 at the end",
        "source": "sine=frequency=440:sample_rate=22050",
        "options": ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "4",
                    "-write_id3v1", "1", "-f", "mp3"],
    },
    {
        "file": "chinese.mp3", "url": "chinese.mp3", "type": "audio/mpeg", "format": "mp3",
        "tags": {"title": "测试歌曲", "artist": "歌手甲", "album": "专辑乙"},
        "note": "ID3v2.3, text frames in UTF-16 with a byte order mark, no ID3v1",
        "source": "sine=frequency=660:sample_rate=22050",
        "options": ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "3",
                    "-write_id3v1", "0", "-f", "mp3"],
    },
    {
        "file": "aac.m4a", "url": "aac.m4a", "type": "audio/mp4", "format": "m4a",
        "tags": {"title": "Square Dance", "artist": "M4A Player", "album": "Mp4 Album"},
        "note": "AAC in MP4, moov before mdat",
        "source": "sine=frequency=330:sample_rate=22050",
        "options": ["-c:a", "aac", "-b:a", "24k", "-movflags", "+faststart", "-f", "ipod"],
    },
    {
        "file": "tone.opus", "url": "tone.opus", "type": "audio/ogg", "format": "opus",
        "tags": {"title": "Opus Hum", "artist": "Ogg Singer", "album": "Ogg Album"},
        "note": "Opus in Ogg, tags in OpusTags",
        "source": "sine=frequency=440:sample_rate=48000",
        "options": ["-c:a", "libopus", "-b:a", "16k", "-f", "ogg"],
    },
    {
        "file": "tone.flac", "url": "tone.flac", "type": "audio/flac", "format": "flac",
        "tags": {"title": "Flac Chime", "artist": "Lossless", "album": "Flac Album"},
        "note": "FLAC, tags in a VORBIS_COMMENT block",
        "source": "sine=frequency=880:sample_rate=8000",
        "options": ["-c:a", "flac", "-f", "flac"],
    },
    {
        "file": "tone.wav", "url": "tone.wav", "type": "audio/wav", "format": "wav",
        "tags": {"title": "Wave Beep", "artist": "Riff Maker", "album": "Wav Album"},
        "note": "RIFF WAVE, 8-bit PCM, tags in a LIST INFO chunk (INAM, IART, IPRD)",
        "source": "sine=frequency=440:sample_rate=8000",
        "options": ["-c:a", "pcm_u8", "-f", "wav"],
    },
    {
        "file": "stream", "url": "stream?id=3", "type": "application/octet-stream",
        "format": "mp3", "tags": {},
        "note": "MP3 without any tag, served under a URL with no extension and a generic type",
        "source": "sine=frequency=550:sample_rate=22050",
        "options": ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0",
                    "-write_id3v1", "0", "-write_xing", "0", "-f", "mp3"],
    },
]

# The longer track of the half-way downloads, sent at SLOW_RATE bytes a second in SLOW_PIECE
# pieces; the browser is stopped once its cache holds HALF_WAY bytes of it from offset 0.
LONG_TRACK = {
    "file": "long.mp3", "url": "long.mp3", "type": "audio/mpeg", "format": "mp3",
    "tags": {"title": "Long Song", "artist": "Slow Server", "album": "Half Way"},
    "note": "16 s of MP3 with ID3v2.4, sent slowly so the download can be stopped half way",
    "source": "sine=frequency=440:sample_rate=22050", "duration": 16,
    "options": ["-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "4",
                "-write_id3v1", "0", "-f", "mp3"],
}
SLOW_RATE = 8192
SLOW_PIECE = 2048
HALF_WAY = 16384

# The track over 2 MiB, for Chromium's SQL cache only (its body is many blobs there). A tone
# whose period is a whole number of samples repeats byte for byte, so it and the shard holding
# it compress to a few KiB: the served file is kept gzip-compressed ("big.wav.gz"), as are the
# SQL caches' shards (mostly free pages).
BIG_TRACK = {
    "file": "big.wav", "url": "big.wav", "type": "audio/wav", "format": "wav",
    "tags": {"title": "Big Wave", "artist": "Riff Maker", "album": "Over Two MiB"},
    "note": "RIFF WAVE, 8-bit PCM of a 500 Hz tone at 8 kHz, 2.6 MB; kept as served/big.wav.gz",
    "source": "sine=frequency=500:sample_rate=8000", "duration": 330,
    "options": ["-c:a", "pcm_u8", "-f", "wav"],
}
SQL_FEATURE = "--enable-features=DiskCacheBackendExperiment:backend/sql"

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>tracks</title>
{audio}
<script>
// The generator answers "close" once the cache holds every track; closing the last window ends
// the browser cleanly. The state request is not stored (no-store on both sides).
function poll() {{
  fetch("/control/state", {{cache: "no-store"}})
    .then(r => r.text())
    .then(t => {{ if (t.trim() === "close") window.close(); else setTimeout(poll, 300); }})
    .catch(() => setTimeout(poll, 300));
}}
poll();
</script>
"""


def write_page(path, sources, script=""):
    """Writes a page that autoplays each source (relative or absolute URLs), runs `script` and
    polls the control state."""
    audio = "\n".join('<audio autoplay preload="auto" src="%s"></audio>' %
                      src.replace("&", "&amp;") for src in sources)
    if script:
        audio += "\n<script>\n%s\n</script>" % script
    with open(path, "w") as f:
        f.write(PAGE.format(audio=audio))


CHROMIUM_SIMPLE_MAGIC = 0xFCFB6D1BA7725C30
CHROMIUM_EOF_MAGIC = 0xF4FA6F45970D41D8
CHROMIUM_RANGE_MAGIC = 0xEB97BF016553676B
FIREFOX_CHUNK = 256 * 1024


def log(message):
    print(message, flush=True)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------------------------------------
# Tracks


def make_tracks(served_dir):
    os.makedirs(served_dir, exist_ok=True)
    for track in TRACKS + [LONG_TRACK, BIG_TRACK]:
        out = os.path.join(served_dir, track["file"])
        duration = track.get("duration", DURATION)
        command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                   "-f", "lavfi", "-i", "%s:duration=%d" % (track["source"], duration),
                   "-ac", "1", "-map_metadata", "-1"]
        for name, value in track["tags"].items():
            command += ["-metadata", "%s=%s" % (name, value)]
        command += track["options"] + ["-fflags", "+bitexact", "-flags:a", "+bitexact", out]
        subprocess.run(command, check=True)
        os.utime(out, (LAST_MODIFIED, LAST_MODIFIED))
        with open(out, "rb") as f:
            data = f.read()
        track["data"] = data
        track["size"] = len(data)
        track["sha256"] = sha256(data)


# ---------------------------------------------------------------------------------------------
# Web servers


class Site:
    """What both servers serve: the pages, the tracks, the control state and a request log."""

    def __init__(self, served_dir, pages):
        self.served_dir = served_dir
        self.pages = pages
        self.by_url = {t["url"]: t for t in TRACKS + [LONG_TRACK, BIG_TRACK]}
        self.state = "wait"
        self.lock = threading.Lock()
        self.requests = []

    def lookup(self, mode, raw_path):
        """Returns (file path, content type, sent slowly) for a request path of this mode, or
        None."""
        parts = urllib.parse.urlsplit(raw_path)
        prefix = "/%s/" % mode
        if not parts.path.startswith(prefix):
            return None
        name = parts.path[len(prefix):]
        if parts.query:
            name += "?" + parts.query
        if name in self.pages:
            return self.pages[name], "text/html; charset=utf-8", False
        track = self.by_url.get(name)
        if track is None:
            return None
        return (os.path.join(self.served_dir, track["file"]), track["type"],
                track is LONG_TRACK)

    def note(self, mode, handler, status):
        with self.lock:
            self.requests.append({"mode": mode, "path": handler.path, "status": int(status),
                                  "range": handler.headers.get("Range")})

    def status_for(self, mode, url_name):
        """The last status this mode's server sent for a track URL."""
        found = self.statuses(mode, url_name)
        return found[-1] if found else None

    def statuses(self, mode, url_name, span=(0, None)):
        """The statuses this mode's server sent for a track URL, in order, within a span of the
        request log (two marks)."""
        path = "/%s/%s" % (mode, url_name)
        with self.lock:
            return [r["status"] for r in self.requests[span[0]:span[1]]
                    if r["mode"] == mode and r["path"] == path]

    def mark(self):
        """Where the request log stands."""
        with self.lock:
            return len(self.requests)


def send_slowly(out, data):
    for at in range(0, len(data), SLOW_PIECE):
        out.write(data[at:at + SLOW_PIECE])
        out.flush()
        time.sleep(SLOW_PIECE / SLOW_RATE)


def answer_control(handler, site):
    body = site.state.encode()
    handler.send_response(200)
    handler.send_header("Content-Type", "text/plain")
    handler.send_header("Content-Length", str(len(body)))
    handler.send_header("Cache-Control", "no-store")
    handler.end_headers()
    handler.wfile.write(body)


class WholeHandler(http.server.SimpleHTTPRequestHandler):
    """Python's own static file handler: HTTP/1.0, whole 200 responses, Range ignored."""

    site = None
    mode = "whole"

    def do_GET(self):
        if self.path.startswith("/control/"):
            answer_control(self, self.site)
            return
        super().do_GET()

    def translate_path(self, path):
        found = self.site.lookup(self.mode, path)
        self.slow = bool(found and found[2])
        return found[0] if found else os.path.join(self.site.served_dir, ".missing", "x")

    def guess_type(self, path):
        if path in self.site.pages.values():
            return "text/html; charset=utf-8"
        for track in self.site.by_url.values():
            if os.path.basename(path) == track["file"]:
                return track["type"]
        return "application/octet-stream"

    def copyfile(self, source, outputfile):
        if getattr(self, "slow", False):
            send_slowly(outputfile, source.read())
        else:
            super().copyfile(source, outputfile)

    def send_response(self, code, message=None):
        if not self.path.startswith("/control/"):
            self.site.note(self.mode, self, code)
        super().send_response(code, message)

    def log_message(self, fmt, *args):
        pass


class RangedHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with Accept-Ranges, ETag and Last-Modified; a single byte range gets 206."""

    protocol_version = "HTTP/1.1"
    site = None
    mode = "ranged"

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        if self.path.startswith("/control/"):
            answer_control(self, self.site)
            return
        found = self.site.lookup(self.mode, self.path)
        if found is None:
            self.site.note(self.mode, self, 404)
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        path, content_type, slow = found
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        etag = '"%s"' % sha256(data)[:16]
        start, end = 0, size - 1
        status = 200
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if wanted and (if_range is None or if_range == etag):
            chosen = parse_range(wanted, size)
            if chosen == "unsatisfiable":
                self.site.note(self.mode, self, 416)
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if chosen is not None:
                start, end = chosen
                status = 206
        self.site.note(self.mode, self, status)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Last-Modified", email.utils.formatdate(LAST_MODIFIED, usegmt=True))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if head:
            return
        if slow:
            send_slowly(self.wfile, data[start:end + 1])
        else:
            self.wfile.write(data[start:end + 1])


def parse_range(value, size):
    """One "bytes=a-b", "bytes=a-" or "bytes=-n" range as (start, end), "unsatisfiable", or
    None for anything else (then the whole body is sent)."""
    if not value.startswith("bytes=") or "," in value:
        return None
    first, _, last = value[len("bytes="):].strip().partition("-")
    try:
        if first == "":
            count = int(last)
            if count <= 0:
                return "unsatisfiable"
            return max(0, size - count), size - 1
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size:
        return "unsatisfiable"
    if end < start:
        return None
    return start, min(end, size - 1)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A browser ended or killed half way through a download hangs up on purpose.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def start_server(handler, port):
    try:
        server = Server(("127.0.0.1", port), handler)
    except OSError:
        server = Server(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---------------------------------------------------------------------------------------------
# Reading entries (just enough to know when the cache holds a track and what to copy)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def chromium_key_url(key):
    return key.decode("utf-8", "replace").split(" ")[-1]


def parse_chromium_simple(data):
    """A `<hash>_0` file: header, key, stream 1 (the body), its end record, stream 0 (the
    response), optional SHA-256 of the key, stream 0's end record."""
    if data is None or len(data) < 24:
        return None
    magic, version, key_length, _, _ = struct.unpack_from("<QIIII", data)
    if magic != CHROMIUM_SIMPLE_MAGIC or 24 + key_length > len(data):
        return None
    key = data[24:24 + key_length]
    entry = {"version": version, "url": chromium_key_url(key), "complete": False}
    if len(data) < 24 + key_length + 48:
        return entry
    eof_magic, flags, _, stream0_size, _ = struct.unpack_from("<QIIII", data, len(data) - 24)
    if eof_magic != CHROMIUM_EOF_MAGIC:
        return entry
    stream0_start = len(data) - 24 - (32 if flags & 2 else 0) - stream0_size
    body_start = 24 + key_length
    body_end = stream0_start - 24
    if body_end < body_start:
        return entry
    eof1_magic, flags1, crc1, _, _ = struct.unpack_from("<QIIII", data, body_end)
    if eof1_magic != CHROMIUM_EOF_MAGIC:
        return entry
    body = data[body_start:body_end]
    if flags1 & 1 and zlib.crc32(body) != crc1:
        return entry
    stream0 = data[stream0_start:stream0_start + stream0_size]
    http_at = stream0.find(b"HTTP/")
    head_end = stream0.find(b"\0\0", http_at)
    entry.update(complete=True, body_offset=body_start, body=body,
                 head=stream0[http_at:head_end].split(b"\0") if http_at >= 0 else [])
    return entry


def parse_chromium_sparse(data):
    """A `<hash>_s` file: header, key, then ranges, each a 32-byte header and its bytes."""
    if data is None or len(data) < 24:
        return None
    magic, version, key_length, _, _ = struct.unpack_from("<QIIII", data)
    if magic != CHROMIUM_SIMPLE_MAGIC or 24 + key_length > len(data):
        return None
    key = data[24:24 + key_length]
    ranges = []
    pos = 24 + key_length
    while pos + 32 <= len(data):
        range_magic, offset, length, crc, _ = struct.unpack_from("<QQQII", data, pos)
        if range_magic != CHROMIUM_RANGE_MAGIC or pos + 32 + length > len(data):
            break
        chunk = data[pos + 32:pos + 32 + length]
        ranges.append({"file_offset": pos + 32, "offset": offset, "length": length,
                       "crc_ok": zlib.crc32(chunk) == crc})
        pos += 32 + length
    return {"version": version, "url": chromium_key_url(key), "ranges": ranges,
            "trailing": len(data) - pos}


def sparse_body(data, parsed, size):
    """The resource assembled from the ranges, or None while any byte of [0, size) is missing."""
    body = bytearray(size)
    have = bytearray(size)
    for r in parsed["ranges"]:
        if r["offset"] + r["length"] > size:
            return None
        body[r["offset"]:r["offset"] + r["length"]] = \
            data[r["file_offset"]:r["file_offset"] + r["length"]]
        have[r["offset"]:r["offset"] + r["length"]] = b"\1" * r["length"]
    return bytes(body) if all(have) else None


def firefox_key_url(key):
    text = key.decode("utf-8", "replace")
    if text.startswith(":"):
        return text[1:]
    at = text.find(",:")
    return text[at + 2:] if at >= 0 else None


def parse_firefox(data):
    """A cache2 entry: the body from byte 0, then the metadata: u32 hash, a u16 hash per 256 KiB
    chunk, a 32-byte header, the key and its NUL, the elements, then two big-endian words
    (a version and the body length)."""
    if data is None or len(data) < 8:
        return None
    body_length = struct.unpack(">I", data[-4:])[0]
    chunks = (body_length + FIREFOX_CHUNK - 1) // FIREFOX_CHUNK
    header_at = body_length + 4 + 2 * chunks
    if header_at + 32 > len(data) - 8:
        return None
    header = struct.unpack_from(">8I", data, header_at)
    version, key_size = header[0], header[6]
    key_at = header_at + 32
    elements_at = key_at + key_size + 1
    trailer_version = struct.unpack(">I", data[-8:-4])[0]
    if elements_at > len(data) - 8 or data[elements_at - 1] != 0 or trailer_version != version:
        return None
    key = data[key_at:key_at + key_size]
    fields = data[elements_at:len(data) - 8].split(b"\0")
    elements = {}
    for i in range(0, len(fields) - 1, 2):
        elements[fields[i].decode("latin-1")] = fields[i + 1].decode("latin-1")
    return {"version": version, "url": firefox_key_url(key), "key": key.decode("latin-1"),
            "body": data[:body_length], "elements": elements, "chunks": chunks}


# ---------------------------------------------------------------------------------------------
# Chromium's SQL cache: Cache_Data/index ("SQLCache...") and the shards sqldb0, sqldb1, ...
# (SQLite databases with a "-journal" beside each)


def is_sql_shard(name):
    return re.fullmatch(r"sqldb[0-9]+", name) is not None


def parse_head(head):
    """The header lines of a pickled response info (the head column, like stream 0), or []."""
    if head is None:
        return []
    at = head.find(b"HTTP/")
    if at < 0:
        return []
    end = head.find(b"\0\0", at)
    return head[at:end if end >= 0 else len(head)].split(b"\0")


def read_sql_shard(path):
    """Every resource row of a shard with its blobs, read from an immutable snapshot: without
    locks, so the running browser is not held up. A read torn by the browser's writing fails or
    gives bytes that do not match, and is made again later. None when it cannot be read."""
    try:
        db = sqlite3.connect("file:%s?immutable=1" % urllib.parse.quote(path), uri=True)
    except sqlite3.Error:
        return None
    try:
        rows = db.execute("SELECT res_id, cache_key, head, body_end, doomed FROM resources "
                          "ORDER BY res_id").fetchall()
        blobs = db.execute("SELECT blob_id, res_id, start, end, blob FROM blobs "
                           "ORDER BY res_id, start").fetchall()
    except sqlite3.Error:
        return None
    finally:
        db.close()
    resources = {}
    for res_id, key, head, body_end, doomed in rows:
        key = key.encode("utf-8") if isinstance(key, str) else bytes(key)
        resources[res_id] = {"res_id": res_id, "url": chromium_key_url(key), "head": head,
                             "body_end": body_end, "doomed": doomed, "blobs": [], "body": b"",
                             "holes": False}
    for blob_id, res_id, start, end, data in blobs:
        resource = resources.get(res_id)
        if resource is None:
            continue
        resource["blobs"].append([blob_id, start, end])
        # The body from offset 0 up to the first hole.
        if start == len(resource["body"]) and not resource["holes"]:
            resource["body"] += data
        else:
            resource["holes"] = True
    return list(resources.values())


def scan_sql(folder):
    """Every resource of every shard in a cache folder, each with its shard's name."""
    found = []
    if folder is None or not os.path.isdir(folder):
        return found
    for name in sorted(os.listdir(folder)):
        if is_sql_shard(name):
            for resource in read_sql_shard(os.path.join(folder, name)) or []:
                resource["shard"] = name
                found.append(resource)
    return found


def sql_whole(resource, track):
    """Whether a resource is the track, finished and live."""
    return (not resource["doomed"] and resource["head"] is not None and
            not resource["holes"] and resource["body"] == track["data"])


def sql_held(resource, track):
    """Bytes of the track a resource holds from offset 0 (0 when they are not the track's)."""
    body = resource["body"]
    return len(body) if track["data"][:len(body)] == body else 0


def sql_job(name, page, ending, wanted, describe):
    """A Chromium run with the SQL backend. `wanted(folder)` is True once the cache holds what
    the run is for (else what is missing); `describe(folder)` checks what it holds once the
    browser has ended and gives [(track, resource, state)]."""
    return {"name": name, "browser": "chromium", "mode": None, "page": page,
            "ready": wanted, "ending": ending, "kind": "sql", "features": [SQL_FEATURE],
            "describe": describe, "out": os.path.join(name, "Cache_Data")}


def sql_jobs(bases):
    """The SQL cache runs: every track from both servers; the track over 2 MiB; the long track
    stopped half way by a clean exit; and a browser killed while downloading the long track from
    both servers, after the page had it fetched again, which dooms the first resource."""
    tracks = {bases[m] + t["url"]: t for m in ("whole", "ranged") for t in TRACKS}
    big_url = bases["ranged"] + BIG_TRACK["url"]
    long_ranged = bases["ranged"] + LONG_TRACK["url"]
    long_whole = bases["whole"] + LONG_TRACK["url"]

    def by_url(folder, url):
        return [r for r in scan_sql(folder) if r["url"] == url]

    def tracks_ready(folder):
        done = {r["url"] for r in scan_sql(folder)
                if r["url"] in tracks and sql_whole(r, tracks[r["url"]])}
        missing = [u for u in tracks if u not in done]
        return True if not missing else ", ".join(missing)

    def tracks_found(folder):
        found = []
        for url, track in tracks.items():
            whole = [r for r in by_url(folder, url) if sql_whole(r, track)]
            if len(whole) != 1:
                raise RuntimeError("chromium-sql: %d finished resources of %s" % (len(whole), url))
            found.append((track, whole[0], "complete"))
        return found

    def big_ready(folder):
        return True if any(sql_whole(r, BIG_TRACK) for r in by_url(folder, big_url)) else big_url

    def big_found(folder):
        whole = [r for r in by_url(folder, big_url) if sql_whole(r, BIG_TRACK)]
        if len(whole) != 1 or len(whole[0]["blobs"]) < 2:
            raise RuntimeError("chromium-sql-big: %s is not one resource of several blobs" %
                               big_url)
        return [(BIG_TRACK, whole[0], "complete")]

    def partial_ready(folder):
        held = max([sql_held(r, LONG_TRACK) for r in by_url(folder, long_ranged)] or [0])
        return True if held >= HALF_WAY else "%d of the first %d bytes of %s" % (
            held, HALF_WAY, long_ranged)

    def partial_found(folder):
        found = [r for r in by_url(folder, long_ranged) if not r["doomed"]]
        if len(found) != 1:
            raise RuntimeError("chromium-sql-partial: %d resources of %s" % (
                len(found), long_ranged))
        resource = found[0]
        head = b"\r\n".join(parse_head(resource["head"])).decode("latin-1")
        held = sql_held(resource, LONG_TRACK)
        if " 206 " not in head or "/%d" % LONG_TRACK["size"] not in head or \
                not 0 < held < LONG_TRACK["size"] or held != len(resource["body"]):
            raise RuntimeError("chromium-sql-partial: %s is not a 206 response held half way"
                               % long_ranged)
        return [(LONG_TRACK, resource, "partial")]

    def killed_ready(folder):
        ranged = by_url(folder, long_ranged)
        doomed = [r for r in ranged if r["doomed"] and sql_held(r, LONG_TRACK) >= HALF_WAY]
        live = [r for r in ranged if not r["doomed"]]
        if doomed and live and by_url(folder, long_whole):
            return True
        return "a doomed resource of %s holding %d bytes, its successor, and %s" % (
            long_ranged, HALF_WAY, long_whole)

    def killed_found(folder):
        found = []
        for url in (long_ranged, long_whole):
            for resource in by_url(folder, url):
                if resource["head"] is not None or resource["holes"] or \
                        sql_held(resource, LONG_TRACK) != len(resource["body"]):
                    raise RuntimeError("chromium-sql-killed: %s #%d was finished before the "
                                       "kill" % (url, resource["res_id"]))
                found.append((LONG_TRACK, resource,
                              "doomed" if resource["doomed"] else "writing"))
        if sorted(state for _, _, state in found) != ["doomed", "writing", "writing"]:
            raise RuntimeError("chromium-sql-killed: wanted a doomed resource and two being "
                               "written, found %s" % [state for _, _, state in found])
        return found

    return [sql_job("chromium-sql", bases["whole"] + "sql.html", "close", tracks_ready,
                    tracks_found),
            sql_job("chromium-sql-big", bases["ranged"] + "big.html", "close", big_ready,
                    big_found),
            sql_job("chromium-sql-partial", bases["ranged"] + "partial.html", "close",
                    partial_ready, partial_found),
            sql_job("chromium-sql-killed", bases["ranged"] + "doomed.html", "kill",
                    killed_ready, killed_found)]


def write_sql_pages(pages, work, bases):
    """The SQL runs' pages: every track from both servers (served by the whole one); the big
    track; the long track from both servers, fetched again after 1.5 s (served by the ranged
    one)."""
    sources = {"sql.html": [t["url"] for t in TRACKS] + [bases["ranged"] + t["url"]
                                                         for t in TRACKS],
               "big.html": [BIG_TRACK["url"]],
               "doomed.html": [LONG_TRACK["url"], bases["whole"] + LONG_TRACK["url"]]}
    again = ('setTimeout(() => fetch("%s", {cache: "reload"}).then(r => r.arrayBuffer()), 1500);'
             % LONG_TRACK["url"])
    for page, urls in sources.items():
        pages[page] = os.path.join(work, page)
        write_page(pages[page], urls, again if page == "doomed.html" else "")
        os.utime(pages[page], (LAST_MODIFIED, LAST_MODIFIED))


def sql_record(job, track, resource, state, statuses):
    """The manifest entry of a resource of an SQL cache. `statuses` are those the server sent
    for its URL during the run, in order: the first went to the resource a later fetch doomed,
    the last to the one that stayed."""
    url = resource["url"]
    shard = os.path.join(job["out"], resource["shard"])
    record = {
        "path": "%s#%d" % (shard, resource["res_id"]),
        "browser": "chromium", "layout": "chromium-sql", "state": state,
        "complete": state == "complete", "url": url, "served": track["file"],
        "size": track["size"], "sha256": track["sha256"], "content_type": track["type"],
        "status": statuses[0] if state == "doomed" else statuses[-1], "tags": track["tags"],
        "shard": shard + ".gz", "res_id": resource["res_id"], "doomed": resource["doomed"],
        "body_end": resource["body_end"], "blobs": resource["blobs"],
        "held": len(resource["body"]),
        "response_head": b"\r\n".join(parse_head(resource["head"])).decode("latin-1")}
    if job["ending"] == "kill":
        record["how"] = ("browser killed (SIGKILL) while downloading; the doomed resource is the "
                         "one the page's second fetch replaced")
    elif state == "partial":
        record["how"] = "the page's window closed (a clean exit) half way through a ranged download"
    return record


def copy_sql_cache(folder, dest, shards):
    """Copies the cache's index and the shards holding the recorded resources, gzip-compressed
    ("sqldbN.gz"), each with its journal (which must be empty: no transaction in progress)."""
    os.makedirs(dest, exist_ok=True)
    shutil.copy2(os.path.join(folder, "index"), os.path.join(dest, "index"))
    for name in sorted(shards):
        source = os.path.join(folder, name)
        write_gzip(os.path.join(dest, name + ".gz"), read_file(source))
        journal = source + "-journal"
        if os.path.exists(journal):
            if os.path.getsize(journal) != 0:
                raise RuntimeError("%s holds a transaction in progress" % journal)
            shutil.copy2(journal, os.path.join(dest, name + "-journal"))


# ---------------------------------------------------------------------------------------------
# Browsers


def browser_env(work):
    home = os.path.join(work, "home")
    env = dict(os.environ)
    for name, sub in (("HOME", ""), ("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config"),
                      ("XDG_DATA_HOME", ".local/share")):
        path = os.path.join(home, sub) if sub else home
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


FIREFOX_PREFS = {
    "media.autoplay.default": 0,
    "media.autoplay.blocking_policy": 0,
    "dom.allow_scripts_to_close_windows": True,
    "browser.cache.disk.enable": True,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.homepage": "about:blank",
    "browser.startup.homepage.abouthome_cache.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.aboutwelcome.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "browser.tabs.warnOnClose": False,
    "app.update.enabled": False,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.archive.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.downloads.remote.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "browser.search.update": False,
    "browser.region.update.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "media.gmp-gmpopenh264.enabled": False,
    "browser.topsites.contile.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/",
}


def write_user_js(profile):
    lines = []
    for name, value in FIREFOX_PREFS.items():
        lines.append("user_pref(%s, %s);" % (json.dumps(name), json.dumps(value)))
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write("\n".join(lines) + "\n")


def chromium_command(cache_dir, user_dir, url, features=()):
    return ["chromium"] + list(features) + [
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-default-apps",
        "--autoplay-policy=no-user-gesture-required", "--mute-audio",
        "--password-store=basic",
        "--disk-cache-dir=" + cache_dir, "--user-data-dir=" + user_dir, url]


def firefox_command(profile, url):
    return ["firefox-esr", "--headless", "-no-remote", "-profile", profile, url]


def find_firefox_entries(roots):
    for root in roots:
        for folder, dirs, _ in os.walk(root):
            if os.path.basename(folder) == "entries" and \
                    os.path.basename(os.path.dirname(folder)) == "cache2":
                return folder
    return None


def chromium_cache_folder(cache_dir):
    for folder, dirs, _ in os.walk(cache_dir):
        if os.path.basename(folder) == "Cache_Data":
            return folder
    return None


def scan_tracks(browser, folder, base_url):
    """Finds every track's complete entry in a cache folder. Returns {track file: entry}."""
    found = {}
    if folder is None or not os.path.isdir(folder):
        return found
    wanted = {base_url + t["url"]: t for t in TRACKS}
    names = sorted(os.listdir(folder))
    for name in names:
        path = os.path.join(folder, name)
        if browser == "firefox":
            parsed = parse_firefox(read_file(path))
            if parsed is None or parsed["url"] not in wanted:
                continue
            track = wanted[parsed["url"]]
            if parsed["body"] != track["data"]:
                continue
            found[track["file"]] = {
                "layout": "firefox", "files": [name], "url": parsed["url"],
                "body": {"offset": 0, "length": len(parsed["body"])},
                "key": parsed["key"],
                "response_head": parsed["elements"].get("response-head", "")}
        elif name.endswith("_0"):
            parsed = parse_chromium_simple(read_file(path))
            if parsed is None or parsed["url"] not in wanted or not parsed["complete"]:
                continue
            track = wanted[parsed["url"]]
            head = "\r\n".join(h.decode("latin-1") for h in parsed["head"])
            sparse_name = name[:-2] + "_s"
            if sparse_name in names:
                sparse_data = read_file(os.path.join(folder, sparse_name))
                sparse = parse_chromium_sparse(sparse_data)
                if sparse is None or sparse["url"] != parsed["url"] or parsed["body"]:
                    continue
                if sparse_body(sparse_data, sparse, track["size"]) != track["data"]:
                    continue
                if not all(r["crc_ok"] for r in sparse["ranges"]) or sparse["trailing"]:
                    continue
                found[track["file"]] = {
                    "layout": "chromium-sparse", "files": [sparse_name, name],
                    "url": parsed["url"], "response_head": head,
                    "ranges": [[r["file_offset"], r["offset"], r["length"]]
                               for r in sparse["ranges"]]}
            elif parsed["body"] == track["data"]:
                found[track["file"]] = {
                    "layout": "chromium-simple", "files": [name], "url": parsed["url"],
                    "body": {"offset": parsed["body_offset"], "length": len(parsed["body"])},
                    "response_head": head}
    return found


def common_prefix(data, start, expected):
    """How many bytes of data from start equal expected from its byte 0."""
    count = min(max(len(data) - start, 0), len(expected))
    step = 4096
    at = 0
    while at < count and data[start + at:start + min(at + step, count)] == \
            expected[at:min(at + step, count)]:
        at += step
    at = min(at, count)
    while at > 0 and data[start:start + at] != expected[:at]:
        at -= 1
    return at


def sparse_prefix(data, parsed, expected):
    """Bytes of the resource held from offset 0 on by ranges that follow one another, each with
    a right CRC and the served bytes."""
    held = 0
    for r in sorted(parsed["ranges"], key=lambda r: r["offset"]):
        if r["offset"] != held or not r["crc_ok"]:
            break
        chunk = data[r["file_offset"]:r["file_offset"] + r["length"]]
        if chunk != expected[held:held + r["length"]]:
            break
        held += r["length"]
    return held


def find_long_track(folder, base_url):
    """The long track's Chromium files: {"stream": name, "data": bytes, "key_length": K,
    "sparse": name or None, "sparse_data": bytes or None}, or None."""
    if folder is None or not os.path.isdir(folder):
        return None
    url = base_url + LONG_TRACK["url"]
    names = sorted(os.listdir(folder))
    for name in names:
        if not name.endswith("_0"):
            continue
        data = read_file(os.path.join(folder, name))
        if data is None or len(data) < 24:
            continue
        magic, _, key_length, _, _ = struct.unpack_from("<QIIII", data)
        if magic != CHROMIUM_SIMPLE_MAGIC or 24 + key_length > len(data) or \
                chromium_key_url(data[24:24 + key_length]) != url:
            continue
        sparse = name[:-2] + "_s"
        sparse_data = read_file(os.path.join(folder, sparse)) if sparse in names else None
        return {"stream": name, "data": data, "key_length": key_length,
                "sparse": sparse if sparse_data is not None else None,
                "sparse_data": sparse_data}
    return None


def half_way(found):
    """Bytes of the long track the cache holds from offset 0, or 0."""
    if found is None:
        return 0
    if found["sparse"]:
        parsed = parse_chromium_sparse(found["sparse_data"])
        return sparse_prefix(found["sparse_data"], parsed, LONG_TRACK["data"]) if parsed else 0
    return common_prefix(found["data"], 24 + found["key_length"], LONG_TRACK["data"])


def describe_half_way(job, folder, base_url):
    """Checks what a half-way run left and describes it for the manifest."""
    found = find_long_track(folder, base_url)
    if found is None:
        raise RuntimeError("%s: the cache holds no entry of %s" % (job["name"], LONG_TRACK["url"]))
    track = LONG_TRACK
    stream = parse_chromium_simple(found["data"])
    entry = {"url": stream["url"], "stream_size": len(found["data"]),
             "key_length": found["key_length"]}
    if found["sparse"]:
        parsed = parse_chromium_sparse(found["sparse_data"])
        held = sparse_prefix(found["sparse_data"], parsed, track["data"])
        entry.update(layout="chromium-sparse", files=[found["sparse"], found["stream"]],
                     held=held, ranges=[[r["file_offset"], r["offset"], r["length"]]
                                        for r in parsed["ranges"]])
        if held != sum(r["length"] for r in parsed["ranges"]) or parsed["trailing"]:
            raise RuntimeError("%s: the ranges of %s do not follow one another from 0" %
                               (job["name"], found["sparse"]))
        if not 0 < held < track["size"]:
            raise RuntimeError("%s: %d of %d bytes cached; wanted a download stopped half way"
                               % (job["name"], held, track["size"]))
        if job["ending"] == "close":
            head = "\r\n".join(h.decode("latin-1") for h in stream.get("head", []))
            total = "/%d" % track["size"]
            if not stream["complete"] or " 206 " not in head or total not in head:
                raise RuntimeError("%s: %s lacks its end records or the 206 response" %
                                   (job["name"], found["stream"]))
            entry.update(state="partial", response_head=head)
        else:
            if stream["complete"]:
                raise RuntimeError("%s: %s was finished before the kill" %
                                   (job["name"], found["stream"]))
            entry.update(state="writing")
    else:
        if stream["complete"]:
            raise RuntimeError("%s: %s was finished before the kill" %
                               (job["name"], found["stream"]))
        body_offset = 24 + found["key_length"]
        held = common_prefix(found["data"], body_offset, track["data"])
        rest = found["data"][body_offset + held:]
        entry.update(layout="chromium-simple", files=[found["stream"]], state="writing",
                     held=held, body={"offset": body_offset, "held": held,
                                      "after_held": len(rest),
                                      "after_held_all_zero": rest.count(0) == len(rest)})
    return entry


def end_process(process, grace, what):
    """Waits for a browser to leave; asks it with SIGTERM, then stops it with SIGKILL. Returns
    how it ended."""
    try:
        process.wait(timeout=grace)
        return "closed its window"
    except subprocess.TimeoutExpired:
        pass
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=15)
        return "ended on SIGTERM"
    except subprocess.TimeoutExpired:
        pass
    log("  %s did not end on SIGTERM; killing it" % what)
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    return "killed"


def log_tail(path, lines=8):
    """The last lines of a browser's output, for an error message."""
    text = (read_file(path) or b"").decode("utf-8", "replace").rstrip().splitlines()
    # Chromium complains at length that there is no D-Bus; that is never the cause.
    text = [line for line in text if "dbus/" not in line]
    if not text:
        return "; the browser printed nothing"
    return "; the browser's last lines:\n  " + "\n  ".join(text[-lines:])


def run_browser(job, site, work, timeout):
    """Opens the job's page in a fresh profile, waits until job["ready"](folder) holds, then
    closes the page's window (or kills the browser). Returns (cache folder, how it ended,
    seconds)."""
    browser = job["browser"]
    run_dir = os.path.join(work, job["name"])
    os.makedirs(run_dir)
    env = browser_env(run_dir)
    if browser == "chromium":
        cache_dir = os.path.join(run_dir, "cache")
        command = chromium_command(cache_dir, os.path.join(run_dir, "user-data"), job["page"],
                                   job.get("features", ()))
        locate = lambda: chromium_cache_folder(cache_dir)
    else:
        profile = os.path.join(run_dir, "profile")
        os.makedirs(profile)
        write_user_js(profile)
        command = firefox_command(profile, job["page"])
        locate = lambda: find_firefox_entries([profile, env["XDG_CACHE_HOME"], env["HOME"]])
    site.state = "wait"
    log_path = os.path.join(run_dir, "browser.log")
    with open(log_path, "wb") as log_file:
        process = subprocess.Popen(command, env=env, stdout=log_file, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
    started = time.monotonic()
    try:
        while True:
            folder = locate()
            progress = job["ready"](folder)
            if progress is True:
                break
            if process.poll() is not None:
                raise RuntimeError("%s: %s ended early (exit %s)%s" % (
                    job["name"], browser, process.returncode, log_tail(log_path)))
            if time.monotonic() - started > timeout:
                raise RuntimeError("%s: after %ds the cache (%s) still lacks %s%s" % (
                    job["name"], timeout, folder, progress, log_tail(log_path)))
            time.sleep(0.2)
        if job["ending"] == "kill":
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            ended = "killed"
        else:
            site.state = "close"
            ended = end_process(process, 15, browser)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return locate(), ended, time.monotonic() - started


def browser_version(command):
    try:
        out = subprocess.run([command, "--version"], capture_output=True, text=True, timeout=60,
                             env=browser_env(tempfile.mkdtemp(prefix="version-")))
        return out.stdout.strip().splitlines()[-1] if out.stdout.strip() else None
    except (OSError, subprocess.TimeoutExpired):
        return None


# ---------------------------------------------------------------------------------------------
# Main


def track_jobs(browser, mode, bases):
    base = bases[mode]

    def ready(folder):
        found = scan_tracks(browser, folder, base)
        missing = [t["file"] for t in TRACKS if t["file"] not in found]
        return True if not missing else ", ".join(missing)

    return {"name": "%s-%s" % (browser, mode), "browser": browser, "mode": mode,
            "page": base + "index.html", "ready": ready, "ending": "close", "kind": "tracks",
            "out": os.path.join("%s-%s" % (browser, mode),
                                "Cache_Data" if browser == "chromium" else "cache2/entries")}


def half_way_job(name, mode, ending, bases):
    base = bases[mode]

    def ready(folder):
        held = half_way(find_long_track(folder, base))
        return True if held >= HALF_WAY else "%d of the first %d bytes of %s" % (
            held, HALF_WAY, LONG_TRACK["url"])

    out = "chromium-partial" if ending == "close" else "chromium-writing"
    return {"name": name, "browser": "chromium", "mode": mode, "page": base + "partial.html",
            "ready": ready, "ending": ending, "kind": "half-way",
            "out": os.path.join(out, "Cache_Data")}


def write_gzip(path, data):
    """Writes `data` gzip-compressed, with no name or time inside (the same bytes every run)."""
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0) as z:
            z.write(data)


def use_served_tracks(served, served_tmp):
    """Takes the tracks (all but the big one) from an earlier run's served folder."""
    for track in TRACKS + [LONG_TRACK]:
        data = read_file(os.path.join(served, track["file"]))
        if data is None:
            raise RuntimeError("--only needs the output of a whole run (%s has no %s)" %
                               (served, track["file"]))
        with open(os.path.join(served_tmp, track["file"]), "wb") as f:
            f.write(data)
        os.utime(os.path.join(served_tmp, track["file"]), (LAST_MODIFIED, LAST_MODIFIED))
        track.update(data=data, size=len(data), sha256=sha256(data))


def existing_manifest(out, bases, names):
    """The output's manifest without the SQL caches' entries and big track, for adding them
    anew; refused unless the output was made with the same tracks and ports."""
    try:
        with open(os.path.join(out, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
    except (OSError, ValueError) as error:
        raise RuntimeError("--only needs the output of a whole run in %s (%s)" % (out, error))
    tracks = {t["url_name"]: t for t in manifest.get("tracks", [])}
    for track in TRACKS + [LONG_TRACK]:
        if tracks.get(track["url"], {}).get("sha256") != track["sha256"]:
            raise RuntimeError("served/%s is not the track the manifest names; make everything "
                               "anew" % track["file"])
    for mode, base in bases.items():
        if manifest["servers"][mode]["base_url"] != base:
            raise RuntimeError("the %s server is at %s, the output's at %s; make everything anew"
                               % (mode, base, manifest["servers"][mode]["base_url"]))
    ours = tuple(name + "/" for name in names)
    manifest["tracks"] = [t for t in manifest["tracks"] if t["url_name"] != BIG_TRACK["url"]]
    manifest["entries"] = [e for e in manifest["entries"] if not e["path"].startswith(ours)]
    return manifest


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "data", "browser"),
                        help="output folder (default tests/data/browser)")
    parser.add_argument("--timeout", type=int, default=90,
                        help="seconds to wait for one browser run's entries (default 90)")
    parser.add_argument("--keep-work", action="store_true",
                        help="keep the scratch folder (profiles, whole caches, logs)")
    parser.add_argument("--only", choices=["chromium-sql"],
                        help="make only these caches and add them to the existing output (whose "
                             "served tracks and ports they must share)")
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    work = tempfile.mkdtemp(prefix="sonavire-browser-")
    began = time.monotonic()
    servers = {}
    try:
        served_tmp = os.path.join(work, "served")
        make_tracks(served_tmp)
        if args.only:
            # Serve the output's own tracks, which its other entries hold (an encoder's output may
            # differ between machines).
            use_served_tracks(os.path.join(out, "served"), served_tmp)
        pages = {}
        for page, tracks in (("index.html", TRACKS), ("partial.html", [LONG_TRACK])):
            pages[page] = os.path.join(work, page)
            write_page(pages[page], [t["url"] for t in tracks])
            os.utime(pages[page], (LAST_MODIFIED, LAST_MODIFIED))

        site = Site(served_tmp, pages)
        WholeHandler.site = site
        RangedHandler.site = site
        servers = {"whole": start_server(WholeHandler, DEFAULT_PORTS["whole"]),
                   "ranged": start_server(RangedHandler, DEFAULT_PORTS["ranged"])}
        bases = {m: "http://127.0.0.1:%d/%s/" % (s.server_address[1], m)
                 for m, s in servers.items()}
        for mode, base in bases.items():
            log("serving %s responses at %s" % (mode, base))
        write_sql_pages(pages, work, bases)

        jobs = []
        if not args.only:
            jobs += [track_jobs(b, m, bases) for b in ("chromium", "firefox")
                     for m in ("whole", "ranged")]
            jobs += [half_way_job("chromium-ranged-closed", "ranged", "close", bases),
                     half_way_job("chromium-whole-killed", "whole", "kill", bases),
                     half_way_job("chromium-ranged-killed", "ranged", "kill", bases)]
        jobs += sql_jobs(bases)
        results = []
        for job in jobs:
            log("%s ..." % job["name"])
            began_at = site.mark()
            folder, ended, seconds = run_browser(job, site, work, args.timeout)
            job["requests"] = (began_at, site.mark())
            base = bases.get(job["mode"])
            if job["kind"] == "sql":
                # What the cache holds once the browser has left.
                found = job["describe"](folder)
                log("  %d resources (%s); browser %s after %.1fs" % (
                    len(found), ", ".join(state for _, _, state in found), ended, seconds))
            elif job["kind"] == "tracks":
                # Read again after the browser left: it may rewrite an entry on the way out.
                found = scan_tracks(job["browser"], folder, base)
                missing = [t["file"] for t in TRACKS if t["file"] not in found]
                if missing:
                    raise RuntimeError("%s: after the browser ended, the cache lacks %s" %
                                       (job["name"], ", ".join(missing)))
                log("  %d tracks cached; browser %s after %.1fs" % (len(found), ended, seconds))
            else:
                found = {LONG_TRACK["file"]: describe_half_way(job, folder, base)}
                log("  %d of %d bytes cached; browser %s after %.1fs" % (
                    found[LONG_TRACK["file"]]["held"], LONG_TRACK["size"], ended, seconds))
            results.append((job, folder, found))

        # Replace the previous output only now that every run worked.
        sql_names = [job["name"] for job in jobs if job["kind"] == "sql"]
        if args.only:
            manifest = existing_manifest(out, bases, sql_names)
            owned = sql_names
        else:
            owned = ["served", "manifest.json", "chromium-partial", "chromium-writing"] + sql_names
            owned += ["%s-%s" % (b, m) for b in ("chromium", "firefox")
                      for m in ("whole", "ranged")]
        os.makedirs(out, exist_ok=True)
        for name in owned:
            path = os.path.join(out, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        if not args.only:
            shutil.copytree(served_tmp, os.path.join(out, "served"),
                            ignore=shutil.ignore_patterns(BIG_TRACK["file"]))
        write_gzip(os.path.join(out, "served", BIG_TRACK["file"] + ".gz"), BIG_TRACK["data"])

        if not args.only:
            manifest = {
                "generator": "tests/browser/make-entries",
                "browsers": {"chromium": browser_version("chromium"),
                             "firefox": browser_version("firefox-esr")},
                "servers": {
                    "whole": {"base_url": bases["whole"],
                              "kind": "Python http.server (HTTP/1.0, Range ignored, 200)"},
                    "ranged": {"base_url": bases["ranged"],
                               "kind": "HTTP/1.1 with Accept-Ranges, ETag, Last-Modified; "
                                       "a Range gets 206 with Content-Range"}},
                "tracks": [{"file": "served/" + t["file"], "url_name": t["url"],
                            "size": t["size"], "sha256": t["sha256"], "content_type": t["type"],
                            "format": t["format"], "tags": t["tags"], "note": t["note"]}
                           for t in TRACKS + [LONG_TRACK]],
                "entries": [],
            }
        manifest["tracks"].append({
            "file": "served/" + BIG_TRACK["file"] + ".gz", "url_name": BIG_TRACK["url"],
            "size": BIG_TRACK["size"], "sha256": BIG_TRACK["sha256"],
            "content_type": BIG_TRACK["type"], "format": BIG_TRACK["format"],
            "tags": BIG_TRACK["tags"], "note": BIG_TRACK["note"], "compressed": True})
        for job, folder, found in results:
            dest_dir = job["out"]
            if job["kind"] == "sql":
                copy_sql_cache(folder, os.path.join(out, dest_dir),
                               {resource["shard"] for _, resource, _ in found})
                for track, resource, state in found:
                    mode = next(m for m, base in bases.items()
                                if resource["url"].startswith(base))
                    statuses = site.statuses(mode, resource["url"][len(bases[mode]):],
                                             job["requests"])
                    manifest["entries"].append(sql_record(job, track, resource, state,
                                                          statuses))
                continue
            os.makedirs(os.path.join(out, dest_dir), exist_ok=True)
            for track in TRACKS + [LONG_TRACK]:
                entry = found.get(track["file"])
                if entry is None:
                    continue
                for name in entry["files"]:
                    shutil.copy2(os.path.join(folder, name), os.path.join(out, dest_dir, name))
                record = {
                    "path": os.path.join(dest_dir, entry["files"][0]),
                    "browser": job["browser"],
                    "layout": entry["layout"],
                    "state": entry.get("state", "complete"),
                    "complete": entry.get("state", "complete") == "complete",
                    "url": entry["url"],
                    "served": track["file"],
                    "size": track["size"],
                    "sha256": track["sha256"],
                    "content_type": track["type"],
                    "status": site.status_for(job["mode"], track["url"]),
                    "tags": track["tags"],
                }
                if entry["layout"] == "chromium-sparse":
                    record["headers_path"] = os.path.join(dest_dir, entry["files"][1])
                for name in ("held", "body", "ranges", "key", "response_head"):
                    if name in entry:
                        record[name] = entry[name]
                if job["kind"] == "half-way":
                    record["how"] = {
                        "chromium-ranged-closed": "the page's window closed (a clean exit) "
                                                  "half way through a ranged download",
                        "chromium-whole-killed": "browser killed (SIGKILL) half way through "
                                                 "a whole download",
                        "chromium-ranged-killed": "browser killed (SIGKILL) half way through "
                                                  "a ranged download"}[job["name"]]
                manifest["entries"].append(record)
        with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=1)
            f.write("\n")

        log("made in %s:" % out)
        total = 0
        for folder, _, files in sorted(os.walk(out)):
            for name in sorted(files):
                path = os.path.join(folder, name)
                size = os.path.getsize(path)
                total += size
                log("  %7d  %s" % (size, os.path.relpath(path, out)))
        log("%d bytes in all; %.0fs" % (total, time.monotonic() - began))
    finally:
        for server in servers.values():
            server.shutdown()
            server.server_close()
        if args.keep_work:
            log("scratch kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as error:
        sys.exit("make-entries: %s" % error)
