// How much of a body the tag reader is given, and whether its tag structures are of a sane
// size, judged before TagLib reads them: TagLib allocates what a structure states (an MP4 atom,
// a RIFF chunk, an ID3v2 tag, a FLAC block, an Ogg packet, an ASF object) and scans an MPEG or
// FLAC body for what it looks for as far as the body runs. The walks here read headers only,
// each a bounded number of them, never allocate by a stated size, and follow TagLib's own reading
// of each format, so that what they pass is what TagLib will read.
#pragma once

#include "inspect/AudioFormat.h"

#include <cstddef>
#include <cstdint>

namespace sonavire {

class TBodyReader;

// The most bytes of tag structures handed to the tag reader (album art included): an ID3v2 tag,
// an MP4 "moov", "udta", "meta" or "ilst" atom or the "ilst" items, a WAV file's LIST chunks,
// FLAC's metadata blocks, an Ogg stream's header packets, an ASF header.
inline constexpr std::int64_t kMaxTagBytes = 16 << 20;

// How far past its tag at the start an MPEG or FLAC body is shown to the tag reader, which
// scans it for a frame or a stream marker: a frame sync lies within the first kilobytes of
// any real body.
inline constexpr std::int64_t kTagScanReach = 1 << 20;
// How much of a body's end is shown besides (ID3v1 and APE tags).
inline constexpr std::int64_t kTagTrailerReach = 64 * 1024;

// What of a body the tag reader is shown: its first Head bytes, then its last Tail bytes, as
// one stream of Head + Tail bytes (Tail 0: the first Head bytes alone).
struct TTagView {
    bool Readable = false; // false: the tags are not to be read (the body's structures are
                           // over the limits, damaged where the reader would trip, or not the
                           // format's)
    std::int64_t Head = 0;
    std::int64_t Tail = 0;

    std::int64_t Length() const { return Head + Tail; }
    // Reads view bytes [offset, offset + count) from `body`: the bytes read (fewer at the end),
    // or -1 on a read error.
    std::int64_t ReadAt(TBodyReader& body, std::int64_t offset, void* buffer,
                        std::size_t count) const;
};

// Reads a body through a view, small reads from one block read ahead: a walk of headers, and
// TagLib's own reading of a tag, read many small pieces close together, and a system call for
// each would cost more than the reading. Reads of a block or more go straight to the body.
class TTagViewReader {
public:
    TTagViewReader(TBodyReader& body, const TTagView& view) : body_(body), view_(view) {}
    TTagViewReader(const TTagViewReader&) = delete;
    TTagViewReader& operator=(const TTagViewReader&) = delete;

    std::int64_t Length() const { return view_.Length(); }
    // As TTagView::ReadAt.
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count);

private:
    static constexpr std::size_t kBlock = 16 * 1024;

    TBodyReader& body_;
    const TTagView& view_;
    unsigned char block_[kBlock];
    std::int64_t blockStart_ = 0, blockEnd_ = 0; // view bytes held in block_
};

// Walks the structures the tag reader of `format` reads in `body` (a body stored without a
// content coding) and says what of the body it may be shown. Not Readable when a stated size
// is over kMaxTagBytes, when more structures than TagLib should build are stated (atoms, chunks,
// frames, blocks, pages, objects: a few thousand at most), when an ID3v2 frame is compressed
// with more input than kMaxTagBytes could come from, when MP4 atoms nest deeper than real files
// do, or when the body does not start as the format does where TagLib would scan for it. Cost:
// a few small reads, at most a bounded walk of headers. Never throws.
TTagView PlanTagRead(TBodyReader& body, TAudioFormat format);

// Whether the body starts with an ASF header object (GUID, u64 size, u32 object count, two
// reserved bytes) of at most kMaxTagBytes that fits in the body, states no more objects than it
// holds (a few thousand at most), whose objects (and those inside its header extension) each fit
// in it, and whose record-counted objects (extended content description, metadata, metadata
// library) state no more records than their size can hold. TagLib reads the stated number of
// objects whatever the header's size, and such records by their stated count without holding to
// the object's size: a damaged count would have it read objects past the header (the whole data
// object) or parse up to 65535 records past the end of the data, about a second of work.
bool AsfHeaderFits(TBodyReader& body);

} // namespace sonavire
