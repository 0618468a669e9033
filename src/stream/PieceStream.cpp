#include "stream/PieceStream.h"

#include "stream/StreamParts.h"
#include "stream/StreamSlots.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace sonavire {
namespace {

struct TPiece {
    TPieceUrl Name;
    const TPieceCandidate* Candidate = nullptr;
};

// A slot the cache holds nothing of: a gap between pieces, or the missing tail.
TStreamSegment MissingSlot() {
    TStreamSegment slot;
    slot.Present = false;
    return slot;
}

} // namespace

TStreamDescription GroupPieces(const std::string& leadUrl, std::vector<TPieceCandidate> pieces) {
    TStreamDescription out;
    try {
        const TPieceUrl lead = ParsePieceUrl(leadUrl);
        if (!lead.IsPiece) {
            return out;
        }
        out.Url = leadUrl;
        out.Kind = TStreamKind::Pieces;
        out.State = TStreamState::Partial;
        TStreamTrack track;
        track.PlaylistUrl = leadUrl;
        out.Tracks.push_back(std::move(track));

        std::vector<TPiece> group;
        group.reserve(std::min(pieces.size(), kMaxPieces + 1));
        for (const TPieceCandidate& candidate : pieces) {
            TPieceUrl name = ParsePieceUrl(candidate.Url);
            if (name.IsPiece && name.GroupKey == lead.GroupKey) {
                group.push_back({std::move(name), &candidate});
            }
        }
        const auto byStart = [](const TPiece& a, const TPiece& b) {
            // The earlier start first; of two starting together the longer, then by URL so that
            // the order never depends on the order found.
            return std::tuple(a.Name.First, -a.Name.Last, std::string_view(a.Candidate->Url)) <
                   std::tuple(b.Name.First, -b.Name.Last, std::string_view(b.Candidate->Url));
        };
        if (group.size() > kMaxPieces) {
            std::nth_element(group.begin(), group.begin() + kMaxPieces, group.end(), byStart);
            group.resize(kMaxPieces);
            out.Cut = true;
            AddStreamNote(out.Note,
                          "only the first " + std::to_string(kMaxPieces) + " pieces are taken");
        }
        std::sort(group.begin(), group.end(), byStart);

        // The whole length: the URLs' "clen=" (one for the group, as it is part of its key),
        // else the first total a piece's response states.
        std::int64_t total = lead.Total;
        for (const TPiece& piece : group) {
            if (total >= 0) {
                break;
            }
            const std::int64_t stated = piece.Candidate->StatedTotal;
            if (stated > 0 && stated <= kMaxPieceOffset) {
                total = stated;
            }
        }

        std::int64_t end = 0; // the bytes from 0 the slots so far cover
        for (const TPiece& piece : group) {
            out.MemberUrls.push_back(piece.Candidate->Url);
            if (total >= 0 && piece.Name.First >= total) {
                continue; // past the stated end: no byte of the resource
            }
            const std::int64_t pieceEnd =
                total >= 0 ? std::min(piece.Name.Last + 1, total) : piece.Name.Last + 1;
            if (piece.Candidate->Bytes != pieceEnd - piece.Name.First) {
                continue; // not all there, or not the bytes its range names: a missing piece
            }
            if (pieceEnd <= end) {
                continue; // its bytes are joined already
            }
            if (piece.Name.First > end) {
                out.Segments.push_back(MissingSlot());
            }
            TStreamSegment slot;
            slot.Url = piece.Candidate->Url;
            slot.Present = true;
            // The bytes counted, always as a range (a piece answered with a Content-Range is no
            // whole entry); of one that overlaps what is joined, only its bytes past that.
            const std::int64_t from = std::max(piece.Name.First, end);
            slot.Range.Offset = from - piece.Name.First;
            slot.Range.Length = pieceEnd - from;
            out.Segments.push_back(std::move(slot));
            ++out.SegmentsPresent;
            end = pieceEnd;
        }
        if (total < 0 || end < total) {
            // The tail is not cached, or how long the resource is cannot be told.
            out.Segments.push_back(MissingSlot());
        }
        while (out.Joinable < out.Segments.size() && out.Segments[out.Joinable].Present) {
            ++out.Joinable;
        }
        std::sort(out.MemberUrls.begin(), out.MemberUrls.end());
        out.MemberUrls.erase(std::unique(out.MemberUrls.begin(), out.MemberUrls.end()),
                             out.MemberUrls.end());
        if (out.Joinable == out.Segments.size() && !out.Cut) {
            out.State = TStreamState::Complete;
        }
    } catch (...) {
        TStreamDescription none;
        none.Url = leadUrl;
        return none;
    }
    return out;
}

TPieceCandidate PieceCandidate(const TCacheEntry& entry) {
    TPieceCandidate candidate;
    candidate.Url = entry.Url;
    // A piece answered with a Content-Range is partial as an entry (its total is the whole
    // resource's); whether it holds all its range's bytes is told by their count.
    if (entry.State != TEntryState::Writing && !HasCoding(entry)) {
        candidate.Bytes = entry.ContiguousSize();
    }
    if (entry.TotalSize > entry.ContiguousSize()) {
        candidate.StatedTotal = entry.TotalSize;
    }
    return candidate;
}

bool IsPieceEntry(const TCacheEntry& entry) {
    return ParsePieceUrl(entry.Url).IsPiece;
}

bool LeadsItsPieces(const TCacheEntry& entry) {
    const TPieceUrl name = ParsePieceUrl(entry.Url);
    return name.IsPiece && name.First == 0;
}

TStreamDescription DescribePieces(const TCacheEntry& entry, TAudioFormat format,
                                  TResourceLookup& lookup) {
    try {
        const TPieceUrl name = ParsePieceUrl(entry.Url);
        if (!name.IsPiece) {
            return {};
        }
        std::vector<TPieceCandidate> candidates;
        candidates.push_back(PieceCandidate(entry));
        for (const TCacheEntry& piece : lookup.FindPieces(name.GroupKey)) {
            if (piece.Url != entry.Url) {
                candidates.push_back(PieceCandidate(piece));
            }
        }
        TStreamDescription stream = GroupPieces(entry.Url, std::move(candidates));
        stream.PiecesFormat = format;
        return stream;
    } catch (...) {
        return {};
    }
}

} // namespace sonavire
