// Pieces named by their URL: web players that fetch a resource in byte ranges often put the range
// in the URL instead of a Range header ("…/t.m4s?itag=140&clen=115681&range=0-32767", a
// "/range/0-32767/" path step), so that each piece is cached as a whole entry of its own. The URL
// with its range taken out names the resource the pieces are of (the group key); the range says
// which bytes of it the piece holds, and a "clen=" parameter states the resource's whole length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavire {

// The largest offset or length a URL may state (2^50 bytes); larger numbers are not believed.
inline constexpr std::int64_t kMaxPieceOffset = std::int64_t{1} << 50;

struct TPieceUrl {
    bool IsPiece = false;    // the URL names one readable range
    std::string GroupKey;    // the URL without its range
    std::int64_t First = 0;  // the range's first byte
    std::int64_t Last = 0;   // its last byte (inclusive), First <= Last
    std::int64_t Total = -1; // the whole resource's length ("clen="); -1 when not stated
};

// Reads the range a URL names: a query parameter "range=A-B" (also "range=bytes=A-B") or
// "bytes=A-B", or a path step "/range/A-B" (followed by '/', a query or the end). A URL that
// names no range, or more than one, or one that cannot be read (A > B, a number that is not all
// digits or passes kMaxPieceOffset) is no piece. The group key is the URL with that parameter
// (or path step) removed, everything else kept as it is; "clen=" stays in it, so pieces of
// differently stated lengths never mix. Never throws.
TPieceUrl ParsePieceUrl(std::string_view url);

// The resource's whole length a URL states ("clen=N" in its query, as ParsePieceUrl reads it),
// whether or not it names a range; -1 when it states none that can be read. An entry of such a
// URL whose body is shorter holds a part of the resource only. Never throws.
std::int64_t UrlStatedLength(std::string_view url);

} // namespace sonavire
