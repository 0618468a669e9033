#include "stream/StreamSlots.h"

#include "stream/StreamJoiner.h"

#include <algorithm>
#include <cmath>

namespace sonavire {

void AddStreamNote(std::string& note, std::string_view what) {
    if (what.empty() || note.size() > 2000) {
        return;
    }
    if (!note.empty()) {
        note += "; ";
    }
    note += what;
}

int TDescriber::AddInit(const std::string& url, const TByteRange& range) {
    for (std::size_t i = 0; i < out_.Inits.size(); ++i) {
        if (out_.Inits[i].Url == url && out_.Inits[i].Range == range) {
            return static_cast<int>(i);
        }
    }
    TStreamPart part{url, range, false};
    part.Present = PartPresent(lookup_, part);
    out_.Inits.push_back(part);
    return static_cast<int>(out_.Inits.size()) - 1;
}

void TDescriber::Slots(std::vector<TCandidate>& group, double offset) {
    if (group.empty()) {
        return;
    }
    // The highest bandwidth first; its timeline sets the slots.
    std::stable_sort(group.begin(), group.end(), [&](const TCandidate& a, const TCandidate& b) {
        return Bandwidth(a) > Bandwidth(b);
    });
    std::size_t reference = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (group[i].Segments.size() > group[reference].Segments.size() * 2) {
            reference = i; // a variant much shorter than another is not the timeline
        }
    }
    for (TCandidate& candidate : group) {
        for (TStreamSegment& segment : candidate.Segments) {
            out_.MemberUrls.push_back(segment.Url);
        }
    }
    std::vector<std::size_t> cursor(group.size(), 0);
    const bool firstGroup = out_.Segments.empty();
    for (std::size_t slotIndex = 0; slotIndex < group[reference].Segments.size(); ++slotIndex) {
        const TStreamSegment& slot = group[reference].Segments[slotIndex];
        const double tolerance = std::max(0.1, slot.Duration * 0.25);
        const TStreamSegment* chosen = nullptr;
        const TStreamSegment* firstPresent = nullptr;
        for (std::size_t c = 0; c < group.size(); ++c) {
            auto& segments = group[c].Segments;
            std::size_t& at = cursor[c];
            while (at < segments.size() && segments[at].Start < slot.Start - tolerance) {
                ++at;
            }
            if (at >= segments.size() || std::fabs(segments[at].Start - slot.Start) > tolerance) {
                continue;
            }
            TStreamSegment& candidate = segments[at];
            if (!candidate.Present || !PartPresent(lookup_, candidate) ||
                (candidate.Init >= 0 &&
                 !out_.Inits[static_cast<std::size_t>(candidate.Init)].Present)) {
                candidate.Present = false;
                continue;
            }
            if (firstPresent == nullptr) {
                firstPresent = &candidate;
            }
            if (!joining_ || Follows(candidate)) {
                chosen = &candidate;
                break;
            }
        }
        TStreamSegment taken = chosen != nullptr         ? *chosen
                               : firstPresent != nullptr ? *firstPresent
                                                         : slot;
        taken.Present = chosen != nullptr || firstPresent != nullptr;
        taken.Start = slot.Start + offset;
        if (!firstGroup && slotIndex == 0) {
            taken.Discontinuity = true; // a new period
        }
        if (taken.Present) {
            ++out_.SegmentsPresent;
        }
        const bool startsJoin = out_.Segments.empty();
        if (joining_) {
            const bool joins = chosen != nullptr && (startsJoin || !taken.Discontinuity);
            if (joins) {
                ++out_.Joinable;
                previous_ = taken;
                const TStreamContainerRow& row = ContainerRow(Container);
                if (!joinKey_.Known() && !row.InitSegment && row.Framing != TStreamFraming::AsIs) {
                    joinKey_ = SegmentKey(taken); // the frames' key the join goes on with
                }
            } else {
                joining_ = false;
                if (taken.Present && chosen == nullptr) {
                    AddStreamNote(out_.Note, "slot " + std::to_string(out_.Segments.size() + 1) +
                                                 " cannot follow the one before (another codec)");
                } else if (taken.Present) {
                    AddStreamNote(out_.Note, "a discontinuity at slot " +
                                                 std::to_string(out_.Segments.size() + 1));
                }
            }
        }
        out_.Duration += slot.Duration;
        out_.Segments.push_back(std::move(taken));
    }
}

bool TDescriber::Follows(const TStreamSegment& next) {
    if (out_.Segments.empty()) {
        return true;
    }
    const TStreamSegment& before = previous_;
    const TStreamContainerRow& row = ContainerRow(Container);
    if (next.Track == before.Track && next.Init == before.Init) {
        if (row.InitSegment || row.Framing == TStreamFraming::AsIs) {
            return true; // one initialization segment: one key
        }
        // Frames: each segment's first frames tell its codec, which may change within one
        // variant. A segment whose frames cannot be told (none, or not cached) is no change.
        const TAudioKey b = SegmentKey(next);
        return !b.Known() || !joinKey_.Known() || joinKey_ == b;
    }
    if (row.InitSegment) {
        if (next.Init == before.Init) {
            return true;
        }
        const TAudioKey a = InitKey(before.Init);
        const TAudioKey b = InitKey(next.Init);
        return a.Known() && a == b;
    }
    const TAudioKey a = joinKey_.Known() ? joinKey_ : SegmentKey(before);
    const TAudioKey b = SegmentKey(next);
    return a.Known() && a == b;
}

TAudioKey TDescriber::InitKey(int init) {
    if (init < 0) {
        return {};
    }
    auto it = initKeys_.find(init);
    if (it == initKeys_.end()) {
        std::string bytes, error;
        TAudioKey key;
        const auto initKey = ContainerRow(Container).InitKey;
        const TStreamPart& part = out_.Inits[static_cast<std::size_t>(init)];
        if (initKey != nullptr && ReadSmallPart(lookup_, part, kMaxInitBytes, bytes, error)) {
            key = initKey(bytes);
        }
        it = initKeys_.emplace(init, key).first;
    }
    return it->second;
}

TAudioKey TDescriber::SegmentKey(const TStreamSegment& segment) {
    const std::string id = segment.Url + "#" + std::to_string(segment.Range.Offset);
    auto it = segmentKeys_.find(id);
    if (it == segmentKeys_.end()) {
        if (segmentKeys_.size() >= kKeptSegmentKeys) {
            segmentKeys_.clear(); // the keys of the slots around the one being chosen matter
        }
        const TStreamFraming framing = ContainerRow(Container).Framing;
        it = segmentKeys_.emplace(id, ProbeSegmentKey(lookup_, keys_, segment, framing)).first;
    }
    return it->second;
}

TAudioCodec TDescriber::FirstAudio() {
    if (out_.Segments.empty() || !out_.Segments[0].Present) {
        return TAudioCodec::Unknown;
    }
    const TStreamContainerRow& row = ContainerRow(Container);
    if (row.InitSegment) {
        return InitKey(out_.Segments[0].Init).Audio;
    }
    return row.Framing != TStreamFraming::AsIs ? SegmentKey(out_.Segments[0]).Audio
                                               : TAudioCodec::Unknown;
}

} // namespace sonavire
