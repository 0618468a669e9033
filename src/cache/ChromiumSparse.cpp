#include "cache/ChromiumSparse.h"

#include "cache/ByteOrder.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumSimple.h"
#include "util/zepStream.h"

#include <algorithm>
#include <limits>

namespace sonavire {
namespace {

constexpr std::size_t kRangeWalkBlock = 512;

// Keeps the checks of ranges that are still whole spans once overlaps are trimmed: a trimmed
// range's CRC-32 covers bytes the body does not take from it. Sorts them as the spans are.
void KeepWholeRangeChecks(const std::vector<TBodySpan>& spans, std::vector<TBodyCheck>& checks) {
    std::stable_sort(checks.begin(), checks.end(), [](const TBodyCheck& a, const TBodyCheck& b) {
        return a.ResourceOffset < b.ResourceOffset;
    });
    std::vector<TBodyCheck> kept;
    auto span = spans.begin();
    for (const TBodyCheck& check : checks) {
        while (span != spans.end() && span->ResourceOffset < check.ResourceOffset) {
            ++span;
        }
        if (span != spans.end() && span->ResourceOffset == check.ResourceOffset &&
            span->Length == check.Length &&
            (kept.empty() || kept.back().ResourceOffset != check.ResourceOffset)) {
            kept.push_back(check);
        }
    }
    checks = std::move(kept);
}

} // namespace

bool StartsWithChromiumRange(TFileStream& file, std::int64_t keyEnd) {
    unsigned char b[8];
    return file.ReadAt(keyEnd, b, sizeof b) == static_cast<std::int64_t>(sizeof b) &&
           LoadLE64(b) == kChromiumRangeMagic;
}

bool NormaliseSpans(std::vector<TBodySpan>& spans) {
    const std::size_t before = spans.size();
    std::erase_if(spans, [](const TBodySpan& s) {
        return s.Length <= 0 || s.ResourceOffset < 0 || s.FileOffset < 0 ||
               s.ResourceOffset > std::numeric_limits<std::int64_t>::max() - s.Length;
    });
    bool changed = spans.size() != before;
    std::stable_sort(spans.begin(), spans.end(), [](const TBodySpan& a, const TBodySpan& b) {
        return a.ResourceOffset < b.ResourceOffset;
    });
    std::vector<TBodySpan> kept;
    kept.reserve(spans.size());
    std::int64_t coveredEnd = std::numeric_limits<std::int64_t>::min();
    for (TBodySpan span : spans) {
        const std::int64_t end = span.ResourceOffset + span.Length;
        if (end <= coveredEnd) {
            changed = true;
            continue;
        }
        if (span.ResourceOffset < coveredEnd) {
            const std::int64_t cut = coveredEnd - span.ResourceOffset;
            span.FileOffset += cut;
            span.ResourceOffset += cut;
            span.Length -= cut;
            changed = true;
        }
        coveredEnd = end;
        kept.push_back(span);
    }
    spans = std::move(kept);
    return changed;
}

bool ReadChromiumSparse(TFileStream& file, const TCacheEntry* headers, TCacheEntry& entry) {
    const std::int64_t size = file.Size();
    TChromiumFileHeader header;
    return ReadChromiumFileHeader(file, size, header) &&
           ReadChromiumSparse(file, size, header, headers, entry);
}

bool ReadChromiumSparse(TFileStream& file, std::int64_t size, const TChromiumFileHeader& header,
                        const TCacheEntry* headers, TCacheEntry& entry) {
    if (size > header.KeyEnd && !header.StartsWithRange) {
        return false;
    }
    TCacheEntry result;
    result.Layout = TEntryLayout::ChromiumSparse;
    result.Url = UrlFromChromiumKey(header.Key);
    result.Site = SiteFromChromiumKey(header.Key);

    // Walk the ranges: each header tells where the next one starts. Offsets and lengths are
    // checked against the file's real size before anything is read or kept.
    constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max() / 2;
    bool damaged = false;
    // Ranges are some 64 KiB long: read in small blocks, so that each range header costs one
    // short read rather than a copy of the range's first 16 KiB (tiny ranges still share one).
    TStreamReader reader(file, kRangeWalkBlock);
    std::int64_t at = header.KeyEnd;
    while (at < size) {
        unsigned char b[kChromiumRangeHeaderSize];
        reader.Seek(at);
        if (result.Body.size() >= kMaxSparseRanges || !reader.Read(b, sizeof b) ||
            LoadLE64(b) != kChromiumRangeMagic) {
            damaged = true; // cut inside a range header, or not a range header
            break;
        }
        const std::uint64_t offset = LoadLE64(b + 8);
        const std::uint64_t length = LoadLE64(b + 16);
        const std::int64_t dataAt = at + kChromiumRangeHeaderSize;
        if (offset > static_cast<std::uint64_t>(kMaxOffset) ||
            length > static_cast<std::uint64_t>(kMaxOffset)) {
            damaged = true;
            break;
        }
        const std::int64_t stored = std::min(static_cast<std::int64_t>(length), size - dataAt);
        if (stored > 0) {
            result.Body.push_back({dataAt, stored, static_cast<std::int64_t>(offset)});
            // A range the browser wrote whole carries its bytes' CRC-32 (0: none).
            const std::uint32_t crc = LoadLE32(b + 24);
            if (crc != 0 && stored == static_cast<std::int64_t>(length)) {
                result.Checks.push_back({static_cast<std::int64_t>(offset), stored, crc});
            }
        }
        if (stored < static_cast<std::int64_t>(length)) {
            damaged = true; // the range runs past the end of the file
            break;
        }
        at = dataAt + stored;
    }
    NormaliseSpans(result.Body);
    KeepWholeRangeChecks(result.Body, result.Checks);

    bool waiting = false;
    if (headers != nullptr && headers->IsEntry() && headers->Url == result.Url) {
        result.StatusLine = headers->StatusLine;
        result.ContentType = headers->ContentType;
        result.ContentEncoding = headers->ContentEncoding;
        result.TotalSize = headers->TotalSize;
        waiting = headers->State == TEntryState::Writing;
    }
    if (waiting) {
        result.State = TEntryState::Writing;
    } else if (damaged || result.TotalSize < 0 || result.ContiguousSize() < result.TotalSize ||
               result.ContiguousSize() != result.StoredSize()) {
        result.State = TEntryState::Partial;
    }
    entry = std::move(result);
    return true;
}

// ---- The layout's row ------------------------------------------------------------------------

namespace {

bool HasSparseFileName(std::string_view name) {
    return IsChromiumEntryName(name, 's');
}

int BidForSparseFile(TEntryFile& file) {
    return ChromiumFileKindOf(file, nullptr) == TChromiumFileKind::Sparse ? kBidContent : kBidNone;
}

// A sparse file, its response facts from the stream file beside it.
TLayoutRead ReadSparseFile(TEntryFile& file, TCacheEntry& entry) {
    TChromiumFileHeader header;
    if (ChromiumFileKindOf(file, &header) != TChromiumFileKind::Sparse) {
        return {};
    }
    const std::string streamSibling = ChromiumSibling(file.Path(), 's', '0');
    TCacheEntry headers;
    TFileStream headerFile;
    const bool haveHeaders = !streamSibling.empty() && headerFile.Open(streamSibling) &&
                             ReadChromiumSimple(headerFile, headers);
    TCacheEntry result;
    if (!ReadChromiumSparse(file.Stream(), file.Size(), header, haveHeaders ? &headers : nullptr,
                            result)) {
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, file.Path(),
                                 "the sparse file's ranges are damaged");
    }
    result.FilePath = file.Path();
    if (haveHeaders && headers.Url == result.Url) {
        result.Companion = streamSibling;
    }
    entry = std::move(result);
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& ChromiumSparseLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::ChromiumSparse,
        .Name = "chromium-sparse",
        .HasEntryName = HasSparseFileName,
        .Bid = BidForSparseFile,
        .MaxBid = kBidContent,
        .ReadFile = ReadSparseFile,
    };
    return layout;
}

} // namespace sonavire
