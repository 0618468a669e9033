#!/usr/bin/python3
"""Joins every stream of the real Chromium caches (tests/data/browser/streams.json) with
stream_assemble and checks the files with ffmpeg: each decodes without an error, lasts as long
as its source (within 0.1 s), holds exactly the audio packets of the served segments it was
joined from (for the master playlist, the variants' segments the cache holds, slot by slot),
and for fMP4, packed audio and MPEG-TS exactly the source's packets.

Usage: check_streams.py --tool build/default/tests/stream_assemble [--keep]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_streams import packets  # noqa: E402


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the stream_assemble program")
    parser.add_argument("--data", default=os.path.join(here, "..", "data", "browser"))
    parser.add_argument("--keep", action="store_true", help="keep the joined files")
    args = parser.parse_args()
    with open(os.path.join(args.data, "streams.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    cache = os.path.join(args.data, manifest["cache"])
    work = tempfile.mkdtemp(prefix="sonavire-stream-check-")
    failures = []
    try:
        for stream in manifest["streams"]:
            name = stream["name"]
            out = os.path.join(work, name)
            run = subprocess.run([args.tool, cache, stream["url"], out], capture_output=True,
                                 text=True)
            report = json.loads(run.stdout) if run.stdout.strip() else {}
            problems = []
            if run.returncode != 0 or report.get("status") != "complete":
                problems.append("not joined completely: %s %s" % (run.stdout.strip(),
                                                                   run.stderr.strip()))
            else:
                path = out + report["extension"]
                os.rename(out, path)
                decode = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin",
                                         "-i", path, "-f", "null", "-"], capture_output=True,
                                        text=True)
                if decode.returncode != 0 or decode.stderr.strip():
                    problems.append("ffmpeg: %s" % (decode.stderr.strip() or decode.returncode))
                frames, seconds = packets(path, report["audio"] == "aac")
                expected = stream["source"]["duration"]
                if abs(seconds - expected) > 0.1:
                    problems.append("lasts %.3f s, the source %.3f s" % (seconds, expected))
                # The packets the served segments hold, and for fMP4, packed audio and MPEG-TS
                # (made from the source without re-encoding) the source's own.
                wanted = [("the served segments'", stream["joined"]["packets"])]
                if report["container"] != "webm" and "packets" in stream["source"]:
                    wanted.append(("the source's", stream["source"]["packets"]))
                for whose, expected_frames in wanted:
                    if frames != expected_frames:
                        same = sum(1 for a, b in zip(frames, expected_frames) if a == b)
                        problems.append("%d packets, %d of them %s (which has %d)" % (
                            len(frames), same, whose, len(expected_frames)))
                if report["bytes"] != stream["joined"]["size"] or \
                        report["assembled_size"] != report["bytes"]:
                    problems.append("%d bytes (assembled size %d), expected %d" % (
                        report["bytes"], report["assembled_size"], stream["joined"]["size"]))
                print("%-16s %-6s %-13s %-5s %2d segments  %7d bytes  %.3f s  %d packets: %s" % (
                    name, report["kind"], report["container"], report["audio"],
                    report["segments"], report["bytes"], seconds, len(frames),
                    "ok" if not problems else "FAILED"))
            for problem in problems:
                print("  %s: %s" % (name, problem))
            if problems:
                failures.append(name)
    finally:
        if args.keep:
            print("joined files kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (len(manifest["streams"]) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
