// The Chromium stream-file reader ("<hash>_0") on arbitrary file content.
#include "CacheChecks.h"
#include "FuzzSupport.h"
#include "cache/ChromiumSimple.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string& file = fuzz::WriteInputFile(data, size);
    TFileStream stream;
    SONAVIRE_FUZZ_CHECK(stream.Open(file));
    TCacheEntry entry;
    if (ReadChromiumSimple(stream, entry)) {
        SONAVIRE_FUZZ_CHECK(entry.Layout == TEntryLayout::ChromiumSimple);
        entry.FilePath = file;
        fuzz::CheckEntry(entry, static_cast<std::int64_t>(size));
        // Without end records there are no headers to report.
        if (entry.State == TEntryState::Writing) {
            SONAVIRE_FUZZ_CHECK(entry.StatusLine.empty() && entry.TotalSize == -1);
        }
    } else {
        SONAVIRE_FUZZ_CHECK(!entry.IsEntry() && entry.Body.empty());
    }
    return 0;
}
