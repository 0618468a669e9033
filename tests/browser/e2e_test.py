#!/usr/bin/python3
"""End-to-end test of sonavire-cli against real browsers.

For Chromium and for Firefox: starts `sonavire-cli watch` on an empty scratch folder, lets the
headless browser (fresh profile, cache inside that folder) play one page of tagged tracks served
from 127.0.0.1 both whole (HTTP/1.0) and ranged (HTTP/1.1 with validators, which gives Chromium
sparse entries), and checks what watch printed: every track's entry exactly once, the file that
holds its body, the layout, format, size, completeness and tags `inspect --json` reads from it,
and that `extract` writes each track byte for byte under its tag name. Then stops watch with
SIGINT. Serving, making tracks and driving the browsers come from make_entries.py.

Usage: e2e_test.py --cli PATH [--browser chromium|firefox ...] [--keep-work]
Exit status 0 when every check passed, 1 with the failures listed otherwise.
"""

import argparse
import hashlib
import json
import os
import shutil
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

# Bounded waits, in seconds.
BROWSER_TIMEOUT = 90     # until the browser's cache holds every track
WATCH_START_TIMEOUT = 10  # until watch says it is watching
CAPTURE_TIMEOUT = 20     # after the browser ended, until watch has printed every track
LATE_LINES = 2           # then, how long further lines (duplicates) are still waited for
STOP_TIMEOUT = 10        # after SIGINT, until watch has ended
CLI_TIMEOUT = 60         # one inspect or extract run

# The format inspect names and the extension extract gives, per track file.
FORMATS = {"id3v24.mp3": ("mp3", ".mp3"), "chinese.mp3": ("mp3", ".mp3"),
           "aac.m4a": ("m4a", ".m4a"), "tone.opus": ("ogg-opus", ".opus"),
           "tone.flac": ("flac", ".flac"), "tone.wav": ("wav", ".wav"),
           "stream": ("mp3", ".mp3")}
MODES = ("whole", "ranged")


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


def check_browser(browser, cli, site, bases, scratch, failures):
    """One browser's run: watch, play, check. Appends what went wrong to failures."""
    fail = lambda text: failures.append("%s: %s" % (browser, text))
    # (mode, track) by the URL the browser fetched it from.
    wanted = {bases[m] + t["url"]: (m, t) for m in MODES for t in me.TRACKS}
    root = os.path.join(scratch, browser)
    os.makedirs(root)

    watch = Watch(cli, root)
    try:
        if not watch.wait_until(lambda: watch.watching, WATCH_START_TIMEOUT):
            fail("watch did not start within %ds (exit %s): %s" % (
                WATCH_START_TIMEOUT, watch.process.poll(), " | ".join(watch.errors)))
            return

        def ready(folder):
            missing = []
            for mode in MODES:
                found = me.scan_tracks(browser, folder, bases[mode])
                missing += ["%s/%s" % (mode, t["url"]) for t in me.TRACKS
                            if t["file"] not in found]
            return True if not missing else ", ".join(missing)

        job = {"name": "run", "browser": browser, "page": bases["whole"] + "e2e.html",
               "ready": ready, "ending": "close"}
        folder, ended, seconds = me.run_browser(job, site, root, BROWSER_TIMEOUT)
        log("  %s cached all %d tracks, %s after %.1fs" % (browser, len(wanted), ended, seconds))
        browser_done = time.monotonic() - watch.started

        # Every track printed: the lines are mapped to tracks by the URL inspect reads, so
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
        rest = [p for p in dict.fromkeys(paths) if p not in records]
        if rest:
            found, problem = inspect(cli, rest)
            records.update(found)
            if problem:
                fail(problem)
        before = len(failures)
        check_lines(cli, browser, folder, paths, records, wanted, fail)
        check_extract(cli, scratch, browser, paths, records, wanted, fail)
        if len(failures) > before:
            log("  watch's messages:\n    " + "\n    ".join(watch.errors))
    finally:
        watch.kill()


def cached_file(browser, folder, url):
    """The file of the browser's cache that holds url's body (as the test's own reader finds
    it), or None."""
    base = url[:url.rindex("/") + 1]
    for entry in me.scan_tracks(browser, folder, base).values():
        if entry["url"] == url:
            return os.path.join(folder, entry["files"][0])
    return None


