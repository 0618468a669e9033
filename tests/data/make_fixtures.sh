#!/bin/sh
# Makes the tiny audio files the tests read. Needs Debian's ffmpeg (with libmp3lame).
# The files are committed; run this only to make them again.
set -eu
cd "$(dirname "$0")"
ff="ffmpeg -hide_banner -loglevel error -y -bitexact"
tone="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.25"

# RIFF WAVE, 16-bit mono PCM.
$ff $tone -c:a pcm_s16le tone.wav

# MP3 with an ID3v2 tag at the start and an ID3v1 trailer at the end.
$ff $tone -c:a libmp3lame -b:a 8k -id3v2_version 3 -write_id3v1 1 \
    -metadata title="Test Title" -metadata artist="Test Artist" -metadata album="Test Album" \
    tagged.mp3

# MP3 that starts directly with audio frames and has no trailer.
$ff $tone -c:a libmp3lame -b:a 8k -write_xing 0 -id3v2_version 0 -write_id3v1 0 bare.mp3

# WMA (ASF) with a Content Description and an Extended Content Description object.
$ff -f lavfi -i sine=frequency=440:sample_rate=22050:duration=0.25 -c:a wmav2 -b:a 32k \
    -metadata title="Test Title" -metadata artist="Test Artist" -metadata album="Test Album" \
    -metadata track=7 -metadata genre="Test Genre" tagged.wma
