// Segments that no playlist names, from arbitrary bytes: the input is pieces split at "SEG|",
// the first an initialization segment, each other a resource of its folder (its first byte's
// low bit: all cached). The fMP4 and WebM segment readers take each piece, and the ordering
// must give a stream whose segments are each taken once, in strictly increasing time, with no
// more joined than there are.
#include "FuzzSupport.h"
#include "media/MediaSegments.h"
#include "stream/SegmentStream.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t next = input.find("SEG|", at);
        pieces.push_back(input.substr(at, next == std::string_view::npos ? next : next - at));
        if (next == std::string_view::npos || pieces.size() > 256) {
            break;
        }
        at = next + 4;
    }
    TSegmentResource init{"https://a.example/s/init", std::string(pieces[0]), true};
    std::vector<TSegmentResource> resources, inits;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        const bool present = !piece.empty() && (piece[0] & 1) != 0;
        const std::string_view head = piece.empty() ? piece : piece.substr(1);
        resources.push_back(
            {"https://a.example/s/" + std::to_string(i), std::string(head), present});
        if (!piece.empty() && (piece[0] & 2) != 0) {
            inits.push_back(resources.back()); // a rival init
        }
        // The readers alone, on every piece.
        TFmp4InitInfo mp4;
        TFmp4FragmentInfo fragment;
        TWebmHeaderInfo webm;
        TWebmClusterInfo cluster;
        if (ReadFmp4Init(head, mp4)) {
            SONAVIRE_FUZZ_CHECK(mp4.Timescale > 0 && mp4.TrackId > 0);
        }
        if (ReadFmp4Fragment(head, 1, 1024, fragment)) {
            SONAVIRE_FUZZ_CHECK(IsFmp4MediaSegment(head));
            // What a description keeps of a fragment's head reads the same.
            const std::size_t kept = Fmp4FragmentHeadSize(head);
            TFmp4FragmentInfo again;
            SONAVIRE_FUZZ_CHECK(kept > 0 && kept <= head.size());
            SONAVIRE_FUZZ_CHECK(ReadFmp4Fragment(head.substr(0, kept), 1, 1024, again));
            SONAVIRE_FUZZ_CHECK(again.BaseTime == fragment.BaseTime &&
                                again.Duration == fragment.Duration &&
                                again.Sequence == fragment.Sequence);
        }
        if (ReadWebmCluster(head, cluster)) {
            SONAVIRE_FUZZ_CHECK(IsWebmCluster(head));
        }
        ReadWebmHeader(head, webm);
    }
    TStreamDescription stream;
    std::string error;
    if (!LoadSegments(init, inits, resources, stream, error)) {
        SONAVIRE_FUZZ_CHECK(SegmentInitContainer(init.Head) == TStreamContainer::Unknown);
        return 0;
    }
    SONAVIRE_FUZZ_CHECK(stream.Kind == TStreamKind::Segments);
    SONAVIRE_FUZZ_CHECK(stream.Inits.size() == 1 && stream.Inits[0].Url == init.Url);
    SONAVIRE_FUZZ_CHECK(stream.Joinable <= stream.Segments.size());
    SONAVIRE_FUZZ_CHECK(stream.SegmentsPresent <= stream.Segments.size());
    SONAVIRE_FUZZ_CHECK(stream.Segments.size() <= resources.size());
    SONAVIRE_FUZZ_CHECK(stream.State != TStreamState::Complete ||
                        stream.Joinable == stream.Segments.size());
    std::set<std::string> urls;
    for (std::size_t i = 0; i < stream.Segments.size(); ++i) {
        const TStreamSegment& segment = stream.Segments[i];
        SONAVIRE_FUZZ_CHECK(urls.insert(segment.Url).second);
        SONAVIRE_FUZZ_CHECK(segment.Url != init.Url && segment.Init == 0);
        SONAVIRE_FUZZ_CHECK(i == 0 || segment.Start >= stream.Segments[i - 1].Start);
        SONAVIRE_FUZZ_CHECK(i >= stream.Joinable || segment.Present);
    }
    return 0;
}
