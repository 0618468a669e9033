// The grouping of pieces named by their URLs: each input line is "BYTES TOTAL URL" (a piece's
// cached body length and the total its response states, either of which may be missing or
// nonsense), the first line's URL the piece described. Every URL's reading must stay within its
// bounds, and the description must join only pieces whose cached bytes are what their ranges
// name, in order, without a byte twice or a gap inside the joined run.
#include "FuzzSupport.h"
#include "cache/PieceUrl.h"
#include "stream/PieceStream.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace sonavire;

std::int64_t Number(std::string_view& line) {
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word.empty() || word.size() > 12) {
        return -1;
    }
    std::int64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<TPieceCandidate> pieces;
    std::map<std::string, std::int64_t> bytes;
    for (std::size_t at = 0; at <= input.size();) {
        const std::size_t end = std::min(input.find('\n', at), input.size());
        std::string_view line = input.substr(at, end - at);
        at = end + 1;
        TPieceCandidate piece;
        piece.Bytes = Number(line);
        piece.StatedTotal = Number(line);
        piece.Url = std::string(line);
        if (bytes.contains(piece.Url)) {
            continue; // a cache holds one resource per URL
        }
        const TPieceUrl name = ParsePieceUrl(piece.Url);
        SONAVIRE_FUZZ_CHECK(UrlStatedLength(piece.Url) <= kMaxPieceOffset);
        if (name.IsPiece) {
            SONAVIRE_FUZZ_CHECK(0 <= name.First && name.First <= name.Last &&
                                name.Last <= kMaxPieceOffset);
            SONAVIRE_FUZZ_CHECK(name.Total <= kMaxPieceOffset);
            SONAVIRE_FUZZ_CHECK(name.GroupKey.size() < piece.Url.size());
        }
        bytes.emplace(piece.Url, piece.Bytes);
        pieces.push_back(std::move(piece));
    }
    if (pieces.empty()) {
        return 0;
    }
    const std::string lead = pieces.front().Url;
    const TStreamDescription stream = GroupPieces(lead, pieces);
    if (!stream.IsStream()) {
        SONAVIRE_FUZZ_CHECK(!ParsePieceUrl(lead).IsPiece);
        return 0;
    }
    SONAVIRE_FUZZ_CHECK(stream.Kind == TStreamKind::Pieces);
    SONAVIRE_FUZZ_CHECK(stream.Joinable <= stream.SegmentsPresent);
    SONAVIRE_FUZZ_CHECK(stream.SegmentsPresent <= stream.Segments.size());
    SONAVIRE_FUZZ_CHECK(stream.SegmentsPresent <= kMaxPieces);
    SONAVIRE_FUZZ_CHECK(stream.State != TStreamState::Complete ||
                        (stream.Joinable == stream.Segments.size() && !stream.Cut));
    // The joined run: from byte 0, each slot starting where the one before ended, each taking
    // bytes its piece holds.
    const std::string key = ParsePieceUrl(lead).GroupKey;
    std::int64_t end = 0;
    for (std::size_t i = 0; i < stream.Segments.size(); ++i) {
        const TStreamSegment& slot = stream.Segments[i];
        if (!slot.Present) {
            SONAVIRE_FUZZ_CHECK(i >= stream.Joinable);
            continue;
        }
        const TPieceUrl name = ParsePieceUrl(slot.Url);
        SONAVIRE_FUZZ_CHECK(name.IsPiece && name.GroupKey == key);
        const std::int64_t held = bytes.at(slot.Url);
        const std::int64_t offset = slot.Range.Whole() ? 0 : slot.Range.Offset;
        const std::int64_t length = slot.Range.Whole() ? held : slot.Range.Length;
        SONAVIRE_FUZZ_CHECK(held > 0 && held == std::min(held, name.Last - name.First + 1));
        SONAVIRE_FUZZ_CHECK(offset >= 0 && length > 0 && offset + length <= held);
        if (i < stream.Joinable) {
            SONAVIRE_FUZZ_CHECK(name.First + offset == end);
        } else {
            SONAVIRE_FUZZ_CHECK(name.First + offset >= end);
        }
        end = name.First + offset + length;
    }
    return 0;
}
