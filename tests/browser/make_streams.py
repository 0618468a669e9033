#!/usr/bin/python3
"""Makes real Chromium cache entries of streamed music (HLS and DASH).

Makes short streams with ffmpeg (HLS: fragmented MP4, MPEG-TS with AAC and with MP3, packed
ADTS behind ID3 time stamps, AES-128 MPEG-TS with its key, a master playlist of two variants;
DASH: fragmented MP4 and WebM), serves them from 127.0.0.1, lets headless Chromium play the HLS
ones natively in <audio src="....m3u8"> and the DASH ones through the dashjs package (installed
from the npm registry into the scratch folder, never committed), waits until the cache holds
every part, and copies the streams' entries into the output folder with streams.json: per
stream its playlist URL, its parts, which were cached, and what joining them must give (its
size, SHA-256 and FNV-1a 64 of the joined bytes, worked out here from the served files, and
the MD5 of each audio packet in them), the source's duration and the MD5 of each of its audio
packets. (ffmpeg's WebM DASH muxer leaves the source's last Opus packet out, so that stream's
packets are the served segments', not the source's.)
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
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_entries as me  # noqa: E402  (the Chromium helpers)

PORT = 47803
DURATION = 6      # seconds of each stream
SEGMENT = 2       # seconds of each segment
DASHJS = "dashjs@4.7.4"
KEY = bytes(range(0x10, 0x20))  # the AES-128 key of the encrypted stream

TYPES = {".m3u8": "application/vnd.apple.mpegurl", ".ts": "video/mp2t", ".aac": "audio/aac",
         ".m4s": "video/iso.segment", ".mp4": "audio/mp4", ".mpd": "application/dash+xml",
         ".webm": "audio/webm", ".bin": "application/octet-stream", ".html": "text/html",
         ".js": "text/javascript"}

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>streams</title>
{body}
<script>
function poll() {{
  fetch("/control/state", {{cache: "no-store"}})
    .then(r => r.text())
    .then(t => {{ if (t.trim() === "close") window.close(); else setTimeout(poll, 300); }})
    .catch(() => setTimeout(poll, 300));
}}
poll();
</script>
"""


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"] + list(args),
                   check=True)


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def packets(path, aac):
    """Each audio packet of a file as "size:md5" (ADTS headers taken off AAC packets), and
    the summed duration in seconds."""
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path,
               "-map", "0:a", "-c", "copy"]
    if aac:
        command += ["-bsf:a", "aac_adtstoasc"]
    out = subprocess.run(command + ["-f", "framemd5", "-"], check=True, capture_output=True,
                         text=True).stdout
    frames, total, timebase = [], 0, None
    for line in out.splitlines():
        if line.startswith("#tb 0:"):
            num, den = line.split(":", 1)[1].strip().split("/")
            timebase = int(num) / int(den)
        if line.startswith("#") or not line.strip():
            continue
        fields = [f.strip() for f in line.split(",")]
        total += int(fields[3])
        frames.append("%s:%s" % (fields[4], fields[5]))
    return frames, round(total * timebase, 6)


# ---------------------------------------------------------------------------------------------
# Streams


def tone(path, frequency, options, rate=22050, duration=DURATION):
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%g" %
           (frequency, rate, duration), "-ac", "1", "-map_metadata", "-1", *options,
           "-fflags", "+bitexact", "-flags:a", "+bitexact", path)


def hls(source, folder, segment_type, extension, extra=(), bsf=False):
    os.makedirs(folder, exist_ok=True)
    options = ["-i", source, "-c", "copy"]
    if bsf:
        options += ["-bsf:a", "aac_adtstoasc"]
    options += ["-f", "hls", "-hls_time", str(SEGMENT), "-hls_playlist_type", "vod",
                "-hls_segment_type", segment_type,
                "-hls_segment_filename", os.path.join(folder, "seg%d" + extension)]
    if segment_type == "fmp4":
        options += ["-hls_fmp4_init_filename", "init.mp4"]
    ffmpeg(*options, *extra, os.path.join(folder, "index.m3u8"))


