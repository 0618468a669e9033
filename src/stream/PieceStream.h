// A resource fetched in pieces named by their URLs (cache/PieceUrl.h) as one track: the cached
// pieces of one group ordered by their first byte and joined as they are, overlaps cut, the
// whole length taken from the stated total ("clen=", a Content-Range total). It is described as
// a stream of kind Pieces, so that everything that takes a stream (the facts, the join, the
// claims on its parts, the copies) takes it: its segments are the pieces, a gap or the missing
// tail is a slot that is not cached, and it is complete only when the pieces reach the stated
// total without a gap. Every number a URL or a header states is checked: a piece whose cached
// body is not as long as its range says is taken as missing, pieces past the total are left
// out, and a group is described as far as kMaxPieces of its pieces (Cut, partial). Nothing here
// throws.
#pragma once

#include "cache/CacheEntry.h"
#include "cache/PieceUrl.h"
#include "stream/ResourceLookup.h"
#include "stream/StreamAssembler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sonavire {

// The most pieces of one group taken into a description (the segment bound of a playlist).
inline constexpr std::size_t kMaxPieces = kMaxPlaylistSegments;

// One cached piece as the grouping sees it.
struct TPieceCandidate {
    std::string Url;
    // The body bytes the cache holds of it, as they will be joined: -1 when they are not all
    // there (being written, cut short) or cannot be counted without decoding (a content coding).
    std::int64_t Bytes = -1;
    // The whole resource's length its response states (a Content-Range total larger than its
    // body); -1 when none.
    std::int64_t StatedTotal = -1;
};

// The pieces of the group of `leadUrl` (a piece URL) among `pieces` (pieces of other groups and
// URLs that name no piece are left out) as a stream of kind Pieces whose Url is `leadUrl`.
// Kind None when `leadUrl` names no piece. PiecesFormat is left to the caller.
TStreamDescription GroupPieces(const std::string& leadUrl, std::vector<TPieceCandidate> pieces);

// The candidate a cached entry is.
TPieceCandidate PieceCandidate(const TCacheEntry& entry);

// Whether the entry's URL names a piece (ParsePieceUrl), and whether it is the group's first
// (its range starts at byte 0), by which the group is listed.
bool IsPieceEntry(const TCacheEntry& entry);
bool LeadsItsPieces(const TCacheEntry& entry);

// The stream of the group `entry` is a piece of, its pieces found with `lookup` (FindPieces;
// `entry` itself counted as it was read), of format `format` (the first piece's). Kind None
// when `entry` is no piece.
TStreamDescription DescribePieces(const TCacheEntry& entry, TAudioFormat format,
                                  TResourceLookup& lookup);

} // namespace sonavire