def check_lines(cli, browser, folder, paths, records, wanted, fail):
    """Each track printed once, as the file that holds its body, with the right details."""
    by_url = {}
    for path in dict.fromkeys(paths):
        count = paths.count(path)
        if count > 1:
            fail("%s printed %d times" % (path, count))
        record = records.get(path)
        if record is None:
            fail("printed %s, which inspect could not read" % path)
            continue
        if record["url"] not in wanted:
            fail("printed %s, which is no track: %s" % (path, json.dumps(record,
                                                                       ensure_ascii=False)))
            continue
        by_url.setdefault(record["url"], []).append(path)

    for url, (mode, track) in sorted(wanted.items()):
        printed = by_url.get(url, [])
        if not printed:
            held = cached_file(browser, folder, url)
            if held is None:
                fail("%s (%s) was never printed by watch, and the cache no longer holds it" %
                     (url, track["file"]))
            else:
                found, problem = inspect(cli, [held])
                fail("%s (%s) was never printed by watch; the cache holds it in %s; inspect "
                     "says: %s" % (url, track["file"], held, json.dumps(
                         found.get(held), ensure_ascii=False) if found else problem))
            continue
        if len(printed) > 1:
            fail("%s printed as %d files: %s" % (url, len(printed), ", ".join(printed)))
        path = printed[0]
        record = records[path]
        name = os.path.basename(path)
        if browser == "firefox":
            layout, shape = "firefox", len(name) == 40 and name.upper() == name
        elif mode == "ranged":
            layout, shape = "chromium-sparse", name.endswith("_s")
        else:
            layout, shape = "chromium-simple", name.endswith("_0")
        if not shape or os.path.dirname(path) != folder:
            fail("%s printed as %s; wanted the %s file in %s" % (url, path, layout, folder))
        got = {"entry": record.get("entry"), "format": record.get("format"),
               "body_size": record.get("body_size"), "complete": record.get("complete"),
               "title": record.get("title"), "artist": record.get("artist"),
               "album": record.get("album")}
        want = dict(entry=layout, format=FORMATS[track["file"]][0], body_size=track["size"],
                    complete=True, **expected_tags(track, url))
        wrong = ["%s %s (wanted %s)" % (k, json.dumps(got[k], ensure_ascii=False),
                                        json.dumps(want[k], ensure_ascii=False))
                 for k in want if got[k] != want[k]]
        if wrong:
            fail("%s (%s): inspect gives %s; inspect said: %s" % (
                url, path, ", ".join(wrong), json.dumps(record, ensure_ascii=False)))


def check_extract(cli, scratch, browser, paths, records, wanted, fail):
    """extract, once per mode (whole and ranged serve the same tracks, so the same names), writes
    each printed track byte for byte under its name."""
    for mode in MODES:
        sources = [p for p in dict.fromkeys(paths)
                   if p in records and wanted.get(records[p]["url"], (None,))[0] == mode]
        if not sources:
            continue
        into = os.path.join(scratch, "extracted", browser, mode)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True, help="the sonavire-cli to test")
    parser.add_argument("--browser", action="append", choices=("chromium", "firefox"),
                        help="test only this browser (may be given twice; default both)")
    parser.add_argument("--keep-work", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    browsers = args.browser or ["chromium", "firefox"]
    missing = [c for c in ["ffmpeg"] + [{"chromium": "chromium", "firefox": "firefox-esr"}[b]
                                         for b in browsers] if shutil.which(c) is None]
    if missing:
        sys.exit("e2e_test: not installed: %s (scripts/test-browsers installs them)" %
                 ", ".join(missing))
    if not os.access(cli, os.X_OK):
        sys.exit("e2e_test: no sonavire-cli at %s" % cli)

    began = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="sonavire-e2e-")
    servers = []
    failures = []
    try:
        served = os.path.join(scratch, "served")
        me.make_tracks(served)
        # One page plays every track from both servers; it comes from the whole server, so
        # the ranged tracks are other-origin media, which needs no CORS.
        page = os.path.join(scratch, "e2e.html")
        site = me.Site(served, {"e2e.html": page})
        me.WholeHandler.site = site
        me.RangedHandler.site = site
        # Any free port, so that a run of make-entries or another test meanwhile is no bother.
        servers = [me.start_server(me.WholeHandler, 0), me.start_server(me.RangedHandler, 0)]
        bases = {m: "http://127.0.0.1:%d/%s/" % (s.server_address[1], m)
                 for m, s in zip(MODES, servers)}
        me.write_page(page, [bases[m] + t["url"] for m in MODES for t in me.TRACKS])
        for browser in browsers:
            log("%s ..." % browser)
            before = len(failures)
            try:
                check_browser(browser, cli, site, bases, scratch, failures)
            except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                failures.append("%s: %s" % (browser, error))
            log("  %s: %s" % (browser, "passed" if len(failures) == before else
                              "%d failures" % (len(failures) - before)))
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()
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
