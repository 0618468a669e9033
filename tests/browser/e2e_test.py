#!/usr/bin/python3
"""End-to-end test of sonavire-cli against real browsers.

Each run starts `sonavire-cli watch` on an empty scratch folder, lets a headless browser (fresh
profile, cache inside that folder) play one page, and checks what watch printed, what
`inspect --json` says of it and what `extract` writes:

- chromium, chromium-blockfile, chromium-sql, firefox: a page of tagged tracks served from
  127.0.0.1 both whole (HTTP/1.0) and ranged (HTTP/1.1 with validators, which gives Chromium
  sparse entries), played by Chromium with its simple cache, its blockfile cache, its SQL cache
  (the last two with a track over 2 MiB too), and by Firefox: every track printed exactly once,
  as the file or locator that holds its body, with the right layout, URL, format, size,
  completeness and tags, and extracted byte for byte under its tag name;
- streams, streams-blockfile, streams-sql: Chromium, with each of those caches, plays HLS
  streams natively (fMP4, MPEG-TS with AAC and with MP3, packed ADTS, AES-128, a master playlist
  of two variants) and DASH streams through dash.js (left out, saying so, when the dashjs
  package cannot be installed from the npm registry): every stream
  printed exactly once, by its playlist (none of its parts), complete, and extracted into a file
  that is the join of the served segments, that ffmpeg decodes without an error, that lasts as
  long as its source and (but for WebM and the master playlist) holds the source's audio
  packets;
- segments, segments-blockfile, segments-sql: Chromium, with each of those caches, plays a plain
  MSE player's numbered segments that no playlist names (fMP4 and WebM, from a JSON list): each
  stream printed exactly once, by its initialization segment (none of its media segments),
  complete, and extracted into the init and segments as served, which ffmpeg decodes without an
  error, which lasts as long as its source and holds the source's audio packets (WebM: all but
  the last, which ffmpeg's muxer left out).
- cachestorage: Chromium's page stores a tagged track with `cache.add` (sent plain, and sent
  gzip-coded) and an HLS stream's files with `cache.addAll` (its profile inside the watched
  folder): each track and the stream printed exactly once, read as CacheStorage entries with
  their tags, the tracks extracted byte for byte and the stream into a file ffmpeg decodes for
  the stream's whole length.

- pieces, pieces-blockfile, pieces-sql, pieces-firefox: a plain-JS MSE player fetches a tagged
  fMP4 (AAC) and a WebM (Opus) track in 8 KiB pieces whose URLs name their ranges
  (`t.m4s?itag=140&clen=N&range=A-B`), in Chromium with each of its caches and in Firefox: each
  track printed exactly once, by its first piece, complete, with all its pieces, and extracted
  byte for byte into the file served, which ffmpeg decodes without an error for its whole length.

Each run then stops watch with SIGINT, which must end it with status 0. Serving, making tracks,
streams, segments and pieces and driving the browsers come from make_entries.py,
make_streams.py, make_segments.py, make_cachestorage.py and make_pieces.py.

Usage: e2e_test.py --cli PATH [--run NAME ...] [--keep-work]
Exit status 0 when every check passed, 1 with the failures listed otherwise.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import make_pieces as mp  # noqa: E402
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# The shared machinery sits beside this script; importing it leaves no bytecode in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_entries as me  # noqa: E402
import make_segments as mseg  # noqa: E402
import make_streams as ms  # noqa: E402
import make_cachestorage as mc  # noqa: E402

# Bounded waits, in seconds.
BROWSER_TIMEOUT = 90     # until the browser's cache holds every track
WATCH_START_TIMEOUT = 10  # until watch says it is watching
CAPTURE_TIMEOUT = 20     # after the browser ended, until watch has printed every track
LATE_LINES = 2           # then, how long further lines (duplicates) are still waited for
STOP_TIMEOUT = 10        # after SIGINT, until watch has ended
CLI_TIMEOUT = 60         # one inspect or extract run
NPM_TIMEOUT = 180        # installing dash.js from the npm registry

# The format inspect names and the extension extract gives, per track file.
FORMATS = {"id3v24.mp3": ("mp3", ".mp3"), "chinese.mp3": ("mp3", ".mp3"),
           "aac.m4a": ("m4a", ".m4a"), "tone.opus": ("ogg-opus", ".opus"),
           "tone.flac": ("flac", ".flac"), "tone.wav": ("wav", ".wav"),
           "stream": ("mp3", ".mp3"), "big.wav": ("wav", ".wav")}
MODES = ("whole", "ranged")

# The runs with a page of tracks: the browser, its switches, whether the track over 2 MiB is
# played too (a blockfile body in an external file, sparse children of 1 MiB; many SQL blobs).
TRACK_RUNS = {
    "chromium": {"browser": "chromium", "switches": [], "big": False},
    "chromium-blockfile": {"browser": "chromium", "switches": [me.BLOCKFILE_FEATURE],
                           "big": True},
    "chromium-sql": {"browser": "chromium", "switches": [me.SQL_FEATURE], "big": True},
    "firefox": {"browser": "firefox", "switches": [], "big": False},
}
RUNS = ("chromium", "chromium-blockfile", "chromium-sql", "firefox", "streams",
        "streams-blockfile", "streams-sql", "segments", "segments-blockfile", "segments-sql",
        "cachestorage", "pieces", "pieces-blockfile", "pieces-sql", "pieces-firefox")


def log(message):
    print(message, flush=True)


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def url_stem(url):
    """The file name part of a URL's path, without its extension: what stands in for a missing
    title."""
    name = urllib.parse.urlsplit(url).path.rsplit("/", 1)[-1]
    return os.path.splitext(name)[0]


def expected_tags(track, url):
    if track["tags"]:
        return {k: track["tags"].get(k, "") for k in ("title", "artist", "album")}
    return {"title": url_stem(url), "artist": "", "album": ""}


def expected_name(track, url):
    tags = expected_tags(track, url)
    ext = FORMATS[track["file"]][1]
    if track["tags"]:
        return "%s-%s%s" % (tags["artist"], tags["title"], ext)
    return url_stem(url) + ext


class Watch:
    """A running `sonavire-cli watch FOLDER`: its stdout lines with when each came, and its
    stderr."""

    def __init__(self, cli, folder):
        self.lines = []  # (seconds since start, path)
        self.errors = []
        self.cond = threading.Condition()
        self.started = time.monotonic()
        self.watching = False
        self.process = subprocess.Popen(
            [cli, "watch", folder], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.readers = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_out(self):
        for raw in self.process.stdout:
            with self.cond:
                self.lines.append((time.monotonic() - self.started,
                                   raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()

    def _read_err(self):
        for raw in self.process.stderr:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.errors.append(text)
                if "watching" in text:
                    self.watching = True
                self.cond.notify_all()

    def wait_until(self, predicate, timeout):
        """Waits until predicate() holds (checked under the lock), watch ends or the time runs
        out. Returns whether it held."""
        until = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = until - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return predicate()
                self.cond.wait(min(left, 0.5))
            return True

    def paths(self):
        with self.cond:
            return [path for _, path in self.lines]

    def stop(self):
        """SIGINT, then waits for the end. Returns the exit status, or None if it had to be
        killed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            status = None
        for reader in self.readers:
            reader.join(timeout=5)
        return status

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def run_cli(cli, args):
    result = subprocess.run([cli] + args, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=CLI_TIMEOUT)
    return (result.returncode, result.stdout.decode("utf-8", "replace"),
            result.stderr.decode("utf-8", "replace"))


