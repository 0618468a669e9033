// Slot choice: the alternatives of one track (HLS variants or renditions, DASH representations)
// as candidates, each time slot taken from the fastest candidate the cache holds that can follow
// the slot before (by the container's key: of the initialization segments, or of the segments'
// first frames), and the slots appended to the stream's description. Internal to the stream
// room; HlsStream and DashStream make the candidates.
#pragma once

#include "stream/StreamAssembler.h"
#include "stream/StreamParts.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// Adds `what` to a description's note ("; " between), as long as the note is short.
void AddStreamNote(std::string& note, std::string_view what);

// A slot's segment made from a playlist's or a manifest's entry (its URL, byte range, start and
// duration), of `track`, with the initialization segment `init` (-1: none).
template <typename TEntry> TStreamSegment SegmentOf(const TEntry& entry, int track, int init) {
    TStreamSegment segment;
    segment.Url = entry.Url;
    segment.Range = entry.Range;
    segment.Start = entry.Start;
    segment.Duration = entry.Duration;
    segment.Track = track;
    segment.Init = init;
    return segment;
}

struct TCandidate {
    int Track = 0;
    std::vector<TStreamSegment> Segments; // in time order, Start from the group's start
};

class TDescriber {
public:
    TDescriber(TResourceLookup& lookup, TStreamDescription& out)
        : lookup_(lookup), keys_(lookup), out_(out) {}

    // The index of the initialization segment in the description's Inits, added when new.
    int AddInit(const std::string& url, const TByteRange& range);

    // Chooses each time slot of a group of candidates (alternatives of one track) and appends
    // the slots to the description, their starts moved by `offset`.
    void Slots(std::vector<TCandidate>& group, double offset);

    // The codec, as far as the first slot tells (when the cache holds it): its initialization
    // segment's key, or the key of its first frames.
    TAudioCodec FirstAudio();

    TAudioKey SegmentKey(const TStreamSegment& segment);
    TKeyStore& Keys() { return keys_; }

    TStreamContainer Container = TStreamContainer::Unknown;

private:
    std::int64_t Bandwidth(const TCandidate& c) const {
        return out_.Tracks[static_cast<std::size_t>(c.Track)].Bandwidth;
    }
    // Whether `next` can follow the slot chosen before it.
    bool Follows(const TStreamSegment& next);
    TAudioKey InitKey(int init);

    TResourceLookup& lookup_;
    TKeyStore keys_;
    TStreamDescription& out_;
    bool joining_ = true;
    TStreamSegment previous_;
    std::map<int, TAudioKey> initKeys_;
    std::map<std::string, TAudioKey> segmentKeys_;
    static constexpr std::size_t kKeptSegmentKeys = 4096;
    // The key of the frames joined so far (framed containers), once one is known.
    TAudioKey joinKey_;
};

} // namespace sonavire
