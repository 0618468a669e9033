#include "stream/SegmentStream.h"

#include "media/MediaSegments.h"
#include "stream/StreamSlots.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace sonavire {
namespace {

// The words and numbers of a URL's name (its last path step, the extension dropped) and query,
// for telling which of several inits a segment goes with. Of a segment's, its last number (its
// place in the stream) is left out: "chunk-1-00005.m4s" gives "chunk" and "1", which it shares
// with "init-1.mp4" and not with "init-0.mp4".
std::set<std::string> NameTokens(std::string_view url, bool segment) {
    const std::size_t query = url.find('?');
    const std::size_t slash = url.substr(0, query).rfind('/');
    std::string name(slash == std::string_view::npos ? url.substr(0, query)
                                                     : url.substr(slash + 1, query - slash - 1));
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    if (query != std::string_view::npos) {
        name += "&" + std::string(url.substr(query + 1));
    }
    std::vector<std::string> tokens;
    std::string token;
    int kind = 0; // 1 letters, 2 digits
    std::size_t lastNumber = std::string::npos;
    const auto end = [&] {
        if (!token.empty() && tokens.size() < 64) {
            if (kind == 2) {
                // Numbers compare by value: "00001" and "1" are one token.
                const std::size_t nonZero = token.find_first_not_of('0');
                token = nonZero == std::string::npos ? "0" : token.substr(nonZero);
                lastNumber = tokens.size();
            }
            tokens.push_back(std::move(token));
        }
        token.clear();
    };
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const int now = std::isalpha(u) != 0 ? 1 : std::isdigit(u) != 0 ? 2 : 0;
        if (now != kind) {
            end();
        }
        kind = now;
        if (now != 0) {
            token += static_cast<char>(std::tolower(u));
        }
    }
    end();
    if (segment && lastNumber != std::string::npos) {
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(lastNumber));
    }
    return {tokens.begin(), tokens.end()};
}

std::size_t SharedTokens(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::size_t shared = 0;
    for (const std::string& token : a) {
        shared += b.count(token);
    }
    return shared;
}

// What an init says its segments must match.
struct TInitFacts {
    TStreamContainer Container = TStreamContainer::Unknown;
    TFmp4InitInfo Mp4;
    TWebmHeaderInfo Webm;
};

bool ReadInit(std::string_view bytes, TInitFacts& facts) {
    facts = {};
    if (ReadFmp4Init(bytes, facts.Mp4)) {
        facts.Container = TStreamContainer::Fmp4;
    } else if (ReadWebmHeader(bytes, facts.Webm)) {
        facts.Container = TStreamContainer::WebM;
    }
    return facts.Container != TStreamContainer::Unknown;
}

// A media segment's place in time, in the init's ticks.
struct TTimed {
    std::size_t Index = 0; // into the resources
    std::uint64_t Start = 0;
    std::uint64_t End = 0;
    bool EndKnown = false;
    std::uint32_t Sequence = 0; // fMP4's mfhd; 0 for WebM
    std::uint64_t Tolerance = 0;
    // WebM: the last block's time, when all of the cluster was read, and the step between its
    // blocks (0 for a cluster of one block: the stream's step is taken then).
    std::uint64_t LastBlock = 0;
    bool LastKnown = false;
    std::uint64_t Step = 0;
};

// Whether `head` is a media segment of the init `facts`, and where it lies.
bool Place(const TInitFacts& facts, std::string_view head, TTimed& timed) {
    if (facts.Container == TStreamContainer::Fmp4) {
        TFmp4FragmentInfo fragment;
        if (!IsFmp4MediaSegment(head) ||
            !ReadFmp4Fragment(head, facts.Mp4.TrackId, facts.Mp4.DefaultDuration, fragment) ||
            (fragment.Timescale != 0 && fragment.Timescale != facts.Mp4.Timescale)) {
            return false;
        }
        timed.Start = fragment.BaseTime;
        timed.EndKnown =
            fragment.Duration > 0 &&
            fragment.Duration <= std::numeric_limits<std::uint64_t>::max() - fragment.BaseTime;
        timed.End = timed.EndKnown ? fragment.BaseTime + fragment.Duration : 0;
        timed.Sequence = fragment.Sequence;
        // Less than an AAC frame at any rate: 10 ms.
        timed.Tolerance = std::max<std::uint64_t>(1, facts.Mp4.Timescale / 100);
        return true;
    }
    if (facts.Container == TStreamContainer::WebM) {
        TWebmClusterInfo cluster;
        if (!ReadWebmCluster(head, cluster) ||
            (cluster.Track != 0 && cluster.Track != facts.Webm.AudioTrack)) {
            return false;
        }
        const std::uint64_t tenMs = std::max<std::uint64_t>(1, 10000000 / facts.Webm.TimecodeScale);
        const std::uint64_t step =
            static_cast<std::uint64_t>(std::max<std::int64_t>(cluster.Step, 0));
        const std::uint64_t last =
            static_cast<std::uint64_t>(std::max<std::int64_t>(cluster.LastBlock, 0));
        timed.Start = cluster.Timecode;
        timed.LastKnown =
            cluster.Whole && cluster.LastBlock >= 0 && cluster.Timecode < (std::uint64_t{1} << 62);
        timed.LastBlock = timed.LastKnown ? cluster.Timecode + last : 0;
        timed.Step = step;
        timed.EndKnown = timed.LastKnown && step > 0;
        timed.End = timed.EndKnown ? timed.LastBlock + step : 0;
        timed.Tolerance = std::max(tenMs, step);
        return true;
    }
    return false;
}