def inspect(cli, paths):
    """{path: inspect --json record} for the paths, and any complaint."""
    status, out, err = run_cli(cli, ["inspect", "--json"] + paths)
    records = {}
    for line in out.splitlines():
        record = json.loads(line)
        records[record["path"]] = record
    problem = None
    if status != 0:
        problem = "inspect --json exited %d: %s" % (status, err.strip())
    return records, problem


def watch_while_playing(cli, root, job, site, wanted, fail):
    """Starts watch on `root`, lets the browser play (me.run_browser with `job`) until its cache
    holds what the run wants, waits until watch has printed each of the URLs `wanted` (as
    inspect reads the printed paths), then stops watch. Returns (cache folder, the printed
    paths in order, {path: inspect record} read once watch had stopped), or None when watch did
    not start."""
    watch = Watch(cli, root)
    try:
        if not watch.wait_until(lambda: watch.watching, WATCH_START_TIMEOUT):
            fail("watch did not start within %ds (exit %s): %s" % (
                WATCH_START_TIMEOUT, watch.process.poll(), " | ".join(watch.errors)))
            return None
        folder, ended, seconds = me.run_browser(job, site, root, BROWSER_TIMEOUT)
        log("  the cache held everything; the browser %s after %.1fs" % (ended, seconds))
        browser_done = time.monotonic() - watch.started

        # Every wanted URL printed: the lines are mapped to URLs by what inspect reads, so
        # inspect runs once on whatever was printed so far, and again on new lines.
        records = {}

        def all_printed():
            urls = {records[p]["url"] for p in watch.paths() if p in records}
            return set(wanted) <= urls

        until = time.monotonic() + CAPTURE_TIMEOUT
        while True:
            new = [p for p in watch.paths() if p not in records]
            if new:
                found, _ = inspect(cli, new)
                records.update(found)
            if all_printed() or time.monotonic() > until or watch.process.poll() is not None:
                break
            watch.wait_until(lambda: any(p not in records for _, p in watch.lines), 0.5)
        # Lines that come a little later (a second listing of an entry) still count.
        time.sleep(LATE_LINES)
        status = watch.stop()
        if status != 0:
            fail("watch did not end with status 0 on SIGINT (status %s; stderr: %s)" % (
                "killed" if status is None else status, " | ".join(watch.errors)))
        lines = watch.lines
        log("  watch printed %d lines%s; the browser was done %.1fs after watch started" % (
            len(lines), ", the last %.1fs after it started" % lines[-1][0] if lines else "",
            browser_done))
        for when, path in lines:
            log("    %5.1fs %s" % (when, os.path.relpath(path, root)))
        paths = [path for _, path in lines]
        # Read again now that the browser has finished everything: a line printed early (a
        # stream with its first segment) is checked as the cache holds it in the end.
        records = {}
        if paths:
            records, problem = inspect(cli, list(dict.fromkeys(paths)))
            if problem:
                fail(problem)
        if watch.errors:
            log("  watch's messages:\n    " + "\n    ".join(watch.errors))
        return folder, paths, records
    finally:
        watch.kill()


# ---------------------------------------------------------------------------------------------
# Tracks


def cache_view(run, folder, wanted, bases):
    """{url: path} of the wanted tracks the browser's cache holds complete, each as the path that
    should list it, as the test's own readers find them: the simple cache's `_0` (whole) or `_s`
    (ranged) file, Firefox's entry file, a blockfile resource's external body file or record
    locator `data_N#address`, an SQL resource's locator `sqldbN#res_id`."""
    found = {}
    if folder is None or not os.path.isdir(folder):
        return found
    if run in ("chromium", "firefox"):
        for mode in MODES:
            for entry in me.scan_tracks(run, folder, bases[mode]).values():
                found[entry["url"]] = os.path.join(folder, entry["files"][0])
    elif run == "chromium-blockfile":
        for url, res in me.blockfile_tracks(folder, list(wanted.items())).items():
            found[url] = os.path.join(folder, res["locator"])
    elif run == "chromium-sql":
        for res in me.scan_sql(folder):
            track = wanted.get(res["url"])
            if track is not None and me.sql_whole(res, track):
                found[res["url"]] = os.path.join(folder, "%s#%d" % (res["shard"], res["res_id"]))
    return found


def layout_of(run, mode):
    return {"chromium": "chromium-sparse" if mode == "ranged" else "chromium-simple",
            "firefox": "firefox"}.get(run, run)


