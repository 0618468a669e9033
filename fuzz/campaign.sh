#!/usr/bin/env bash
# The long fuzz campaign of every reader of outside input: the cache layouts (Chromium simple,
# sparse, blockfile, SQL; Firefox; the dispatcher over real file names), bodies and their tags,
# the stream readers (HLS playlists, DASH manifests, MPEG-TS), the tag readers (ID3v1,
# WMA) and the change-record decoder, each for an hour by default under ASan and UBSan, an input
# allowed one second and a run 512 MB. Not part of CI: run it by hand on a machine with a few
# hours to spare; its corpora and findings stay in fuzz/corpus and fuzz/artifacts, and a finding
# becomes a test. Usage: fuzz/campaign.sh [SECONDS_EACH] [TARGET...]
set -u
cd "$(dirname "$0")/.." || exit 2
seconds=${1:-3600}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_cache_simple fuzz_cache_sparse fuzz_cache_firefox fuzz_cache_blockfile
        fuzz_cache_sql fuzz_cache_dispatch fuzz_cache_body fuzz_stream_hls fuzz_stream_mpd
        fuzz_stream_ts fuzz_wma fuzz_mp3 fuzz_dispatch fuzz_pieces)
fi
# The 512 MB are for what an input makes the readers allocate, so ASan's own books are kept
# small. Its quarantine of freed memory (256 MB by default) and the freed pages it holds on to
# would reach them within minutes: a run of the body reader ended "out of memory" at 514 MB with
# 28 MB live. And it keeps every allocation's stack forever: walking frame pointers through the
# system's TagLib, zstd and brotli (built without them) finds a "new" stack at nearly every
# allocation inside them, 2.3 million stacks and 115 MB in 4 minutes; two frames (the allocation
# and its caller) kept it under a thousand in 90 s. A finding is replayed with whole stacks by
# running its target on the saved input.
asan=detect_leaks=1:quarantine_size_mb=64:allocator_release_to_os_interval_ms=500
export ASAN_OPTIONS=${ASAN_OPTIONS:-$asan:malloc_context_size=2}
FUZZ_TIMEOUT=1 FUZZ_RSS_MB=512 exec fuzz/run.sh "$seconds" "${targets[@]}"
