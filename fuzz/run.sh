#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, in build/fuzz) and runs each one for SECONDS
# (default 60), at most two at a time. Usage: fuzz/run.sh [SECONDS] [TARGET...]
#
# Each target's corpus grows in fuzz/corpus/<target>/ (seeded from tests/data and, for the change
# decoder, from a few records made here), and the inputs in fuzz/regressions/<target>/ are run
# too; its log and any crashing, hanging, leaking or out-of-memory input go to
# fuzz/artifacts/<target>/. Prints the executions, the coverage reached
# (libFuzzer's edges "cov" and features "ft"), the peak memory and the outcome of each target,
# and exits non-zero when any target failed. FUZZ_TIMEOUT (seconds an input may take, default 5)
# and FUZZ_RSS_MB (memory a run may use, default 2048) set the limits.
set -u -o pipefail

seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_dispatch fuzz_wma fuzz_mp3 fuzz_scanext fuzz_cache_simple fuzz_cache_sparse
        fuzz_cache_firefox fuzz_cache_dispatch fuzz_cache_blockfile fuzz_cache_body fuzz_cache_sql
        fuzz_cache_storage fuzz_snappy_frames fuzz_stream_hls fuzz_stream_mpd fuzz_stream_ts
        fuzz_stream_segments fuzz_pieces fuzz_idb_value fuzz_idb_store)
fi
case $seconds in
'' | *[!0-9]*)
    echo "usage: $0 [SECONDS] [TARGET...]" >&2
    exit 2
    ;;
esac
# The machine is shared: never more than two fuzzers at once.
parallel=${FUZZ_PARALLEL:-2}
if [ "$parallel" -gt 2 ] || [ "$parallel" -lt 1 ]; then
    parallel=2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
data=$root/tests/data
cd "$root" || exit 2

if [ ! -f "$build/build.ninja" ]; then
    cmake --preset fuzz >/dev/null || exit 2
fi
cmake --build --preset fuzz || exit 2

le32() {
    local v=$1
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) \
        $((v >> 16 & 255)) $((v >> 24 & 255)))"
}