def check_tracks(run, cli, site, bases, scratch, fail):
    """One run with a page of tracks: watch, play, check."""
    config = TRACK_RUNS[run]
    tracks = me.TRACKS + ([me.BIG_TRACK] if config["big"] else [])
    # (mode, track) by the URL the browser fetched it from; the track objects by URL.
    wanted = {bases[m] + t["url"]: (m, t) for m in MODES for t in tracks}
    by_url = {url: t for url, (_, t) in wanted.items()}
    root = os.path.join(scratch, run)
    os.makedirs(root)

    def ready(folder):
        found = cache_view(run, folder, by_url, bases)
        missing = [url for url in wanted if url not in found]
        return True if not missing else ", ".join(missing)

    job = {"name": "run", "browser": config["browser"],
           "page": bases["whole"] + ("e2e-big.html" if config["big"] else "e2e.html"),
           "ready": ready, "ending": "close", "chromium_args": config["switches"]}
    watched = watch_while_playing(cli, root, job, site, wanted, fail)
    if watched is None:
        return
    folder, paths, records = watched
    held = cache_view(run, folder, by_url, bases)
    check_lines(cli, run, held, paths, records, wanted, fail)
    check_extract(cli, scratch, run, paths, records, wanted, fail)


def check_lines(cli, run, held, paths, records, wanted, fail):
    """Each track printed once, as the file or locator that holds its body (`held`: by URL),
    with the right details."""
    by_url = {}
    for path in dict.fromkeys(paths):
        count = paths.count(path)
        if count > 1:
            fail("%s printed %d times" % (path, count))
        record = records.get(path)
        if record is None:
            fail("printed %s, which inspect could not read" % path)
            continue
        if record.get("url") not in wanted:
            fail("printed %s, which is no track: %s" % (path, json.dumps(record,
                                                                       ensure_ascii=False)))
            continue
        by_url.setdefault(record["url"], []).append(path)

    for url, (mode, track) in sorted(wanted.items()):
        printed = by_url.get(url, [])
        if not printed:
            where = held.get(url)
            if where is None:
                fail("%s (%s) was never printed by watch, and the cache no longer holds it" %
                     (url, track["file"]))
            else:
                found, problem = inspect(cli, [where])
                fail("%s (%s) was never printed by watch; the cache holds it in %s; inspect "
                     "says: %s" % (url, track["file"], where, json.dumps(
                         found.get(where), ensure_ascii=False) if found else problem))
            continue
        if len(printed) > 1:
            fail("%s printed as %d paths: %s" % (url, len(printed), ", ".join(printed)))
        path = printed[0]
        record = records[path]
        layout = layout_of(run, mode)
        if path != held.get(url):
            fail("%s printed as %s; wanted %s (the %s resource that holds its body)" % (
                url, path, held.get(url), layout))
        got = {key: record.get(key) for key in ("entry", "url", "format", "body_size",
                                                "complete", "title", "artist", "album")}
        want = dict(entry=layout, url=url, format=FORMATS[track["file"]][0],
                    body_size=track["size"], complete=True, **expected_tags(track, url))
        wrong = ["%s %s (wanted %s)" % (k, json.dumps(got[k], ensure_ascii=False),
                                        json.dumps(want[k], ensure_ascii=False))
                 for k in want if got[k] != want[k]]
        if wrong:
            fail("%s (%s): inspect gives %s; inspect said: %s" % (
                url, path, ", ".join(wrong), json.dumps(record, ensure_ascii=False)))


def check_extract(cli, scratch, run, paths, records, wanted, fail):
    """extract, once per mode (whole and ranged serve the same tracks, so the same names), writes
    each printed track byte for byte under its name."""
    for mode in MODES:
        sources = [p for p in dict.fromkeys(paths)
                   if p in records and wanted.get(records[p].get("url"), (None,))[0] == mode]
        if not sources:
            continue
        into = os.path.join(scratch, "extracted", run, mode)
        os.makedirs(into)
        status, out, err = run_cli(cli, ["extract", "--to", into] + sources)
        if status != 0:
            fail("extract --to %s exited %d: %s" % (into, status, err.strip()))
        written = out.splitlines()
        if len(written) != len(sources):
            fail("extract of %d %s entries printed %d paths:\n%s" % (
                len(sources), mode, len(written), out))
            continue
        for source, target in zip(sources, written):
            url = records[source]["url"]
            track = wanted[url][1]
            name = expected_name(track, url)
            if target != os.path.join(into, name):
                fail("extract wrote %s as %s; wanted %s" % (source, target, name))
            if not os.path.isfile(target):
                fail("extract printed %s for %s, but there is no such file" % (target, source))
            elif sha256_file(target) != track["sha256"]:
                fail("extract of %s (%s) wrote %s, %d bytes, not what was served (%d bytes)" % (
                    source, url, target, os.path.getsize(target), track["size"]))
        extra = sorted(set(os.listdir(into)) - {os.path.basename(t) for t in written})
        if extra:
            fail("extract left files it did not print in %s: %s" % (into, ", ".join(extra)))


# ---------------------------------------------------------------------------------------------
# Streams


