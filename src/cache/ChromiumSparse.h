// Chromium's simple-cache sparse file "<16 hex>_s": the body of a range-requested resource in
// pieces.
//
// After the header and key of ChromiumSimple.h come ranges, each a 32-byte little-endian header
// {u64 magic, u64 offset in the resource, u64 length, u32 crc32, u32 padding} followed by its
// bytes. The response headers are not in this file but in stream 0 of the "_0" file beside it.
#pragma once

#include "cache/CacheEntry.h"
#include "cache/HttpHeaders.h"

#include <cstdint>

namespace sonavire {

class TFileStream;
struct TCacheLayout;
struct TChromiumFileHeader;

inline constexpr std::uint64_t kChromiumRangeMagic = 0xeb97bf016553676bULL;
inline constexpr std::int64_t kChromiumRangeHeaderSize = 32;
// The most ranges read from one file; a file with more is read that far and counted partial.
inline constexpr std::size_t kMaxSparseRanges = 1 << 20;

// Whether the bytes after the key start a range: tells a sparse file from a stream file.
bool StartsWithChromiumRange(TFileStream& file, std::int64_t keyEnd);

// Reads a sparse file's ranges. `headers` is the companion "_0" entry's reading when there is
// one (its key must equal this file's for its response facts to be taken), else null. Ranges
// are sorted by resource offset; where ranges overlap, the earlier-starting one (for equal
// starts, the one stored first) keeps the overlapping bytes. The state is Partial when the
// body has holes, a range is cut short or damaged, or the stated total is not reached; without
// response headers the total is unknown and the state is Partial too, Writing when the
// companion is still being written. Returns false when the file is not a sparse file.
bool ReadChromiumSparse(TFileStream& file, const TCacheEntry* headers, TCacheEntry& entry);
// The same for a caller that has read the file's size and its header already.
bool ReadChromiumSparse(TFileStream& file, std::int64_t fileSize, const TChromiumFileHeader& header,
                        const TCacheEntry* headers, TCacheEntry& entry);

// Sorts `spans` by resource offset and trims overlaps as ReadChromiumSparse describes; empty
// spans are dropped. Returns true when something had to be trimmed or dropped.
bool NormaliseSpans(std::vector<TBodySpan>& spans);

// This layout's row of the table (CacheLayouts.h): "<16 hex>_s" sparse files.
const TCacheLayout& ChromiumSparseLayout();

} // namespace sonavire
