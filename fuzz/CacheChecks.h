// Properties every cache entry reading must have, whatever the file held: checked by the cache
// fuzz targets after each read.
#pragma once

#include "FuzzSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"

#include <cstdint>
#include <vector>

namespace sonavire::fuzz {

// Counts what it is given and keeps none of it.
class TCountingSink final : public TByteSink {
public:
    bool Write(const void*, std::size_t size) override {
        Total += static_cast<std::int64_t>(size);
        return true;
    }
    std::int64_t Total = 0;
};

// `fileSizes[n]` is the size of the file of the spans with File n: the entry's FilePath, then
// its SpanFiles.
inline void CheckEntry(const TCacheEntry& entry, const std::vector<std::int64_t>& fileSizes) {
    if (!entry.IsEntry()) {
        SONAVIRE_FUZZ_CHECK(entry.Body.empty());
        return;
    }
    std::int64_t coveredEnd = 0;
    for (const TBodySpan& span : entry.Body) {
        // Inside its file, not empty, sorted by resource offset, no overlaps.
        SONAVIRE_FUZZ_CHECK(span.Length > 0 && span.FileOffset >= 0 && span.ResourceOffset >= 0);
        SONAVIRE_FUZZ_CHECK(span.File < fileSizes.size());
        SONAVIRE_FUZZ_CHECK(span.FileOffset <= fileSizes[span.File] - span.Length);
        SONAVIRE_FUZZ_CHECK(span.ResourceOffset >= coveredEnd);
        coveredEnd = span.ResourceOffset + span.Length;
    }
    if (entry.State == TEntryState::Complete) {
        // Complete means no holes and, when a total is stated, all of it.
        SONAVIRE_FUZZ_CHECK(entry.ContiguousSize() == entry.StoredSize());
        SONAVIRE_FUZZ_CHECK(entry.TotalSize < 0 || entry.ContiguousSize() >= entry.TotalSize);
    }
    // The stored CRC-32s: sorted, not overlapping, over bytes the spans hold.
    std::int64_t checkedEnd = 0;
    for (const TBodyCheck& check : entry.Checks) {
        SONAVIRE_FUZZ_CHECK(check.Length > 0 && check.ResourceOffset >= checkedEnd);
        checkedEnd = check.ResourceOffset + check.Length;
        SONAVIRE_FUZZ_CHECK(checkedEnd <= coveredEnd);
    }
    // The body reads back whole: every byte of the run from offset 0, nothing more.
    TBodyReader reader;
    SONAVIRE_FUZZ_CHECK(reader.Open(entry));
    SONAVIRE_FUZZ_CHECK(reader.Size() == entry.ContiguousSize());
    std::vector<unsigned char> bytes(static_cast<std::size_t>(reader.Size()) + 1);
    SONAVIRE_FUZZ_CHECK(reader.ReadAt(0, bytes.data(), bytes.size()) == reader.Size());
    // Copied as stored, it is whole, or it differs from a CRC-32 it stores for its bytes.
    TCountingSink sink;
    const TCopyResult copy = CopyBody(reader, "", sink);
    SONAVIRE_FUZZ_CHECK(copy.Status == TCopyStatus::Complete ||
                        copy.Status == TCopyStatus::Damaged);
    SONAVIRE_FUZZ_CHECK(copy.Status == TCopyStatus::Damaged || copy.BytesWritten == reader.Size());
}

// `fileSize` is the size of the file the spans are in.
inline void CheckEntry(const TCacheEntry& entry, std::int64_t fileSize) {
    CheckEntry(entry, std::vector<std::int64_t>(entry.SpanFiles.size() + 1, fileSize));
}

} // namespace sonavire::fuzz