class StreamSite:
    """What me.run_browser needs of a site, for make_streams' server: the page's control state
    (the handler's) and the per-run byte counts (none here)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}

    @property
    def state(self):
        return ms.StreamHandler.state

    @state.setter
    def state(self, value):
        ms.StreamHandler.state = value


# What inspect names and extract gives a stream's joined file, by container (else its audio).
STREAM_FORMATS = {"fmp4": ("m4a", ".m4a"), "webm": ("webm", ".webm")}


def stream_format(container, audio):
    return STREAM_FORMATS.get(container, (audio, "." + audio))


class StreamServer:
    """The streams of make_streams.py made once, with dash.js when the npm registry has it, and
    served from 127.0.0.1 for every stream run."""

    def __init__(self, scratch):
        self.work = os.path.join(scratch, "streams-served")
        os.makedirs(self.work)
        self.served = os.path.join(self.work, "served")
        self.sources = ms.make_streams(self.work, self.served)
        self.streams = list(ms.STREAMS)
        try:
            script = ms.install_dashjs(self.work, NPM_TIMEOUT)
            shutil.copy(script, os.path.join(self.served, "dash.all.min.js"))
        except (OSError, RuntimeError, subprocess.SubprocessError) as error:
            log("  DASH SKIPPED: %s could not be installed from the npm registry (%s); the DASH "
                "streams are not played, the HLS ones are" % (ms.DASHJS, error))
            self.streams = [s for s in self.streams if s[1] != "dash"]
        page = os.path.join(self.work, "index.html")
        ms.write_page(page, self.streams)
        ms.StreamHandler.root = self.served
        ms.StreamHandler.pages = {"index.html": page}
        ms.StreamHandler.state = "wait"
        self.server = me.start_server(ms.StreamHandler, 0)
        self.base = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.joins = {}
        self.source_packets = {}

    def joined(self, row, held):
        """What joining a stream (a row of ms.STREAMS) must give, worked out from the served
        files (the master playlist's slots from the variant the cache holds, `held` by URL), and
        the segments it joins; worked out once for the same parts."""
        name, container = row[0], row[3]
        prefix = self.base + "streams/%s/" % name
        key = (name, tuple(sorted(u for u in held if u.startswith(prefix))))
        if key not in self.joins:
            self.joins[key] = ms.joined_bytes(name, container, self.base, self.served, held,
                                              self.work)
        return self.joins[key]

    def source(self, origin):
        """The audio packets and duration of a source ("aac", "mp3", "opus")."""
        if origin not in self.source_packets:
            self.source_packets[origin] = ms.packets(self.sources[origin], origin == "aac")
        return self.source_packets[origin]

    def served_bytes(self, url):
        """The bytes served at a URL of this server, or None."""
        if not url.startswith(self.base):
            return None
        path = os.path.normpath(os.path.join(self.served,
                                             urllib.parse.urlsplit(url).path.lstrip("/")))
        return me.read_file(path) if path.startswith(self.served + os.sep) else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# The stream runs: Chromium's switches for its simple, blockfile and SQL caches.
STREAM_RUNS = {"streams": [], "streams-blockfile": [me.BLOCKFILE_FEATURE],
               "streams-sql": [me.SQL_FEATURE]}


def stream_cache_view(run, folder, streams):
    """{url: path} of every resource the cache holds whole (the served bytes, the browser done
    with it), each as the path that should list it: the simple cache's `_0` (whole) or `_s`
    (ranged) file, a blockfile resource's external body file or record locator, an SQL
    resource's locator."""
    found = {}
    if folder is None or not os.path.isdir(folder):
        return found
    if run == "streams":
        for url, files in ms.cached_urls(folder).items():
            found[url] = os.path.join(folder, files[0])
    elif run == "streams-blockfile":
        cache = me.Blockfile(folder)
        for res in cache.resources():
            data = streams.served_bytes(res["url"])
            if data is not None and not res["dirty"] and res["head"] and cache.body(res) == data:
                found[res["url"]] = os.path.join(folder, res["locator"])
    else:
        for res in me.scan_sql(folder):
            data = streams.served_bytes(res["url"])
            if data is not None and not res["doomed"] and res["head"] is not None and \
                    not res["holes"] and res["body"] == data:
                found[res["url"]] = os.path.join(folder, "%s#%d" % (res["shard"], res["res_id"]))
    return found


def check_streams(run, cli, streams, scratch, fail):
    """Chromium plays the stream page while watch runs: each stream printed once, by its
    playlist, read and extracted right."""
    base = streams.base
    names = {s[0] for s in streams.streams}
    slots = {n: s for n, s in ms.wanted_urls(base, streams.served).items() if n in names}
    # Each stream by its playlist's URL.
    wanted = {base + "streams/%s/%s" % (s[0], s[2]): s for s in streams.streams}

    def ready(folder):
        lacking = ms.missing(slots, stream_cache_view(run, folder, streams))
        return True if not lacking else ", ".join(lacking)

    root = os.path.join(scratch, run)
    os.makedirs(root)
    job = {"name": "run", "browser": "chromium", "page": base + "index.html", "ready": ready,
           "ending": "close", "chromium_args": STREAM_RUNS[run]}
    watched = watch_while_playing(cli, root, job, StreamSite(), wanted, fail)
    if watched is None:
        return
    folder, paths, records = watched
    held = stream_cache_view(run, folder, streams)
    # What joining each stream must give, worked out from the served files (the master
    # playlist's slots from the variant the cache holds), with the segments it joins.
    joins = {url: streams.joined(row, held) for url, row in wanted.items()}
    check_stream_lines(cli, run, held, paths, records, wanted, joins, fail)
    check_stream_extract(cli, scratch, run, paths, records, wanted, joins, streams.source, fail)


def stream_layout(run, path):
    """The layout of the printed playlist: in the simple cache a ranged response's `_s`, a whole
    one's `_0`."""
    if run != "streams":
        return "chromium-" + run.split("-", 1)[1]
    return "chromium-sparse" if path.endswith("_s") else "chromium-simple"


def check_stream_lines(cli, run, held, paths, records, wanted, joins, fail):
    """Each stream printed once, as the entry file of its playlist, nothing else printed, and
    inspect right about each."""
    by_url = {}
    for path in dict.fromkeys(paths):
        count = paths.count(path)
        if count > 1:
            fail("%s printed %d times" % (path, count))
        record = records.get(path)
        if record is None:
            fail("printed %s, which inspect could not read" % path)
            continue
        if record.get("url") not in wanted:
            fail("printed %s, which is no stream's playlist: %s" % (
                path, json.dumps(record, ensure_ascii=False)))
            continue
        by_url.setdefault(record["url"], []).append(path)

    for url, (name, kind, _, container, audio, _) in sorted(wanted.items()):
        printed = by_url.get(url, [])
        where = held.get(url)
        if not printed:
            found, problem = inspect(cli, [where]) if where else ({}, "no entry")
            fail("%s (%s) was never printed by watch; its playlist is in %s; inspect says: %s" %
                 (name, url, where, json.dumps(found.get(where), ensure_ascii=False)
                  if found else problem))
            continue
        if len(printed) > 1:
            fail("%s printed as %d paths: %s" % (name, len(printed), ", ".join(printed)))
        path = printed[0]
        if path != where:
            fail("%s printed as %s; wanted its playlist's %s" % (name, path, where))
        joined, used = joins[url]
        record = records[path]
        got = {key: record.get(key) for key in ("entry", "url", "stream", "segments",
                                                "segments_present", "encrypted", "complete",
                                                "format", "body_size")}
        want = {"entry": stream_layout(run, path), "url": url, "stream": kind,
                "segments": len(used), "segments_present": len(used), "encrypted": False,
                "complete": True, "format": stream_format(container, audio)[0],
                "body_size": len(joined)}
        wrong = ["%s %s (wanted %s)" % (k, json.dumps(got[k]), json.dumps(want[k]))
                 for k in want if got[k] != want[k]]
        if wrong:
            fail("%s (%s): inspect gives %s; inspect said: %s" % (
                name, path, ", ".join(wrong), json.dumps(record, ensure_ascii=False)))


def check_stream_extract(cli, scratch, run, paths, records, wanted, joins, source_of, fail):
    """extract writes each printed stream as one file: the join of the served segments (the
    variant the cache holds, slot by slot), under its playlist's name with the format's
    extension, which ffmpeg decodes without an error, which lasts as long as its source (within
    0.1 s) and holds the source's audio packets (but for WebM, whose muxer left the last packet
    out, and the master playlist, whose variants are encoded apart)."""
    printed = [p for p in dict.fromkeys(paths) if records.get(p, {}).get("url") in wanted]
    if not printed:
        return
    into = os.path.join(scratch, "extracted", run)
    os.makedirs(into)
    status, out, err = run_cli(cli, ["extract", "--to", into] + printed)
    if status != 0:
        fail("extract --to %s exited %d: %s" % (into, status, err.strip()))
    written = out.splitlines()
    if len(written) != len(printed):
        fail("extract of %d streams printed %d paths:\n%s" % (len(printed), len(written), out))
        return
    for source, target in zip(printed, written):
        url = records[source]["url"]
        name, _, playlist, container, audio, origin = wanted[url]
        ext = stream_format(container, audio)[1]
        stem = os.path.splitext(playlist)[0]
        if os.path.dirname(target) != into or not re.fullmatch(
                re.escape(stem) + r"( \(\d+\))?" + re.escape(ext), os.path.basename(target)):
            fail("extract wrote %s (%s) as %s; wanted %s%s (or with a number) in %s" % (
                name, source, target, stem, ext, into))
        if not os.path.isfile(target):
            fail("extract printed %s for %s, but there is no such file" % (target, name))
            continue
        joined, _ = joins[url]
        if sha256_file(target) != hashlib.sha256(joined).hexdigest():
            fail("extract of %s wrote %s, %d bytes, not the join of the served segments (%d "
                 "bytes)" % (name, target, os.path.getsize(target), len(joined)))
        decode = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i",
                                 target, "-f", "null", "-"], capture_output=True, text=True,
                                timeout=CLI_TIMEOUT)
        if decode.returncode != 0 or decode.stderr.strip():
            fail("ffmpeg decoding %s's %s: %s" % (name, target, decode.stderr.strip() or
                                                  "exit %d" % decode.returncode))
        frames, seconds = ms.packets(target, audio == "aac")
        wanted_frames, wanted_seconds = source_of(origin or "aac")
        if abs(seconds - wanted_seconds) > 0.1:
            fail("%s's %s lasts %.3f s, its source %.3f s" % (name, target, seconds,
                                                              wanted_seconds))
        if origin and container != "webm" and frames != wanted_frames:
            same = sum(1 for a, b in zip(frames, wanted_frames) if a == b)
            fail("%s's %s holds %d audio packets, %d of them the source's (which has %d)" % (
                name, target, len(frames), same, len(wanted_frames)))
        log("    %-15s %-22s %7d bytes  %.3f s  %d packets" % (
            name, os.path.basename(target), os.path.getsize(target), seconds, len(frames)))
    extra = sorted(set(os.listdir(into)) - {os.path.basename(t) for t in written})
    if extra:
        fail("extract left files it did not print in %s: %s" % (into, ", ".join(extra)))