double SecondsPerTick(const TInitFacts& facts) {
    return facts.Container == TStreamContainer::Fmp4
               ? 1.0 / static_cast<double>(facts.Mp4.Timescale)
               : static_cast<double>(facts.Webm.TimecodeScale) / 1e9;
}

double StatedDuration(const TInitFacts& facts) {
    return facts.Container == TStreamContainer::Fmp4 ? facts.Mp4.Duration : facts.Webm.Duration;
}

// Whether the last segment is shorter than the typical one before it (their median), by more
// than a twentieth of it: the end of a stream cut into pieces of one length.
bool ShortLast(const std::vector<TStreamSegment>& segments) {
    if (segments.size() < 2 || segments.back().Duration <= 0) {
        return false;
    }
    std::vector<double> durations;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].Duration > 0) {
            durations.push_back(segments[i].Duration);
        }
    }
    if (durations.empty()) {
        return false;
    }
    std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
    const double typical = durations[durations.size() / 2];
    return segments.back().Duration < typical * 0.95;
}

} // namespace

TStreamContainer SegmentInitContainer(std::string_view bytes) {
    TInitFacts facts;
    return ReadInit(bytes, facts) ? facts.Container : TStreamContainer::Unknown;
}

bool IsMediaSegmentHead(std::string_view head) {
    return IsFmp4MediaSegment(head) || IsWebmCluster(head);
}

std::string_view UrlFolder(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = url.find("://");
    const std::size_t pathAt = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (pathAt == std::string_view::npos) {
        return url;
    }
    return url.substr(0, url.rfind('/') + 1);
}