def adts_frames(data):
    frames, at = [], 0
    while at + 7 <= len(data):
        if data[at] != 0xFF or (data[at + 1] & 0xF6) != 0xF0:
            raise RuntimeError("not ADTS at byte %d" % at)
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        frames.append(data[at:at + length])
        at += length
    return frames


def id3_timestamp(pts):
    """An ID3v2.4 tag holding the PRIV frame packed audio carries: the 33-bit MPEG-TS time
    stamp of the segment's first sample."""
    owner = b"com.apple.streaming.transportStreamTimestamp\0"
    body = owner + pts.to_bytes(8, "big")
    frame = b"PRIV" + len(body).to_bytes(4, "big") + b"\0\0" + body

    def syncsafe(n):
        return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])
    return b"ID3\x04\x00\x00" + syncsafe(len(frame)) + frame


def packed(source, folder, rate):
    """HLS packed audio: the ADTS frames in SEGMENT-second runs, each behind its ID3 tag."""
    os.makedirs(folder, exist_ok=True)
    with open(source, "rb") as f:
        frames = adts_frames(f.read())
    per = int(SEGMENT * rate / 1024)
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:%d" % (SEGMENT + 1),
             "#EXT-X-MEDIA-SEQUENCE:0", "#EXT-X-PLAYLIST-TYPE:VOD"]
    for n, first in enumerate(range(0, len(frames), per)):
        run = frames[first:first + per]
        pts = 126000 + first * 1024 * 90000 // rate
        with open(os.path.join(folder, "seg%d.aac" % n), "wb") as f:
            f.write(id3_timestamp(pts) + b"".join(run))
        lines += ["#EXTINF:%.6f," % (len(run) * 1024 / rate), "seg%d.aac" % n]
    lines.append("#EXT-X-ENDLIST")
    with open(os.path.join(folder, "index.m3u8"), "w") as f:
        f.write("\n".join(lines) + "\n")


def make_streams(work, served):
    sources = os.path.join(work, "sources")
    os.makedirs(sources)
    src = {
        "aac": os.path.join(sources, "tone.aac"),
        "aac48": os.path.join(sources, "tone48.aac"),
        "mp3": os.path.join(sources, "tone.mp3"),
        "opus": os.path.join(sources, "tone.webm"),
    }
    tone(src["aac"], 440, ["-c:a", "aac", "-b:a", "24k", "-f", "adts"])
    tone(src["aac48"], 440, ["-c:a", "aac", "-b:a", "48k", "-f", "adts"])
    tone(src["mp3"], 660, ["-c:a", "libmp3lame", "-b:a", "24k", "-id3v2_version", "0",
                           "-write_xing", "0", "-f", "mp3"])
    # A little shorter: Opus's padding would otherwise leave a last WebM chunk of 20 ms, which
    # dash.js does not fetch.
    tone(src["opus"], 550, ["-c:a", "libopus", "-b:a", "12k", "-f", "webm"], rate=48000,
         duration=DURATION - 0.1)

    root = os.path.join(served, "streams")
    hls(src["aac"], os.path.join(root, "hls-fmp4"), "fmp4", ".m4s", bsf=True)
    hls(src["aac"], os.path.join(root, "hls-ts-aac"), "mpegts", ".ts")
    hls(src["mp3"], os.path.join(root, "hls-ts-mp3"), "mpegts", ".ts")
    packed(src["aac"], os.path.join(root, "hls-packed-aac"), 22050)
    aes = os.path.join(root, "hls-aes")
    os.makedirs(aes)
    with open(os.path.join(aes, "key.bin"), "wb") as f:
        f.write(KEY)
    keyinfo = os.path.join(work, "keyinfo")
    with open(keyinfo, "w") as f:
        f.write("key.bin\n%s\n" % os.path.join(aes, "key.bin"))
    hls(src["aac"], aes, "mpegts", ".ts", extra=["-hls_key_info_file", keyinfo])
    master = os.path.join(root, "hls-master")
    hls(src["aac"], os.path.join(master, "low"), "mpegts", ".ts")
    hls(src["aac48"], os.path.join(master, "high"), "mpegts", ".ts")
    with open(os.path.join(master, "master.m3u8"), "w") as f:
        f.write("#EXTM3U\n"
                '#EXT-X-STREAM-INF:BANDWIDTH=40000,CODECS="mp4a.40.2"\nlow/index.m3u8\n'
                '#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS="mp4a.40.2"\nhigh/index.m3u8\n')
    for name, source, extension, kind in (("dash-fmp4", src["aac"], "m4s", "mp4"),
                                          ("dash-webm", src["opus"], "webm", "webm")):
        folder = os.path.join(root, name)
        os.makedirs(folder)
        options = ["-i", source, "-c", "copy"]
        if kind == "mp4":
            options += ["-bsf:a", "aac_adtstoasc"]
        else:
            options += ["-dash_segment_type", "webm"]
        ffmpeg(*options, "-f", "dash", "-seg_duration", str(SEGMENT), "-use_template", "1",
               "-use_timeline", "1", "-init_seg_name", "init-$RepresentationID$." + extension,
               "-media_seg_name", "chunk-$RepresentationID$-$Number%05d$." + extension,
               os.path.join(folder, "manifest.mpd"))
    return src


