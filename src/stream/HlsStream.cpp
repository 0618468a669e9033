#include "stream/HlsStream.h"

#include "cache/BodyCopy.h"
#include "stream/HlsPlaylist.h"
#include "stream/StreamJoiner.h"
#include "stream/StreamSlots.h"

#include <algorithm>

namespace sonavire {
namespace {

constexpr std::size_t kProbeBytes = 256 * 1024; // what a probe reads of a segment at most

// The most media playlists one master playlist has read, and their text together.
constexpr std::size_t kMaxStreamPlaylists = 64;
constexpr std::size_t kMaxStreamPlaylistBytes = 4 * kMaxPlaylistBytes;

// Adds the segments of an HLS media playlist as a candidate of `track`.
void AddHls(TDescriber& describer, TStreamDescription& out, const THlsPlaylist& playlist, int track,
            std::vector<TCandidate>& group) {
    TCandidate candidate;
    candidate.Track = track;
    std::vector<int> mapIndex;
    for (const THlsMap& map : playlist.Maps) {
        mapIndex.push_back(describer.AddInit(map.Url, map.Range));
    }
    for (const THlsSegment& s : playlist.Segments) {
        TStreamSegment segment =
            SegmentOf(s, track,
                      s.Map >= 0 && static_cast<std::size_t>(s.Map) < mapIndex.size()
                          ? mapIndex[static_cast<std::size_t>(s.Map)]
                          : -1);
        segment.Discontinuity = s.Discontinuity;
        switch (s.Key.Method) {
        case THlsKeyMethod::None:
            break;
        case THlsKeyMethod::Aes128:
            if (!s.Key.IdentityFormat || s.Key.Url.empty() ||
                describer.Keys().Get(s.Key.Url) == nullptr) {
                segment.Locked = true;
            } else {
                segment.Aes128 = true;
                segment.KeyUrl = s.Key.Url;
                if (s.Key.HasIv) {
                    segment.Iv = s.Key.Iv;
                } else {
                    // The media sequence number as a 128-bit big-endian number.
                    segment.Iv.fill(0);
                    for (int i = 0; i < 8; ++i) {
                        segment.Iv[15 - static_cast<std::size_t>(i)] = static_cast<unsigned char>(
                            static_cast<std::uint64_t>(s.Sequence) >> (8 * i));
                    }
                }
            }
            break;
        default:
            segment.Locked = true;
            break;
        }
        if (!s.Key.Url.empty() && (out.MemberUrls.empty() || out.MemberUrls.back() != s.Key.Url)) {
            out.MemberUrls.push_back(s.Key.Url); // once a run of segments under one key
        }
        segment.Present = !s.Gap; // looked up when the slot is chosen
        candidate.Segments.push_back(std::move(segment));
    }
    group.push_back(std::move(candidate));
}

bool IsAudioOnlyCodecs(std::string_view codecs) {
    if (codecs.empty()) {
        return true; // not said: taken as a candidate
    }
    for (const std::string_view video : {"avc", "hvc", "hev", "vp0", "vp8", "vp9", "av01", "dvh"}) {
        if (codecs.find(video) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The first bytes of the first cached segment of the candidates, for sniffing.
bool FirstSegmentHead(TResourceLookup& lookup, TKeyStore& keys,
                      const std::vector<TCandidate>& group, std::string& head) {
    for (const TCandidate& candidate : group) {
        for (const TStreamSegment& segment : candidate.Segments) {
            if (!segment.Present || segment.Locked || !PartPresent(lookup, segment)) {
                continue;
            }
            TStringSink sink(head, kProbeBytes);
            TJoiner joiner(TStreamFraming::AsIs, sink);
            std::string error;
            const TAesKey* key = segment.Aes128 ? keys.Get(segment.KeyUrl) : nullptr;
            if (segment.Aes128 && key == nullptr) {
                continue;
            }
            if (!joiner.Begin(key, segment.Iv)) {
                continue;
            }
            if (ReadPart(lookup, segment, joiner, error) == TPartStatus::Ok && segment.Aes128) {
                joiner.End(); // the last block, held back for its padding
            }
            joiner.Finish();
            return !head.empty();
        }
    }
    return false;
}

} // namespace

bool LoadHls(const TPlaylistResource& playlist, TResourceLookup& lookup, TStreamDescription& out,
             std::string& error) {
    // One budget for the master playlist and every media playlist it reads.
    THlsBudget budget;
    THlsPlaylist parsed;
    if (!ParseHlsPlaylist(playlist.Body, playlist.Url, parsed, error, &budget)) {
        return false;
    }
    out.Cut = parsed.Cut;
    AddStreamNote(out.Note, parsed.Warning);
    TDescriber describer(lookup, out);
    std::vector<TCandidate> group;
    bool live = false;
    if (!parsed.Master) {
        out.Tracks.push_back({playlist.Url, 0, {}});
        AddHls(describer, out, parsed, 0, group);
        live = !parsed.EndList && parsed.PlaylistType != "VOD";
    } else {
        // The candidates: audio renditions of their own when there are any (the variants then
        // carry the picture), those of one language and name (the default one's), each as
        // fast as the fastest variant using its group; else the audio-only variants, or all
        // variants when none is (the audio is taken out of their transport streams).
        struct TSource {
            std::string Url;
            std::int64_t Bandwidth;
            std::string Codecs;
        };
        std::vector<TSource> sources;
        const THlsRendition* chosen = nullptr;
        for (const THlsRendition& rendition : parsed.Renditions) {
            if (rendition.Type == "AUDIO" && !rendition.Url.empty() &&
                (chosen == nullptr || (rendition.Default && !chosen->Default))) {
                chosen = &rendition;
            }
        }
        if (chosen != nullptr) {
            for (const THlsRendition& rendition : parsed.Renditions) {
                if (rendition.Type != "AUDIO" || rendition.Url.empty() ||
                    rendition.Name != chosen->Name || rendition.Language != chosen->Language) {
                    continue;
                }
                std::int64_t bandwidth = 0;
                for (const THlsVariant& variant : parsed.Variants) {
                    if (variant.AudioGroup == rendition.GroupId) {
                        bandwidth = std::max(bandwidth, variant.Bandwidth);
                    }
                }
                sources.push_back({rendition.Url, bandwidth, {}});
            }
        } else {
            bool anyAudioOnly = false;
            for (const THlsVariant& variant : parsed.Variants) {
                anyAudioOnly = anyAudioOnly || IsAudioOnlyCodecs(variant.Codecs);
            }
            for (const THlsVariant& variant : parsed.Variants) {
                if (!anyAudioOnly || IsAudioOnlyCodecs(variant.Codecs)) {
                    sources.push_back({variant.Url, variant.Bandwidth, variant.Codecs});
                }
            }
        }
        // A media playlist named by several variants (or renditions) is one candidate, read
        // once, as fast as the fastest of them: its segments are the same whoever names them.
        std::vector<TSource> distinct;
        for (TSource& source : sources) {
            auto same = std::find_if(distinct.begin(), distinct.end(),
                                     [&](const TSource& d) { return d.Url == source.Url; });
            if (same == distinct.end()) {
                distinct.push_back(std::move(source));
            } else {
                same->Bandwidth = std::max(same->Bandwidth, source.Bandwidth);
            }
        }
        bool anyLoaded = false;
        std::size_t read = 0, textBytes = 0;
        for (const TSource& source : distinct) {
            out.MemberUrls.push_back(source.Url);
            if (read >= kMaxStreamPlaylists || textBytes >= kMaxStreamPlaylistBytes ||
                budget.Segments == 0) {
                out.Cut = true; // the stream's bound: no more playlists are read
                continue;
            }
            TCacheEntry entry;
            std::string body, why;
            THlsPlaylist media;
            if (!lookup.Find(source.Url, entry) || !ReadPlaylistBody(entry, body, why)) {
                continue;
            }
            ++read;
            textBytes += body.size();
            const bool parsedMedia = ParseHlsPlaylist(body, source.Url, media, why, &budget);
            out.Cut = out.Cut || media.Cut;
            if (!parsedMedia || media.Master || (media.Cut && media.Segments.empty())) {
                continue;
            }
            const int track = static_cast<int>(out.Tracks.size());
            out.Tracks.push_back({source.Url, source.Bandwidth, source.Codecs});
            AddHls(describer, out, media, track, group);
            live = live || (!media.EndList && media.PlaylistType != "VOD");
            anyLoaded = true;
        }
        if (!anyLoaded) {
            AddStreamNote(out.Note, "no variant playlist is in the cache");
        }
        if (out.Cut) {
            AddStreamNote(out.Note, "the stream's bound (" + std::to_string(kMaxStreamPlaylists) +
                                        " playlists, " + std::to_string(kMaxPlaylistSegments) +
                                        " segments) was reached: the rest was left out");
        }
    }
    // The container: the one of initialization segments when the segments have one, else what
    // their bytes show, else what their URLs suggest.
    bool anyMap = false;
    for (const TCandidate& c : group) {
        for (const TStreamSegment& s : c.Segments) {
            anyMap = anyMap || s.Init >= 0;
        }
    }
    std::string head;
    if (anyMap) {
        describer.Container = InitSegmentContainer();
    } else if (FirstSegmentHead(lookup, describer.Keys(), group, head)) {
        describer.Container = SniffContainer(head);
    }
    if (describer.Container == TStreamContainer::Unknown && !group.empty() &&
        !group[0].Segments.empty()) {
        describer.Container = ContainerFromUrl(group[0].Segments[0].Url);
    }
    out.Container = describer.Container;
    describer.Slots(group, 0);
    if (live) {
        out.State = TStreamState::Live;
    }
    out.Audio = describer.FirstAudio();
    return true;
}

} // namespace sonavire
