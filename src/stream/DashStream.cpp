#include "stream/DashStream.h"

#include "stream/DashManifest.h"
#include "stream/StreamSlots.h"

#include <string_view>
#include <vector>

namespace sonavire {

bool LoadDash(const TPlaylistResource& playlist, TResourceLookup& lookup, TStreamDescription& out,
              std::string& error) {
    TDashManifest manifest;
    if (!ParseDashManifest(playlist.Body, playlist.Url, manifest, error)) {
        return false;
    }
    AddStreamNote(out.Note, manifest.Warning);
    out.Cut = manifest.Cut;
    TDescriber describer(lookup, out);
    std::vector<std::string_view> mimeTypes;
    std::vector<std::vector<TCandidate>> groups;
    std::vector<double> offsets;
    for (const TDashPeriod& period : manifest.Periods) {
        if (period.AudioSets.empty()) {
            continue;
        }
        // The adaptation set whose first segments the cache holds most of; the first on a tie.
        const TDashAdaptationSet* best = &period.AudioSets[0];
        std::size_t bestCount = 0;
        if (period.AudioSets.size() > 1) {
            for (const TDashAdaptationSet& set : period.AudioSets) {
                std::size_t count = 0;
                for (const TDashRepresentation& rep : set.Representations) {
                    for (std::size_t i = 0; i < rep.Segments.size() && i < 3; ++i) {
                        count +=
                            PartPresent(lookup, {rep.Segments[i].Url, rep.Segments[i].Range, false})
                                ? 1
                                : 0;
                    }
                }
                if (count > bestCount) {
                    best = &set;
                    bestCount = count;
                }
            }
        }
        std::vector<TCandidate> group;
        for (const TDashRepresentation& rep : best->Representations) {
            const int track = static_cast<int>(out.Tracks.size());
            out.Tracks.push_back({playlist.Url, rep.Bandwidth, rep.Codecs});
            mimeTypes.push_back(rep.MimeType);
            TCandidate candidate;
            candidate.Track = track;
            const int init = rep.HasInit ? describer.AddInit(rep.Init.Url, rep.Init.Range) : -1;
            if (rep.HasInit) {
                out.MemberUrls.push_back(rep.Init.Url);
            }
            for (const TDashSegment& s : rep.Segments) {
                TStreamSegment segment = SegmentOf(s, track, init);
                segment.Locked = rep.Protected;
                segment.Present = true;
                candidate.Segments.push_back(std::move(segment));
            }
            group.push_back(std::move(candidate));
        }
        groups.push_back(std::move(group));
        offsets.push_back(period.Start);
    }
    describer.Container = InitSegmentContainer(mimeTypes);
    out.Container = describer.Container;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        describer.Slots(groups[g], offsets[g]);
    }
    if (manifest.Dynamic) {
        out.State = TStreamState::Live;
    }
    out.Audio = describer.FirstAudio();
    if (manifest.Periods.empty() || groups.empty()) {
        AddStreamNote(out.Note, "the manifest has no audio representation");
    }
    return true;
}

} // namespace sonavire