# One change record with an ASCII name, linked to a next record `next` bytes on (0: last).
record() {
    local next=$1 action=$2 name=$3 i
    le32 "$next"
    le32 "$action"
    le32 $((${#name} * 2))
    for ((i = 0; i < ${#name}; i++)); do
        printf '%s\0' "${name:i:1}"
    done
    if [ $((${#name} % 2)) -eq 1 ]; then
        printf '\0\0'
    fi
}

record_size() { echo $(((12 + ${#1} * 2 + 3) / 4 * 4)); }

# The IndexedDB targets' seeds, from the store Chromium made (tests/data/browser/chromium-idb):
# its serialized values for the walk, its log (led by a 0 byte) and manifest (by a 1) for the store.
idb_seeds() {
    local target=$1 corpus=$2 tmp
    tmp=$(mktemp -d)
    tar xzf "$data/browser/chromium-idb/idb.tar.gz" -C "$tmp"
    local store=$tmp/IndexedDB/http_127.0.0.1_47850.indexeddb.leveldb
    if [ "$target" = fuzz_idb_store ]; then
        { printf '\0'; cat "$store/000003.log"; } >"$corpus/seed-log"
        { printf '\1'; cat "$store"/MANIFEST-*; } >"$corpus/seed-manifest"
    else
        for f in "$tmp"/IndexedDB/*.indexeddb.blob/*/*/*; do
            head -c 4096 "$f" >"$corpus/seed-blob-$(basename "$f")"
        done
    fi
    rm -rf "$tmp"
}

seed() {
    local target=$1 corpus=$2 a b
    case $target in
    fuzz_dispatch)
        # The first byte holds the harness's flags; the records follow.
        a="Cache/f_00012a/some song name.mp3"
        b="f_0001.tmp"
        {
            printf '\0'
            record "$(record_size "$a")" 1 "$a"
            record "$(record_size "$b")" 4 "$b"
            record 0 5 "f_0001.mp3"
        } >"$corpus/seed-batch"
        { printf '\0'; record 0 3 "x.wma"; } >"$corpus/seed-single"
        ;;
    fuzz_wma) cp "$data/tagged.wma" "$data/tagged.mp3" "$corpus/" ;;
    fuzz_mp3) cp "$data/tagged.mp3" "$data/bare.mp3" "$corpus/" ;;
    fuzz_scanext) cp "$data/tagged.wma" "$data/tagged.mp3" "$data/bare.mp3" "$data/tone.wav" \
        "$corpus/" ;;
    fuzz_idb_*) idb_seeds "$target" "$corpus" ;;
    fuzz_cache_*) "$build/fuzz/fuzz_cache_seeds" "$target" "$corpus" "$data" >/dev/null ;;
    fuzz_stream_*) "$build/fuzz/fuzz_stream_seeds" "$target" "$corpus" "$data" >/dev/null ;;
    fuzz_snappy_frames)
        # The real Firefox storage's framed bodies and values.
        a=$(mktemp -d)
        tar -xzf "$data/browser/firefox-storage/storage.tar.gz" -C "$a"
        find "$a" -type f \( -name '*.final' -o -path '*.files/*' \) -size -130k -exec cp {} "$corpus/" \;
        rm -rf "$a"
        ;;
    fuzz_pieces)
        # Pieces in order, with a gap, overlapping, past the stated end, in a path step.
        a="https://r.example/vp/t.m4s?itag=140&clen=300"
        printf '%s\n' "100 -1 $a&range=0-99" "100 -1 $a&range=100-199" "150 -1 $a&range=150-299" \
            "10 -1 $a&range=300-309" "50 -1 $a&range=bytes=250-299" >"$corpus/seed-pieces"
        printf '%s\n' "64 256 https://r.example/range/0-63/a.webm" \
            "64 256 https://r.example/range/128-191/a.webm" "x y https://r.example/a?bytes=9-3" \
            >"$corpus/seed-steps"
        ;;
    esac
}

run_target() {
    local target=$1 corpus=$root/fuzz/corpus/$1 artifacts=$root/fuzz/artifacts/$1
    local options=(-max_len=8192)
    # Inputs that once failed stay committed in fuzz/regressions/<target>/ and are run every time
    # (new inputs go to the first folder only).
    local folders=("$corpus")
    if [ -d "$root/fuzz/regressions/$target" ]; then
        folders+=("$root/fuzz/regressions/$target")
    fi
    mkdir -p "$corpus" "$artifacts"
    rm -f "$artifacts/status" "$artifacts/fuzz.log"
    seed "$target" "$corpus"
    case $target in
    fuzz_wma) options+=(-dict="$root/fuzz/wma.dict") ;;
    fuzz_dispatch) options+=(-dict="$root/fuzz/dispatch.dict") ;;
    # A database is pages: the seeds' run to 45 KiB.
    fuzz_cache_sql) options=(-max_len=65536 -dict="$root/fuzz/sql.dict") ;;
    # A whole blockfile cache: index, block files and external files in one input.
    fuzz_cache_blockfile) options=(-max_len=65536 -dict="$root/fuzz/blockfile.dict") ;;
    # Entries carry their bodies: real ones run to 17 KiB.
    fuzz_cache_*) options=(-max_len=32768 -dict="$root/fuzz/cache.dict") ;;
    fuzz_stream_hls) options+=(-dict="$root/fuzz/hls.dict") ;;
    fuzz_stream_mpd) options+=(-dict="$root/fuzz/mpd.dict") ;;
    # Framed bodies of the real storage run to 123 KiB.
    fuzz_snappy_frames) options=(-max_len=131072) ;;
    # Real segments run to 11 KiB.
    fuzz_stream_ts) options=(-max_len=32768) ;;
    # An init and a few real segments of 17 KiB.
    fuzz_stream_segments) options=(-max_len=65536) ;;
    esac
    local start=$(date +%s)
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
        "$build/fuzz/$target" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-5}" \
        -rss_limit_mb="${FUZZ_RSS_MB:-2048}" \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${options[@]}" \
        "${folders[@]}" >"$artifacts/fuzz.log" 2>&1
    echo "$? $(($(date +%s) - start))" >"$artifacts/status"
}

for target in "${targets[@]}"; do
    if [ ! -x "$build/fuzz/$target" ]; then
        echo "no such fuzz target: $target" >&2
        exit 2
    fi
done

echo "Running ${targets[*]} for ${seconds} s each, $parallel at a time"
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
wait

failed=0
printf '\n%-20s %8s %14s %7s %8s %7s  %s\n' target seconds executions cov ft peak_MB outcome
for target in "${targets[@]}"; do
    artifacts=$root/fuzz/artifacts/$target
    log=$artifacts/fuzz.log
    code=1 elapsed=?
    if [ -f "$artifacts/status" ]; then
        read -r code elapsed <"$artifacts/status"
    fi
    touch "$log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    if [ -z "$runs" ]; then
        runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
    fi
    if [ -z "$runs" ]; then
        runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    fi
    cov=$(sed -n 's/^#[0-9]*.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    ft=$(sed -n 's/^#[0-9]*.* cov: \([0-9]*\) ft: \([0-9]*\).*/\2/p' "$log" | tail -n 1)
    peak=$(sed -n 's/^stat::peak_rss_mb: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    if grep -q '^Done [0-9]* runs' "$log" && [ "$code" -eq 0 ]; then
        outcome=ok
    else
        failed=1
        if grep -q 'ERROR: libFuzzer: timeout' "$log"; then
            outcome=HANG
        elif grep -q 'ERROR: LeakSanitizer' "$log"; then
            outcome=LEAK
        elif grep -q 'ERROR: libFuzzer: out-of-memory' "$log"; then
            outcome=OUT-OF-MEMORY
        else
            outcome="CRASH (exit $code)"
        fi
        unit=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
        outcome="$outcome, input: ${unit:-none written}, log: $log"
    fi
    printf '%-20s %8s %14s %7s %8s %7s  %s\n' "$target" "$elapsed" "${runs:-?}" "${cov:-?}" \
        "${ft:-?}" "${peak:-?}" "$outcome"
done
exit $failed