# ---------------------------------------------------------------------------------------------
# Segments without a playlist


class SegmentServer:
    """The streams of make_segments.py made once and served from 127.0.0.1 (any free port) with
    the MSE player's page and JSON lists, for every segment run; also what me.run_browser needs
    of a site."""

    def __init__(self, scratch):
        self.work = os.path.join(scratch, "segments-served")
        os.makedirs(self.work)
        self.served = os.path.join(self.work, "served")
        self.made = mseg.make_streams(self.work, self.served)
        mseg.Handler.root = self.served
        self.server = me.start_server(mseg.Handler, 0)
        self.base = "http://127.0.0.1:%d/" % self.server.server_address[1]
        for name, _, _, _, mime, _ in mseg.STREAMS:
            parts = self.made[name][1]
            mseg.Handler.lists["/segments/%s/list.json" % name] = json.dumps(
                {"base": "/segments/%s/" % name, "mime": mime, "init": parts[0],
                 "segments": parts[1:]}).encode()
        mseg.Handler.page = mseg.PAGE.replace(
            "NAMES", json.dumps([row[0] for row in mseg.STREAMS])).encode()
        self.lock = threading.Lock()
        self.sent = {}

    @property
    def state(self):
        return mseg.Handler.state

    @state.setter
    def state(self, value):
        mseg.Handler.state = value

    def url(self, name, part):
        return self.base + "segments/%s/%s" % (name, part)

    def joined(self, name):
        """The init and the segments of a stream, as served."""
        return b"".join(me.read_file(os.path.join(self.served, "segments", name, part))
                        for part in self.made[name][1])

    def served_bytes(self, url):
        if not url.startswith(self.base):
            return None
        path = os.path.normpath(os.path.join(self.served,
                                             urllib.parse.urlsplit(url).path.lstrip("/")))
        return me.read_file(path) if path.startswith(self.served + os.sep) else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


SEGMENT_RUNS = {"segments": [], "segments-blockfile": [me.BLOCKFILE_FEATURE],
                "segments-sql": [me.SQL_FEATURE]}


