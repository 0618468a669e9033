// HLS playlists from arbitrary text: the parser's bounds and invariants, then a description of
// the stream against a cache that holds a few made-up parts (so that slot choice, key look-ups
// and segment probes run too). Then, as inputs are small, a stream is composed from the input: its
// first bytes choose a number of variants (up to 1,000) and of distinct media playlists they
// name, and the rest of it, repeated up to a few megabytes, is each media playlist's body; the
// master playlist's description must stay within the stream's bounds and its join within what
// the cache holds.
#include "FuzzSupport.h"
#include "StreamFuzzLookup.h"
#include "stream/HlsPlaylist.h"
#include "stream/StreamAssembler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace sonavire;

constexpr std::size_t kComposedBytes = 3 * 1024 * 1024; // a media playlist body at most

void CheckJoin(const TStreamDescription& stream, fuzz::TStreamFuzzLookup& lookup) {
    SONAVIRE_FUZZ_CHECK(stream.Joinable <= stream.SegmentsPresent);
    SONAVIRE_FUZZ_CHECK(stream.SegmentsPresent <= stream.Segments.size());
    SONAVIRE_FUZZ_CHECK(stream.Segments.size() <= kMaxPlaylistSegments);
    SONAVIRE_FUZZ_CHECK(!stream.Cut || stream.State != TStreamState::Complete);
    fuzz::TCountingSink sink;
    const TAssembleResult result = AssembleStream(stream, lookup, sink);
    SONAVIRE_FUZZ_CHECK(result.BytesWritten == sink.Total);
    SONAVIRE_FUZZ_CHECK(result.SegmentsJoined <= stream.Joinable);
    // Never more than the bound lets the cache's bytes become.
    SONAVIRE_FUZZ_CHECK(sink.Total <= kMaxJoinRatio * lookup.PartBytes());
    SONAVIRE_FUZZ_CHECK(!stream.TooLarge || result.Status == TAssembleStatus::Failed ||
                        result.Status == TAssembleStatus::Encrypted);
}

// The master playlist and media playlists composed from the input.
void Composed(const std::uint8_t* data, std::size_t size, fuzz::TStreamFuzzLookup& lookup) {
    if (size < 4) {
        return;
    }
    // Most inputs compose small streams (so that the fuzzer runs quickly); some, large ones:
    // up to 1,000 variants, 70 distinct playlists (past what one stream reads), and the piece
    // repeated up to 32,768 times (past the segments one stream holds).
    const std::size_t variants = 1 + (data[0] | (data[1] << 8)) % kMaxPlaylistVariants;
    const std::size_t distinct = 1 + (data[2] >= 0xF0 ? data[2] % 70 : data[2] % 4);
    const bool renditions = (data[3] & 0x80) != 0;
    const unsigned exponent = data[3] & 0x0F;
    const bool large = (data[3] & 0x70) == 0x70; // one input in eight
    const std::size_t repeats = std::size_t{1} << (large ? exponent : exponent % 6);
    const std::string piece(reinterpret_cast<const char*>(data) + 4, size - 4);
    std::string media = "#EXTM3U\n";
    for (std::size_t i = 0; i < repeats && !piece.empty() && media.size() < kComposedBytes; ++i) {
        media += piece;
        media += '\n';
    }
    media += "#EXT-X-ENDLIST\n";
    const std::string base = "http://h.example/a/b/";
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < distinct; ++i) {
        urls.push_back(base + "m" + std::to_string(i) + ".m3u8");
    }
    lookup.Compose(media, urls);
    std::string master = "#EXTM3U\n";
    for (std::size_t v = 0; v < variants; ++v) {
        const std::string name = "m" + std::to_string(v % distinct) + ".m3u8";
        if (renditions) {
            master += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g" + std::to_string(v % 3) +
                      "\",NAME=\"a\",URI=\"" + name + "\"\n";
        }
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(1000 + v % 17) +
                  (v % 5 == 0 ? ",CODECS=\"avc1.4d401e,mp4a.40.2\"" : ",CODECS=\"mp4a.40.2\"") +
                  (renditions ? ",AUDIO=\"g" + std::to_string(v % 3) + "\"" : "") + "\n" + name +
                  "\n";
    }
    std::string error;
    const TStreamDescription stream =
        DescribeStream({base + "master.m3u8", "application/x-mpegurl", master}, lookup, error);
    SONAVIRE_FUZZ_CHECK(stream.Tracks.size() <= distinct);
    CheckJoin(stream, lookup);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    lookup.Compose({}, {});
    const TStreamDescription stream =
        DescribeStream({url, "application/x-mpegurl", text}, lookup, error);
    CheckJoin(stream, lookup);
    Composed(data, size, lookup);
    return 0;
}
