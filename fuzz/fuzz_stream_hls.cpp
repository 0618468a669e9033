// HLS playlists from arbitrary text: the parser's bounds and invariants, then a description of
// the stream against a cache that holds a few made-up parts (so that slot choice, key look-ups
// and segment probes run too).
#include "FuzzSupport.h"
#include "StreamFuzzLookup.h"
#include "stream/HlsPlaylist.h"
#include "stream/StreamAssembler.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string url = "http://h.example/a/b/list.m3u8";
    THlsPlaylist playlist;
    std::string error;
    if (ParseHlsPlaylist(text, url, playlist, error)) {
        SONAVIRE_FUZZ_CHECK(playlist.Segments.size() <= kMaxPlaylistSegments);
        SONAVIRE_FUZZ_CHECK(playlist.Variants.size() <= kMaxPlaylistVariants);
        SONAVIRE_FUZZ_CHECK(!playlist.Master || playlist.Segments.empty());
        double start = 0;
        for (const THlsSegment& segment : playlist.Segments) {
            SONAVIRE_FUZZ_CHECK(!segment.Url.empty());
            SONAVIRE_FUZZ_CHECK(segment.Duration >= 0 && segment.Start >= start);
            SONAVIRE_FUZZ_CHECK(segment.Range.Whole() ||
                                (segment.Range.Offset >= 0 && segment.Range.Length >= 0));
            SONAVIRE_FUZZ_CHECK(segment.Map < static_cast<int>(playlist.Maps.size()));
            start = segment.Start;
        }
    } else {
        SONAVIRE_FUZZ_CHECK(!error.empty());
    }
    fuzz::TStreamFuzzLookup& lookup = fuzz::StreamFuzzLookup();
    const TStreamDescription stream =
        DescribeStream({url, "application/x-mpegurl", text}, lookup, error);
    SONAVIRE_FUZZ_CHECK(stream.Joinable <= stream.SegmentsPresent);
    SONAVIRE_FUZZ_CHECK(stream.SegmentsPresent <= stream.Segments.size());
    fuzz::TCountingSink sink;
    const TAssembleResult result = AssembleStream(stream, lookup, sink);
    SONAVIRE_FUZZ_CHECK(result.BytesWritten == sink.Total);
    SONAVIRE_FUZZ_CHECK(result.SegmentsJoined <= stream.Joinable);
    return 0;
}
