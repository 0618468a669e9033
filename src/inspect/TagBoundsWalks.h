// What TagBounds' walks share: the view as the tag reader will see it, and the walk of each
// format's tag structures (TagBoundsId3v2.cpp: ID3v2 tags and MPEG audio; TagBoundsWalks.cpp:
// FLAC, MP4, RIFF and Ogg). For TagBounds' sources only.
#pragma once

#include "inspect/TagBounds.h"
#include "media/MediaHeaders.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonavire::tagbounds {

// Reads the view as TagLib will see it.
class TViewReader {
public:
    TViewReader(TBodyReader& body, const TTagView& view) : reader_(body, view) {}
    std::int64_t Length() const { return reader_.Length(); }
    // Exactly `count` bytes at `offset`; false when they are not all there.
    bool Read(std::int64_t offset, void* buffer, std::size_t count) const {
        return reader_.ReadAt(offset, buffer, count) == static_cast<std::int64_t>(count);
    }
    // Up to `count` bytes at `offset` into `buffer`: how many (fewer at the end of the view, 0
    // on a read error).
    std::size_t ReadSome(std::int64_t offset, void* buffer, std::size_t count) const {
        const std::int64_t got = reader_.ReadAt(offset, buffer, count);
        return static_cast<std::size_t>(std::max<std::int64_t>(got, 0));
    }
    // Up to `count` bytes at `offset` (fewer at the end of the view).
    std::string ReadUpTo(std::int64_t offset, std::int64_t count) const {
        std::string bytes(static_cast<std::size_t>(std::clamp<std::int64_t>(
                              std::min(count, Length() - offset), 0, count)),
                          '\0');
        const std::int64_t got = reader_.ReadAt(offset, bytes.data(), bytes.size());
        bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
        return bytes;
    }

private:
    mutable TTagViewReader reader_;
};

inline unsigned char At(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// The bytes TagLib takes an ID3v2 tag for (header, body, footer), which is not the documents'
// rule (Id3v2TagSize): TagLib takes any header starting with "ID3" for a tag whatever its version
// and revision, a tag whose size has a byte with its top bit set for an empty one, and counts a
// footer in whenever flag 0x10 is set, in every version. Tags are bounded by this rule so that
// what is checked is what TagLib reads. `size` gets the tag's size after its header.
std::int64_t ReaderId3v2Size(const TId3v2Header& header, std::int64_t& size);

// Checks an ID3v2 tag at view offset `at` as TagLib reads it: its size, its frames, and the tags
// that follow it straight away (counted into it). `end` gets where they end (`at` when there is
// no tag). False when they do not fit.
bool Id3v2TagFits(const TViewReader& view, std::int64_t at, std::int64_t& end);
// MPEG audio without a tag at the start: TagLib scans the bytes before the first frame for a
// tag, so every "ID3" before the first run of frames (or in the view's head when it has none)
// is checked as a tag.
bool MpegTagsFit(const TViewReader& view);

// FLAC: "fLaC" where TagLib looks for it (after the ID3v2 tag), then metadata blocks up to the
// last one. `end` gets where the blocks end.
bool FlacBlocksFit(const TViewReader& view, std::int64_t tagEnd, std::int64_t& end);
// MP4: the atoms as TagLib walks them (top level to the end of the view, containers' children to
// their stated ends).
bool Mp4AtomsFit(const TViewReader& view);
// RIFF chunks as TagLib walks them: the LIST chunks (read whole) and the ID3v2 tag of the
// first "ID3 " chunk.
bool RiffChunksFit(const TViewReader& view);
// Ogg: pages from the start up to the end of the second packet (the comment header).
bool OggHeadersFit(const TViewReader& view);

} // namespace sonavire::tagbounds
