// The SQL cache reader on damaged databases: the input is the shard file. Every resource the
// listing hands out must be sound (sorted, non-overlapping blobs within the file's size, a
// complete one without holes), sound again when read through its locator, and its body must read
// back as far as it runs or fail cleanly, never more.
#include "FuzzSupport.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/ChromiumSql.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace sonavire;

// What every resource handed out must be, whatever the file held.
void CheckSound(const TCacheEntry& entry, const std::string& file, std::size_t size) {
    SONAVIRE_FUZZ_CHECK(entry.Layout == TEntryLayout::ChromiumSql && entry.FilePath == file);
    std::int64_t end = 0, stored = 0;
    for (const TBodySpan& span : entry.Body) {
        SONAVIRE_FUZZ_CHECK(span.Length > 0 && span.ResourceOffset >= end && span.File == 0);
        end = span.ResourceOffset + span.Length;
        stored += span.Length;
    }
    SONAVIRE_FUZZ_CHECK(stored <= static_cast<std::int64_t>(size));
    if (entry.State == TEntryState::Complete) {
        SONAVIRE_FUZZ_CHECK(entry.ContiguousSize() == entry.StoredSize());
        SONAVIRE_FUZZ_CHECK(entry.TotalSize < 0 || entry.ContiguousSize() >= entry.TotalSize);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& file = fuzz::WriteInputFile(data, size);
    std::vector<TCacheEntry> entries;
    const TSqlReadResult listed = ListChromiumSqlShard(file, [&](TCacheEntry&& entry) {
        entries.push_back(std::move(entry));
        return entries.size() < 64;
    });
    // Nothing changes the file under the read: a damaged one is said to be so, never "changing".
    SONAVIRE_FUZZ_CHECK(listed.Status != TSqlReadStatus::Changing &&
                        listed.Status != TSqlReadStatus::Held);
    if (listed.Status != TSqlReadStatus::Read) {
        SONAVIRE_FUZZ_CHECK(entries.empty() || listed.Status == TSqlReadStatus::Damaged);
    }
    std::vector<unsigned char> buffer(4096);
    for (const TCacheEntry& entry : entries) {
        CheckSound(entry, file, size);
        // The locator reads the resource again on its own. (A damaged table may be found
        // otherwise by a search than by a scan: not found then, or damaged.)
        std::string container, id;
        std::int64_t resId = 0;
        SONAVIRE_FUZZ_CHECK(SplitLocator(entry.Locator, container, id) && container == file &&
                            ParseChromiumSqlId(id, resId));
        TCacheEntry again;
        const TSqlReadResult read = ReadChromiumSqlResource(file, resId, again);
        SONAVIRE_FUZZ_CHECK(read.Status == TSqlReadStatus::Read ||
                            read.Status == TSqlReadStatus::NotFound ||
                            read.Status == TSqlReadStatus::Damaged);
        if (read.Status == TSqlReadStatus::Read) {
            CheckSound(again, file, size);
            SONAVIRE_FUZZ_CHECK(again.Locator == entry.Locator);
        }
        // The body reads in blocks up to its end, or stops at a read error.
        TBodyReader body;
        if (!body.Open(entry)) {
            continue;
        }
        SONAVIRE_FUZZ_CHECK(body.Size() == entry.ContiguousSize());
        std::int64_t at = 0;
        while (at < body.Size()) {
            const std::int64_t got = body.ReadAt(at, buffer.data(), buffer.size());
            if (got < 0) {
                SONAVIRE_FUZZ_CHECK(!body.ErrorText().empty());
                break;
            }
            SONAVIRE_FUZZ_CHECK(got > 0 && got <= static_cast<std::int64_t>(buffer.size()));
            at += got;
        }
        SONAVIRE_FUZZ_CHECK(at <= body.Size());
        SONAVIRE_FUZZ_CHECK(body.ReadAt(body.Size(), buffer.data(), 1) <= 0);
    }
    return 0;
}
