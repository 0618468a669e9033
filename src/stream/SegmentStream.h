// Segments that no playlist names, joined by what they hold: an initialization segment (fMP4 or
// WebM) and the media segments of its track found among the resources of its URL folder, ordered
// by their own times (an fMP4 fragment's base media decode time, its sequence number as a check;
// a WebM cluster's Timecode). The init stands for the stream as a playlist does: the stream is
// described by its URL, its segments joined after it as the stream room joins fMP4 and WebM.
#pragma once

#include "stream/StreamAssembler.h"

#include <span>
#include <string>
#include <string_view>

namespace sonavire {

// The most resources of one URL folder looked at for an init's segments, and the most segments
// a stream is made of; past them the stream is described as far as they reach (Cut).
inline constexpr std::size_t kMaxFolderSegments = 100000;
// The bytes of a resource's head read to tell a media segment and its time, and the most bytes
// of heads kept for one description (fMP4 heads are kept as far as their "moof" only; WebM
// clusters whole, for their blocks' times): past them the stream is cut.
inline constexpr std::size_t kSegmentHeadBytes = 64 * 1024;
inline constexpr std::size_t kSegmentHeadsBytes = 256 * 1024 * 1024;

// A resource that may be an initialization or a media segment.
struct TSegmentResource {
    std::string Url;
    std::string Head;     // its first bytes (all of an init), its content coding undone
    bool Present = false; // the cache holds all of it
};

// The container of an initialization segment (all of a resource's bytes): Fmp4 or WebM, else
// Unknown (also for a whole file that holds its media).
TStreamContainer SegmentInitContainer(std::string_view bytes);
// Whether a resource's first bytes are a media segment: an fMP4 fragment or a WebM cluster.
bool IsMediaSegmentHead(std::string_view head);

// The URL folder of a resource: its URL up to the last '/' of its path (the query dropped).
std::string_view UrlFolder(std::string_view url);

// Fills `out` (Kind Segments, Container Fmp4 or WebM) with the stream of the init `init`: of
// `resources` (the other resources of its URL folder), the media segments of its track (fMP4:
// the track id, and the time scale where a "sidx" states one; WebM: the track number), each
// taken by the one init among `init` and `otherInits` whose URL's name shares the most with its
// own. They are ordered by time; a segment that starts where the one before ends follows it,
// one of the same time as another is the same segment again (passed over), and the join stops
// at a gap, an overlap, a sequence number that goes back, or a segment not all cached. Complete
// when the join starts at time 0, has no gap, and reaches the duration the init states; an init
// that states none (a live muxer's) is complete once its last segment is shorter than the
// typical one (the piece left over at the end of a stream cut into pieces of one length), so a
// stream whose length is a whole number of segments stays partial. False (`error`) when `init`
// is no initialization segment.
bool LoadSegments(const TSegmentResource& init, std::span<const TSegmentResource> otherInits,
                  std::span<const TSegmentResource> resources, TStreamDescription& out,
                  std::string& error);

} // namespace sonavire
