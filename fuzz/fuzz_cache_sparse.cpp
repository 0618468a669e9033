// The Chromium sparse-file reader ("<hash>_s") on arbitrary file content, alone and with the
// response facts of a stream file beside it.
#include "CacheChecks.h"
#include "FuzzSupport.h"
#include "cache/ChromiumSparse.h"
#include "util/zepStream.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string& file = fuzz::WriteInputFile(data, size);
    TFileStream stream;
    SONAVIRE_FUZZ_CHECK(stream.Open(file));
    TCacheEntry alone;
    if (!ReadChromiumSparse(stream, nullptr, alone)) {
        SONAVIRE_FUZZ_CHECK(!alone.IsEntry());
        return 0;
    }
    alone.FilePath = file;
    // Without headers the total is unknown: never complete.
    SONAVIRE_FUZZ_CHECK(alone.State == TEntryState::Partial);
    fuzz::CheckEntry(alone, static_cast<std::int64_t>(size));

    // With headers whose stated total is derived from the data, so both sides of "reached the
    // total" are met.
    TCacheEntry headers;
    headers.Layout = TEntryLayout::ChromiumSimple;
    headers.Url = alone.Url;
    headers.TotalSize = alone.ContiguousSize() - (size > 0 ? data[size - 1] % 3 : 0) + 1;
    TCacheEntry entry;
    SONAVIRE_FUZZ_CHECK(ReadChromiumSparse(stream, &headers, entry));
    entry.FilePath = file;
    SONAVIRE_FUZZ_CHECK(entry.Body == alone.Body);
    fuzz::CheckEntry(entry, static_cast<std::int64_t>(size));
    return 0;
}