def check_segments(run, cli, site, scratch, fail):
    """Chromium's MSE player appends each stream's segments while watch runs: each stream
    printed once, by its init, read and extracted right."""
    layout_run = run.replace("segments", "streams")  # the same caches as the stream runs
    wanted = {site.url(row[0], site.made[row[0]][1][0]): row for row in mseg.STREAMS}
    everything = [site.url(row[0], part) for row in mseg.STREAMS for part in site.made[row[0]][1]]
    mseg.Handler.report = None

    def ready(folder):
        report = mseg.Handler.report
        if report is not None and report != "done":
            raise RuntimeError("the MSE page says: %s" % report)
        lacking = [u for u in everything if u not in stream_cache_view(layout_run, folder, site)]
        return True if report == "done" and not lacking else (
            ", ".join(lacking) or "the page has not appended every segment")

    root = os.path.join(scratch, run)
    os.makedirs(root)
    job = {"name": "run", "browser": "chromium", "page": site.base + "index.html",
           "ready": ready, "ending": "close", "chromium_args": SEGMENT_RUNS[run]}
    watched = watch_while_playing(cli, root, job, site, wanted, fail)
    if watched is None:
        return
    folder, paths, records = watched
    held = stream_cache_view(layout_run, folder, site)
    for path in dict.fromkeys(paths):
        if paths.count(path) > 1:
            fail("%s printed %d times" % (path, paths.count(path)))
        if records.get(path, {}).get("url") not in wanted:
            fail("printed %s, which is no stream's init: %s" % (
                path, json.dumps(records.get(path), ensure_ascii=False)))
    printed = []
    for url, (name, container, init, _, _, codec) in sorted(wanted.items()):
        where = held.get(url)
        if where not in paths:
            found, problem = inspect(cli, [where]) if where else ({}, "no entry")
            fail("%s was not printed as its init's %s; printed: %s; inspect says: %s" % (
                name, where, ", ".join(paths), json.dumps(found.get(where), ensure_ascii=False)
                if found else problem))
            continue
        printed.append(where)
        joined = site.joined(name)
        record = records[where]
        got = {k: record.get(k) for k in ("entry", "url", "stream", "segments",
                                          "segments_present", "encrypted", "complete", "format",
                                          "body_size", "title")}
        parts = len(site.made[name][1]) - 1
        want = {"entry": stream_layout(layout_run, where), "url": url, "stream": "segments",
                "segments": parts, "segments_present": parts, "encrypted": False,
                "complete": True, "format": stream_format(container, codec)[0],
                "body_size": len(joined), "title": os.path.splitext(init)[0]}
        wrong = ["%s %s (wanted %s)" % (k, json.dumps(got[k]), json.dumps(want[k]))
                 for k in want if got[k] != want[k]]
        if wrong:
            fail("%s (%s): inspect gives %s" % (name, where, ", ".join(wrong)))
    if not printed:
        return
    into = os.path.join(scratch, "extracted", run)
    os.makedirs(into)
    status, out, err = run_cli(cli, ["extract", "--to", into] + printed)
    written = out.splitlines()
    if status != 0 or len(written) != len(printed):
        fail("extract of %d streams exited %d and printed %d paths: %s" % (
            len(printed), status, len(written), err.strip()))
        return
    for source, target in zip(printed, written):
        name, container, init, _, _, codec = wanted[records[source]["url"]]
        ext = stream_format(container, codec)[1]
        if os.path.basename(target) != os.path.splitext(init)[0] + ext:
            fail("extract wrote %s as %s" % (name, target))
        if sha256_file(target) != hashlib.sha256(site.joined(name)).hexdigest():
            fail("extract of %s wrote %s, %d bytes, not the init and segments as served" % (
                name, target, os.path.getsize(target)))
        decode = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i",
                                 target, "-f", "null", "-"], capture_output=True, text=True,
                                timeout=CLI_TIMEOUT)
        if decode.returncode != 0 or decode.stderr.strip():
            fail("ffmpeg decoding %s's %s: %s" % (name, target, decode.stderr.strip() or
                                                  "exit %d" % decode.returncode))
        frames, seconds = ms.packets(target, False)
        source_frames, source_seconds = ms.packets(site.made[name][0], False)
        if container == "webm":
            source_frames = source_frames[:-1]
        if abs(seconds - source_seconds) > 0.1:
            fail("%s's %s lasts %.3f s, its source %.3f s" % (name, target, seconds,
                                                              source_seconds))
        if frames != source_frames:
            fail("%s's %s holds %d audio packets, not the source's %d" % (
                name, target, len(frames), len(source_frames)))
        log("    %-6s %-12s %7d bytes  %.3f s  %d packets" % (
            name, os.path.basename(target), os.path.getsize(target), seconds, len(frames)))


# ---------------------------------------------------------------------------------------------
# Pieces named by their URLs