bool LoadSegments(const TSegmentResource& init, std::span<const TSegmentResource> otherInits,
                  std::span<const TSegmentResource> resources, TStreamDescription& out,
                  std::string& error) {
    out = {};
    out.Url = init.Url;
    TInitFacts facts;
    if (!ReadInit(init.Head, facts)) {
        error = "not an initialization segment";
        return false;
    }
    // The other inits of the same container, for the segments that would match several.
    std::vector<std::pair<TInitFacts, std::set<std::string>>> rivals;
    for (const TSegmentResource& other : otherInits) {
        TInitFacts otherFacts;
        if (other.Url != init.Url && ReadInit(other.Head, otherFacts) &&
            otherFacts.Container == facts.Container) {
            rivals.emplace_back(otherFacts, NameTokens(other.Url, false));
            if (rivals.size() >= 64) {
                break;
            }
        }
    }
    const std::set<std::string> ownTokens = NameTokens(init.Url, false);

    std::vector<TTimed> timed;
    std::size_t looked = 0;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const TSegmentResource& resource = resources[i];
        if (resource.Url == init.Url) {
            continue;
        }
        if (++looked > kMaxFolderSegments) {
            out.Cut = true;
            break;
        }
        TTimed place;
        if (!Place(facts, resource.Head, place)) {
            continue;
        }
        if (!rivals.empty()) {
            const std::set<std::string> tokens = NameTokens(resource.Url, true);
            const std::size_t own = SharedTokens(ownTokens, tokens);
            bool taken = false;
            for (const auto& [rival, rivalTokens] : rivals) {
                TTimed ignored;
                if (SharedTokens(rivalTokens, tokens) > own &&
                    Place(rival, resource.Head, ignored)) {
                    taken = true; // the segment goes with the init whose name it shares more of
                    break;
                }
            }
            if (taken) {
                continue;
            }
        }
        place.Index = i;
        timed.push_back(place);
    }
    // By time; of one time, a segment all cached first, then by sequence number and URL.
    std::sort(timed.begin(), timed.end(), [&](const TTimed& a, const TTimed& b) {
        if (a.Start != b.Start) {
            return a.Start < b.Start;
        }
        const bool aPresent = resources[a.Index].Present, bPresent = resources[b.Index].Present;
        if (aPresent != bPresent) {
            return aPresent;
        }
        if (a.Sequence != b.Sequence) {
            return a.Sequence < b.Sequence;
        }
        return resources[a.Index].Url < resources[b.Index].Url;
    });

    // A cluster of one block ends a step of the stream's (the smallest of its clusters') after it.
    std::uint64_t streamStep = 0;
    for (const TTimed& t : timed) {
        if (t.Step > 0 && (streamStep == 0 || t.Step < streamStep)) {
            streamStep = t.Step;
        }
    }
    for (TTimed& t : timed) {
        if (!t.EndKnown && t.LastKnown && streamStep > 0) {
            t.EndKnown = true;
            t.End = t.LastBlock + streamStep;
            t.Tolerance = std::max(t.Tolerance, streamStep);
        }
    }

    out.Kind = TStreamKind::Segments;
    out.Container = facts.Container;
    out.Tracks.push_back({init.Url, 0, {}});
    out.Inits.push_back({init.Url, {}, init.Present});
    const TStreamContainerRow& row = ContainerRow(facts.Container);
    if (row.InitKey != nullptr) {
        out.Audio = row.InitKey(init.Head).Audio;
    }
    const double perTick = SecondsPerTick(facts);
    bool joining = init.Present;
    if (!joining) {
        AddStreamNote(out.Note, "the initialization segment is not all in the cache");
    }
    std::size_t duplicates = 0;
    const TTimed* previous = nullptr;
    for (const TTimed& t : timed) {
        if (previous != nullptr && t.Start == previous->Start) {
            ++duplicates; // the same time again: the same segment under another URL
            continue;
        }
        if (out.Segments.size() >= kMaxFolderSegments) {
            out.Cut = true;
            break;
        }
        const TSegmentResource& resource = resources[t.Index];
        TStreamSegment segment;
        segment.Url = resource.Url;
        segment.Start = static_cast<double>(t.Start) * perTick;
        segment.Duration = t.EndKnown ? static_cast<double>(t.End - t.Start) * perTick : 0;
        segment.Init = 0;
        segment.Present = resource.Present;
        if (joining) {
            std::string why;
            if (!resource.Present) {
                why = "segment " + std::to_string(out.Segments.size() + 1) +
                      " is not all in the cache";
            } else if (previous != nullptr && previous->EndKnown &&
                       t.Start > previous->End + t.Tolerance) {
                why = "a gap before segment " + std::to_string(out.Segments.size() + 1);
            } else if (previous != nullptr && previous->EndKnown &&
                       t.Start + t.Tolerance < previous->End) {
                why = "segment " + std::to_string(out.Segments.size() + 1) +
                      " overlaps the one before";
            } else if (previous != nullptr && t.Sequence != 0 && previous->Sequence != 0 &&
                       t.Sequence <= previous->Sequence) {
                why = "the sequence number of segment " + std::to_string(out.Segments.size() + 1) +
                      " goes back";
            }
            if (why.empty()) {
                ++out.Joinable;
            } else {
                joining = false;
                AddStreamNote(out.Note, why);
            }
        }
        out.SegmentsPresent += resource.Present ? 1 : 0;
        out.MemberUrls.push_back(resource.Url);
        out.Segments.push_back(std::move(segment));
        previous = &t;
    }
    if (duplicates > 0) {
        AddStreamNote(out.Note, std::to_string(duplicates) + " segments of a time taken before");
    }
    out.MemberUrls.push_back(init.Url);
    std::sort(out.MemberUrls.begin(), out.MemberUrls.end());
    out.MemberUrls.erase(std::unique(out.MemberUrls.begin(), out.MemberUrls.end()),
                         out.MemberUrls.end());

    // Complete: joined from time 0 to the end, as far as the init tells where that is.
    const double stated = StatedDuration(facts);
    bool whole = !out.Segments.empty() && out.Joinable == out.Segments.size() && !out.Cut;
    if (whole) {
        const TTimed& first = timed.front();
        if (first.Start > first.Tolerance) {
            whole = false;
            AddStreamNote(out.Note, "the first segments are not in the cache");
        }
    }
    double end = 0;
    if (previous != nullptr) {
        end = previous->EndKnown ? static_cast<double>(previous->End) * perTick
                                 : out.Segments.back().Start;
    }
    if (whole && stated > 0 && end + 0.1 < stated) {
        whole = false;
        AddStreamNote(out.Note, "the last segments are not in the cache");
    } else if (whole && stated <= 0 && !ShortLast(out.Segments)) {
        // Nothing says where the stream ends: a stream cut into pieces of one length ends with
        // the piece that is left over, shorter than the others. Until such a piece is cached,
        // more may come.
        whole = false;
        AddStreamNote(out.Note, "no segment shorter than the others ends the stream yet");
    }
    out.Duration = stated > 0 ? stated : end;
    out.State = whole ? TStreamState::Complete : TStreamState::Partial;
    return true;
}

} // namespace sonavire
