// DASH manifests from arbitrary text: the XML reader's limits, the manifest's segment cap, and
// a description against a cache that holds a few made-up parts.
#include "FuzzSupport.h"
#include "StreamFuzzLookup.h"
#include "stream/DashManifest.h"
#include "stream/StreamAssembler.h"
#include "stream/XmlReader.h"

#include <cstdint>
#include <string>

namespace {

std::size_t CountElements(const sonavire::TXmlElement& element, std::size_t depth,
                          std::size_t& deepest) {
    deepest = std::max(deepest, depth);
    std::size_t count = 1;
    for (const auto& child : element.Children) {
        count += CountElements(child, depth + 1, deepest);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string text(reinterpret_cast<const char*>(data), size);
    TXmlLimits limits;
    limits.MaxElements = 2000;
    TXmlElement root;
    std::string error;
    if (ReadXml(text, root, error, limits)) {
        std::size_t deepest = 0;
        SONAVIRE_FUZZ_CHECK(CountElements(root, 1, deepest) <= limits.MaxElements);
        SONAVIRE_FUZZ_CHECK(deepest <= limits.MaxDepth);
    } else {
        SONAVIRE_FUZZ_CHECK(!error.empty());
    }
    const std::string url = "http://d.example/a/manifest.mpd";
    TDashManifest manifest;
    if (ParseDashManifest(text, url, manifest, error)) {
        std::size_t segments = 0;
        for (const TDashPeriod& period : manifest.Periods) {
            for (const TDashAdaptationSet& set : period.AudioSets) {
                for (const TDashRepresentation& rep : set.Representations) {
                    segments += rep.Segments.size();
                    for (const TDashSegment& segment : rep.Segments) {
                        SONAVIRE_FUZZ_CHECK(segment.Range.Whole() || segment.Range.Length > 0);
                    }
                }
            }
        }
        SONAVIRE_FUZZ_CHECK(segments <= kMaxPlaylistSegments);
    }
    fuzz::TStreamFuzzLookup& lookup = fuzz::StreamFuzzLookup();
    const TStreamDescription stream =
        DescribeStream({url, "application/dash+xml", text}, lookup, error);
    SONAVIRE_FUZZ_CHECK(stream.Joinable <= stream.SegmentsPresent);
    fuzz::TCountingSink sink;
    const TAssembleResult result = AssembleStream(stream, lookup, sink);
    SONAVIRE_FUZZ_CHECK(result.BytesWritten == sink.Total);
    return 0;
}