class PieceSite:
    """What me.run_browser needs of a site, for make_pieces' server."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}

    @property
    def state(self):
        return mp.PieceHandler.state

    @state.setter
    def state(self, value):
        if value == "wait":
            mp.PieceHandler.done = None
        mp.PieceHandler.state = value


# The piece runs: the browser and Chromium's switches for its simple, blockfile and SQL caches.
PIECE_RUNS = {"pieces": ("chromium", []), "pieces-blockfile": ("chromium", [me.BLOCKFILE_FEATURE]),
              "pieces-sql": ("chromium", [me.SQL_FEATURE]), "pieces-firefox": ("firefox", [])}
PIECE_FORMATS = {"aac": ("m4a", ".m4a"), "opus": ("webm", ".webm")}


class PieceServer:
    """The tracks of make_pieces.py made once and served from 127.0.0.1 for every piece run."""

    def __init__(self, scratch):
        self.served = os.path.join(scratch, "pieces-served")
        self.server, self.base, self.tracks = mp.serve(self.served, mp.PORT + 1)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def check_pieces(run, cli, pieces, scratch, fail):
    """The MSE player fetches each track in pieces while watch runs: each track printed once,
    by its first piece, read and extracted right."""
    browser, switches = PIECE_RUNS[run]
    # Each track by its first piece's URL.
    wanted = {mp.url_prefix(pieces.base, t) + "0-%d" % (min(mp.PIECE, t["clen"]) - 1): t
              for t in pieces.tracks}
    settled = {}

    def ready(folder):
        # Once the page has appended every piece, a moment for the browser to store the last.
        if mp.PieceHandler.done is None:
            return "the page's pieces"
        settled.setdefault("at", time.monotonic())
        return True if time.monotonic() - settled["at"] > 2 else "the last pieces stored"

    root = os.path.join(scratch, run)
    os.makedirs(root)
    job = {"name": "run", "browser": browser, "page": pieces.base + "pieces.html",
           "ready": ready, "ending": "close", "chromium_args": switches}
    watched = watch_while_playing(cli, root, job, PieceSite(), wanted, fail)
    if watched is None:
        return
    _, paths, records = watched
    try:
        mp.check_page(run, mp.PieceHandler.done)
    except RuntimeError as error:
        fail(str(error))
    counts = {}
    for path in paths:
        url = records.get(path, {}).get("url", "")
        if url.startswith(pieces.base + "videoplayback/"):
            counts[url] = counts.get(url, 0) + 1
            if url not in wanted:
                fail("%s was printed: a piece that is not the first of its track" % path)
    printed = []
    for url, track in wanted.items():
        if counts.get(url, 0) != 1:
            fail("the first piece of %s (%s) was printed %d times" % (
                track["name"], url, counts.get(url, 0)))
        path = next((p for p in dict.fromkeys(paths) if records.get(p, {}).get("url") == url),
                    None)
        if path is None:
            continue
        record = records[path]
        pieces_count = (track["clen"] + mp.PIECE - 1) // mp.PIECE
        want = {"format": PIECE_FORMATS[track["name"]][0], "complete": True, "stream": "pieces",
                "pieces": pieces_count, "pieces_present": pieces_count,
                "body_size": track["clen"]}
        if track["name"] == "aac":
            want.update(title=mp.TAGS["aac"][0], artist=mp.TAGS["aac"][1])
        wrong = ["%s %r (wanted %r)" % (k, record.get(k), v) for k, v in want.items()
                 if record.get(k) != v]
        if wrong:
            fail("%s (%s): inspect gives %s" % (track["name"], path, ", ".join(wrong)))
        printed.append((path, track))
    if not printed:
        return
    into = os.path.join(scratch, "extracted", run)
    os.makedirs(into)
    status, out, err = run_cli(cli, ["extract", "--to", into] + [p for p, _ in printed])
    if status != 0 or "partial" in err:
        fail("extract --to %s exited %d: %s" % (into, status, err.strip()))
    written = out.splitlines()
    if len(written) != len(printed):
        fail("extract of %d tracks printed %d paths:\n%s" % (len(printed), len(written), out))
        return
    for (source, track), target in zip(printed, written):
        ext = PIECE_FORMATS[track["name"]][1]
        if not target.endswith(ext) or not os.path.isfile(target):
            fail("extract wrote %s (%s) as %s, wanted a %s file" % (track["name"], source,
                                                                  target, ext))
            continue
        if me.read_file(target) != mp.PieceHandler.files[track["file"]][0]:
            fail("extract of %s wrote %s, %d bytes, not the file served (%d bytes)" % (
                track["name"], target, os.path.getsize(target), track["clen"]))
        decode = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i",
                                 target, "-f", "null", "-"], capture_output=True, text=True,
                                timeout=CLI_TIMEOUT)
        if decode.returncode != 0 or decode.stderr.strip():
            fail("ffmpeg decoding %s's %s: %s" % (track["name"], target, decode.stderr.strip() or
                                                  "exit %d" % decode.returncode))
        _, seconds = ms.packets(target, track["name"] == "aac")
        if abs(seconds - 6.0) > 0.1:
            fail("%s's %s lasts %.3f s, its source 6 s" % (track["name"], target, seconds))
        log("    %-5s %-24s %7d bytes  %.3f s" % (track["name"], os.path.basename(target),
                                                 os.path.getsize(target), seconds))


# ---------------------------------------------------------------------------------------------
# Main


# ---------------------------------------------------------------------------------------------
# A page's own storage (CacheStorage)


class StorageSite(StreamSite):
    """What me.run_browser needs of make_cachestorage's server."""

    @property
    def state(self):
        return mc.Handler.state

    @state.setter
    def state(self, value):
        mc.Handler.state = value