# Per stream: name, kind, playlist below streams/<name>/, container, audio, source.
STREAMS = [
    ("hls-fmp4", "hls", "index.m3u8", "fmp4", "aac", "aac"),
    ("hls-ts-aac", "hls", "index.m3u8", "mpeg-ts", "aac", "aac"),
    ("hls-ts-mp3", "hls", "index.m3u8", "mpeg-ts", "mp3", "mp3"),
    ("hls-packed-aac", "hls", "index.m3u8", "packed-audio", "aac", "aac"),
    ("hls-aes", "hls", "index.m3u8", "mpeg-ts", "aac", "aac"),
    ("hls-master", "hls", "master.m3u8", "mpeg-ts", "aac", None),
    ("dash-fmp4", "dash", "manifest.mpd", "fmp4", "aac", "aac"),
    ("dash-webm", "dash", "manifest.mpd", "webm", "opus", "opus"),
]


def playlist_parts(folder, name):
    """(init or None, [segment file names], key or None) of an HLS media playlist file."""
    init, segments, key = None, [], None
    with open(os.path.join(folder, name)) as f:
        for line in f.read().splitlines():
            if line.startswith("#EXT-X-MAP:"):
                init = line.split('URI="', 1)[1].split('"', 1)[0]
            elif line.startswith("#EXT-X-KEY:"):
                key = line.split('URI="', 1)[1].split('"', 1)[0]
            elif line and not line.startswith("#"):
                segments.append(line)
    return init, segments, key


def mpd_parts(folder):
    """(init, [segment names]) of the single-representation manifests ffmpeg wrote."""
    names = sorted(os.listdir(folder))
    init = [n for n in names if n.startswith("init-")]
    chunks = [n for n in names if n.startswith("chunk-")]
    return init[0], chunks


# ---------------------------------------------------------------------------------------------
# Serving


class StreamHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 static files with validators, a max-age and single byte ranges."""

    protocol_version = "HTTP/1.1"
    root = None
    pages = {}
    state = "wait"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/control/state":
            self.reply(200, "text/plain", StreamHandler.state.encode(), {"Cache-Control": "no-store"})
            return
        if path.lstrip("/") in self.pages:
            with open(self.pages[path.lstrip("/")], "rb") as f:
                self.reply(200, "text/html; charset=utf-8", f.read(), {"Cache-Control": "no-store"})
            return
        file = os.path.normpath(os.path.join(self.root, path.lstrip("/")))
        if not file.startswith(self.root + os.sep) or not os.path.isfile(file):
            self.reply(404, "text/plain", b"not found\n", {})
            return
        with open(file, "rb") as f:
            data = f.read()
        extra = {"Cache-Control": "public, max-age=86400", "Accept-Ranges": "bytes",
                 "ETag": '"%s"' % hashlib.sha256(data).hexdigest()[:16],
                 "Last-Modified": "Tue, 14 Nov 2023 22:13:20 GMT"}
        kind = TYPES.get(os.path.splitext(file)[1], "application/octet-stream")
        wanted = self.headers.get("Range")
        chosen = me.parse_range(wanted, len(data)) if wanted else None
        if chosen == "unsatisfiable":
            self.reply(416, "text/plain", b"", {"Content-Range": "bytes */%d" % len(data)})
        elif chosen is not None:
            start, end = chosen
            extra["Content-Range"] = "bytes %d-%d/%d" % (start, end, len(data))
            self.reply(206, kind, data[start:end + 1], extra)
        else:
            self.reply(200, kind, data, extra)

    def reply(self, status, kind, body, extra):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


def install_dashjs(work, timeout=None):
    """dash.js from the npm registry, into the scratch folder; its player script's path. Raises
    OSError (no npm), subprocess.CalledProcessError or subprocess.TimeoutExpired (no package)
    or RuntimeError (not the files expected)."""
    folder = os.path.join(work, "npm")
    os.makedirs(folder)
    subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--ignore-scripts", "--silent",
                    "--prefix", folder, DASHJS], check=True, timeout=timeout,
                   stdin=subprocess.DEVNULL)
    script = os.path.join(folder, "node_modules", "dashjs", "dist", "dash.all.min.js")
    if not os.path.isfile(script):
        raise RuntimeError("the dashjs package has no dist/dash.all.min.js")
    return script


def write_page(path, streams):
    """Writes the page that plays `streams` (rows of STREAMS): the HLS ones natively in <audio
    src>, the DASH ones through dash.js, served as /dash.all.min.js (needed only when a DASH
    stream is among them)."""
    hls_audio = "\n".join('<audio autoplay preload="auto" src="/streams/%s/%s"></audio>' %
                          (name, playlist) for name, kind, playlist, *_ in streams
                          if kind == "hls")
    dash = [(name, playlist) for name, kind, playlist, *_ in streams if kind == "dash"]
    body = hls_audio
    if dash:
        body += "\n" + "\n".join('<audio autoplay preload="auto" id="%s"></audio>' % name
                                  for name, _ in dash)
        body += '\n<script src="/dash.all.min.js"></script>\n<script>' + "\n".join(
            "dashjs.MediaPlayer().create().initialize(document.getElementById('%s'), "
            "'/streams/%s/%s', true);" % (name, name, playlist) for name, playlist in dash) + \
            "</script>"
    with open(path, "w") as f:
        f.write(PAGE.format(body=body))


# ---------------------------------------------------------------------------------------------
# Reading the cache


def cached_urls(folder):
    """{url: [file names]} of every complete entry in a Chromium cache folder."""
    found = {}
    if folder is None or not os.path.isdir(folder):
        return found
    names = sorted(os.listdir(folder))
    for name in names:
        if not name.endswith("_0"):
            continue
        parsed = me.parse_chromium_simple(me.read_file(os.path.join(folder, name)))
        if parsed is None or not parsed["complete"]:
            continue
        files = [name]
        if name[:-2] + "_s" in names:
            files.insert(0, name[:-2] + "_s")
        found[parsed["url"]] = files
    return found


def wanted_urls(base, served):
    """{stream name: [[url, ...] per slot]}: what must be cached, each slot satisfied by any one
    of its URLs (the variants of a master playlist offer two)."""
    wanted = {}
    root = os.path.join(served, "streams")
    for name, kind, playlist, *_ in STREAMS:
        folder = os.path.join(root, name)
        url = base + "streams/%s/" % name
        slots = [[url + playlist]]
        if kind == "dash":
            init, chunks = mpd_parts(folder)
            slots += [[url + init]] + [[url + c] for c in chunks]
        elif name == "hls-master":
            variants = []
            for variant in ("low", "high"):
                _, segments, _ = playlist_parts(os.path.join(folder, variant), "index.m3u8")
                variants.append([url + variant + "/" + s for s in segments])
            slots.append([url + "low/index.m3u8", url + "high/index.m3u8"])
            slots += [list(pair) for pair in zip(*variants)]
        else:
            init, segments, key = playlist_parts(folder, playlist)
            slots += [[url + part] for part in [init, key] + segments if part]
        wanted[name] = slots
    return wanted


def missing(wanted, cached):
    lacking = []
    for name, slots in wanted.items():
        for slot in slots:
            if not any(u in cached for u in slot):
                lacking.append(slot[0])
    return lacking


# ---------------------------------------------------------------------------------------------
# What joining must give


def joined_bytes(name, container, base, served, cached, work):
    """The bytes joining the cached parts must give, worked out from the served files, and
    the URLs of the slots used."""
    root = os.path.join(served, "streams", name)
    url = base + "streams/%s/" % name

    def read(rel):
        with open(os.path.join(root, rel), "rb") as f:
            return f.read()

    def elementary(rel, decrypt_iv=None):
        """The audio elementary stream of a TS segment, as ffmpeg takes it out."""
        path = os.path.join(root, rel)
        if decrypt_iv is not None:
            plain = os.path.join(work, "plain.ts")
            subprocess.run(["openssl", "aes-128-cbc", "-d", "-K", KEY.hex(), "-iv", decrypt_iv,
                            "-in", path, "-out", plain], check=True)
            path = plain
        return subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                               path, "-map", "0:a", "-c", "copy", "-f", "data", "-"],
                              check=True, capture_output=True).stdout

    if name == "hls-master":
        parts, used = [], []
        for n, (low, high) in enumerate(zip(*[playlist_parts(os.path.join(root, v), "index.m3u8")[1]
                                              for v in ("low", "high")])):
            chosen = "high/" + high if url + "high/" + high in cached else "low/" + low
            used.append(url + chosen)
            parts.append(elementary(chosen))
        return b"".join(parts), used
    if name.startswith("dash"):
        init, chunks = mpd_parts(root)
        return b"".join(read(p) for p in [init] + chunks), [url + c for c in chunks]
    init, segments, _ = playlist_parts(root, "index.m3u8")
    used = [url + s for s in segments]
    if container == "fmp4":
        return b"".join(read(p) for p in [init] + segments), used
    if container == "packed-audio":
        out = b""
        for s in segments:
            data = read(s)
            size = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
            out += data[size:]
        return out, used
    ivs = [None] * len(segments)
    if name == "hls-aes":
        ivs = ["%032x" % n for n in range(len(segments))]
    return b"".join(elementary(s, iv) for s, iv in zip(segments, ivs)), used


# ---------------------------------------------------------------------------------------------
# Main


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "data", "browser"),
                        help="output folder (default tests/data/browser)")
    parser.add_argument("--timeout", type=int, default=120,
                        help="seconds to wait for the cache to hold every stream (default 120)")
    parser.add_argument("--keep-work", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    work = tempfile.mkdtemp(prefix="sonavire-streams-")
    began = time.monotonic()
    server = None
    try:
        served = os.path.join(work, "served")
        sources = make_streams(work, served)
        shutil.copy(install_dashjs(work), os.path.join(served, "dash.all.min.js"))
        page = os.path.join(work, "index.html")
        write_page(page, STREAMS)
        StreamHandler.root = served
        StreamHandler.pages = {"index.html": page}
        server = me.start_server(StreamHandler, PORT)
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        me.log("serving streams at %s" % base)

        wanted = wanted_urls(base, served)
        run_dir = os.path.join(work, "chromium")
        os.makedirs(run_dir)
        cache_dir = os.path.join(run_dir, "cache")
        command = me.chromium_command(cache_dir, os.path.join(run_dir, "user-data"),
                                      base + "index.html")
        log_path = os.path.join(run_dir, "browser.log")
        with open(log_path, "wb") as log_file:
            process = subprocess.Popen(command, env=me.browser_env(run_dir), stdout=log_file,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       start_new_session=True)
        started = time.monotonic()
        try:
            while True:
                lacking = missing(wanted, cached_urls(me.chromium_cache_folder(cache_dir)))
                if not lacking:
                    break
                if process.poll() is not None:
                    raise RuntimeError("chromium ended early%s" % me.log_tail(log_path))
                if time.monotonic() - started > args.timeout:
                    raise RuntimeError("after %ds the cache still lacks %s%s" % (
                        args.timeout, ", ".join(lacking), me.log_tail(log_path)))
                time.sleep(0.3)
            StreamHandler.state = "close"
            ended = me.end_process(process, 15, "chromium")
        finally:
            if process.poll() is None:
                os.killpg(process.pid, 9)
                process.wait()
        folder = me.chromium_cache_folder(cache_dir)
        cached = cached_urls(folder)
        lacking = missing(wanted, cached)
        if lacking:
            raise RuntimeError("after chromium ended, the cache lacks %s" % ", ".join(lacking))
        me.log("every stream cached; chromium %s after %.1fs" % (ended, time.monotonic() - started))

        dest = os.path.join(out, "chromium-streams", "Cache_Data")
        if os.path.isdir(os.path.dirname(dest)):
            shutil.rmtree(os.path.dirname(dest))
        os.makedirs(dest)
        manifest = {"generator": "tests/browser/make-entries (make_streams.py)",
                    "browser": me.browser_version("chromium"), "dashjs": DASHJS,
                    "base_url": base, "cache": "chromium-streams/Cache_Data", "streams": []}
        for name, kind, playlist, container, audio, source in STREAMS:
            prefix = base + "streams/%s/" % name
            entries = []
            for url in sorted(u for u in cached if u.startswith(prefix)):
                for file in cached[url]:
                    shutil.copy2(os.path.join(folder, file), os.path.join(dest, file))
                entries.append({"url": url, "files": cached[url]})
            joined, used = joined_bytes(name, container, base, served, cached, work)
            record = {"name": name, "kind": kind, "url": prefix + playlist,
                      "container": container, "audio": audio, "entries": entries,
                      "segments": used,
                      "joined": {"size": len(joined), "sha256": hashlib.sha256(joined).hexdigest(),
                                 "fnv1a64": fnv1a64(joined)}}
            joined_path = os.path.join(work, name + {"fmp4": ".m4a", "webm": ".webm"}.get(
                container, "." + audio))
            with open(joined_path, "wb") as f:
                f.write(joined)
            record["joined"]["packets"], _ = packets(joined_path, audio == "aac")
            if source:
                frames, seconds = packets(sources[source], source == "aac")
                record["source"] = {"duration": seconds, "packets": frames}
            else:
                record["source"] = {"duration": packets(sources["aac"], True)[1],
                                    "note": "the variants' sources last as long as this one"}
            manifest["streams"].append(record)
        with open(os.path.join(out, "streams.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=1)
            f.write("\n")
        total = sum(os.path.getsize(os.path.join(dest, n)) for n in os.listdir(dest))
        me.log("%d cache files, %d bytes, in %s; %.0fs" % (len(os.listdir(dest)), total, dest,
                                                           time.monotonic() - began))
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
        sys.exit("make-streams: %s" % error)
