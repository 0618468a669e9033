// The Firefox cache2 entry reader on arbitrary file content. Recognition needs the metadata's
// hash to agree, so the target first repairs the hash of whatever metadata the input describes:
// otherwise almost every input would stop at the hash check.
#include "CacheChecks.h"
#include "FuzzSupport.h"
#include "cache/FirefoxCache2.h"
#include "util/zepStream.h"

#include <cstdint>
#include <string>

namespace {

void PutBE32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * (3 - i)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first byte says whether to repair and over which end (with or without the u32 that
    // version 4 puts after the elements); the rest is the file.
    if (!bytes.empty()) {
        const unsigned mode = static_cast<unsigned char>(bytes[0]) % 3;
        bytes.erase(0, 1);
        if (mode != 0 && bytes.size() >= 8) {
            const std::size_t bodyEnd =
                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - 4]))
                 << 24) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - 3]))
                 << 16) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - 2]))
                 << 8) |
                static_cast<unsigned char>(bytes[bytes.size() - 1]);
            const std::size_t hashedEnd = bytes.size() - 4 - (mode == 2 ? 4 : 0);
            if (bodyEnd + 4 <= hashedEnd) {
                PutBE32(bytes, bodyEnd,
                        FirefoxMetadataHash(
                            std::string_view(bytes).substr(bodyEnd + 4, hashedEnd - bodyEnd - 4)));
            }
        }
    }
    const std::string& file =
        fuzz::WriteInputFile(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    TFileStream stream;
    SONAVIRE_FUZZ_CHECK(stream.Open(file));
    TCacheEntry entry;
    if (ReadFirefoxEntry(stream, entry)) {
        SONAVIRE_FUZZ_CHECK(entry.Layout == TEntryLayout::Firefox);
        // The body starts the file and ends before the metadata.
        SONAVIRE_FUZZ_CHECK(entry.Body.size() <= 1);
        if (!entry.Body.empty()) {
            SONAVIRE_FUZZ_CHECK(entry.Body[0].FileOffset == 0 && entry.Body[0].ResourceOffset == 0);
            SONAVIRE_FUZZ_CHECK(entry.Body[0].Length <=
                                static_cast<std::int64_t>(bytes.size()) - 8);
        }
        entry.FilePath = file;
        fuzz::CheckEntry(entry, static_cast<std::int64_t>(bytes.size()));
    } else {
        SONAVIRE_FUZZ_CHECK(!entry.IsEntry());
    }
    return 0;
}