def check_cachestorage(cli, scratch, fail):
    """Chromium's page stores a tagged track with cache.add and an HLS stream with addAll while
    watch runs on the folder that holds its profile: the track and the stream printed once each,
    read and extracted right."""
    here = os.path.dirname(os.path.abspath(__file__))
    work = os.path.join(scratch, "cachestorage-served")
    os.makedirs(work)
    served, stream_urls = mc.make_served(work, here)
    # Kept out of the HTTP cache, which watch would list too.
    server = mc.serve(served, stream_urls, 0, "no-store")
    try:
        base = "http://127.0.0.1:%d" % server.server_address[1]
        track_url = base + "/music/" + mc.TRACK
        coded_url = base + "/music/" + mc.CODED
        playlist_url = base + stream_urls[0]

        def ready(_folder):
            if mc.Handler.result not in (None, "stored"):
                raise RuntimeError("the page says: %s" % mc.Handler.result)
            return True if mc.Handler.result == "stored" else "the page's stored resources"

        root = os.path.join(scratch, "cachestorage")
        os.makedirs(root)
        job = {"name": "run", "browser": "chromium", "page": base + "/index.html",
               "ready": ready, "ending": "close"}
        watched = watch_while_playing(cli, root, job, StorageSite(),
                                      [track_url, coded_url, playlist_url], fail)
    finally:
        server.shutdown()
        server.server_close()
    if watched is None:
        return
    _, paths, records = watched
    by_url = {}
    for path in dict.fromkeys(paths):
        if paths.count(path) > 1:
            fail("%s printed %d times" % (path, paths.count(path)))
        url = records.get(path, {}).get("url")
        if url not in (track_url, coded_url, playlist_url):
            fail("printed %s, which is neither a track nor the playlist: %s" % (
                path, json.dumps(records.get(path), ensure_ascii=False)))
            continue
        by_url.setdefault(url, []).append(path)
    track_want = {"entry": "chromium-cachestorage", "format": "mp3", "complete": True,
                  "content_type": "audio/mpeg", "title": "Morning Tone", "artist": "Test Band",
                  "album": "First Album"}
    wants = {
        track_url: track_want,
        # Sent gzip-coded, kept decoded.
        coded_url: track_want,
        playlist_url: {"entry": "chromium-cachestorage", "format": "aac", "complete": True,
                       "stream": "hls", "segments": len(stream_urls) - 1,
                       "segments_present": len(stream_urls) - 1},
    }
    for url, want in wants.items():
        printed = by_url.get(url, [])
        if len(printed) != 1:
            fail("%s printed as %d paths: %s" % (url, len(printed), ", ".join(printed)))
            continue
        record = records[printed[0]]
        wrong = ["%s %s (wanted %s)" % (k, json.dumps(record.get(k), ensure_ascii=False),
                                        json.dumps(v, ensure_ascii=False))
                 for k, v in want.items() if record.get(k) != v]
        if wrong:
            fail("%s: inspect gives %s" % (url, ", ".join(wrong)))
    if any(len(by_url.get(url, [])) != 1 for url in wants):
        return
    with open(os.path.join(served, "music", mc.TRACK), "rb") as f:
        track = f.read()
    for url in (track_url, coded_url):
        out = os.path.join(scratch, "cachestorage-out", url.rsplit("/", 1)[1])
        os.makedirs(out)
        status, text, err = run_cli(cli, ["extract", "--to", out, by_url[url][0]])
        if status != 0:
            fail("extract of %s exited %d: %s" % (url, status, err.strip()))
        track_out = os.path.join(out, "Test Band-Morning Tone.mp3")
        if me.read_file(track_out) != track:
            fail("extract did not write %s byte for byte as %s (it printed %s)" % (
                url, track_out, text.strip()))
    out = os.path.join(scratch, "cachestorage-out", "stream")
    os.makedirs(out)
    status, text, err = run_cli(cli, ["extract", "--to", out, by_url[playlist_url][0]])
    if status != 0:
        fail("extract of the stream exited %d: %s" % (status, err.strip()))
    stream_out = os.path.join(out, "index.aac")
    if not os.path.isfile(stream_out):
        fail("extract did not write the stream as %s (it printed %s)" % (stream_out,
                                                                          text.strip()))
        return
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", stream_out, "-f", "null",
                              "-"], capture_output=True, text=True)
    if decoded.returncode != 0 or decoded.stderr.strip():
        fail("ffmpeg does not decode the stream cleanly: %s" % decoded.stderr.strip())
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "csv=p=0", stream_out], capture_output=True, text=True)
    try:
        seconds = float(probe.stdout.strip())
    except ValueError:
        seconds = -1.0
    if abs(seconds - ms.DURATION) > 0.1:
        fail("the extracted stream lasts %s s, not %d s" % (probe.stdout.strip(), ms.DURATION))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True, help="the sonavire-cli to test")
    parser.add_argument("--run", "--browser", action="append", choices=RUNS, dest="runs",
                        help="only this run (may be given several times; default all)")
    parser.add_argument("--keep-work", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    runs = [r for r in RUNS if r in (args.runs or RUNS)]
    commands = {"ffmpeg"}
    for run in runs:
        commands.add("firefox-esr" if run.endswith("firefox") else "chromium")
        if run.startswith("streams") or run == "cachestorage":
            commands.add("openssl")  # the expected bytes of the encrypted stream
    missing = sorted(c for c in commands if shutil.which(c) is None)
    if missing:
        sys.exit("e2e_test: not installed: %s (scripts/test-browsers installs them)" %
                 ", ".join(missing))
    if not os.access(cli, os.X_OK):
        sys.exit("e2e_test: no sonavire-cli at %s" % cli)

    began = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="sonavire-e2e-")
    servers = []
    streams = None
    pieces = None
    segments = None
    failures = []
    try:
        served = os.path.join(scratch, "served")
        track_runs = [r for r in runs if r in TRACK_RUNS]
        if track_runs:
            me.make_tracks(served)
            # One page plays every track from both servers; it comes from the whole server, so
            # the ranged tracks are other-origin media, which needs no CORS. The other page
            # plays the track over 2 MiB too.
            pages = {"e2e.html": os.path.join(scratch, "e2e.html"),
                     "e2e-big.html": os.path.join(scratch, "e2e-big.html")}
            site = me.Site(served, pages)
            me.WholeHandler.site = site
            me.RangedHandler.site = site
            # Any free port, so that a run of make-entries or another test meanwhile is no
            # bother.
            servers = [me.start_server(me.WholeHandler, 0), me.start_server(me.RangedHandler, 0)]
            bases = {m: "http://127.0.0.1:%d/%s/" % (s.server_address[1], m)
                     for m, s in zip(MODES, servers)}
            me.write_page(pages["e2e.html"], [bases[m] + t["url"] for m in MODES
                                              for t in me.TRACKS])
            me.write_page(pages["e2e-big.html"], [bases[m] + t["url"] for m in MODES
                                                  for t in me.TRACKS + [me.BIG_TRACK]])
        for run in runs:
            log("%s ..." % run)
            run_began = time.monotonic()
            before = len(failures)
            fail = lambda text, run=run: failures.append("%s: %s" % (run, text))
            try:
                if run in SEGMENT_RUNS:
                    if segments is None:
                        segments = SegmentServer(scratch)
                    check_segments(run, cli, segments, scratch, fail)
                elif run == "cachestorage":
                    check_cachestorage(cli, scratch, fail)
                elif run in STREAM_RUNS:
                    if streams is None:
                        streams = StreamServer(scratch)
                    check_streams(run, cli, streams, scratch, fail)
                elif run in PIECE_RUNS:
                    if pieces is None:
                        pieces = PieceServer(scratch)
                    check_pieces(run, cli, pieces, scratch, fail)
                else:
                    check_tracks(run, cli, site, bases, scratch, fail)
            except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                fail(str(error))
            log("  %s: %s (%.0fs)" % (run, "passed" if len(failures) == before else
                                      "%d failures" % (len(failures) - before),
                                      time.monotonic() - run_began))
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()
        if streams is not None:
            streams.close()
        if pieces is not None:
            pieces.close()
        if segments is not None:
            segments.close()
        if args.keep_work or failures:
            log("scratch kept: " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    log("%.0fs" % (time.monotonic() - began))
    if failures:
        log("FAILED:")
        for failure in failures:
            log("  " + failure)
        sys.exit(1)
    log("all checks passed")


if __name__ == "__main__":
    main()
