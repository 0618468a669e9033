// Chromium's CacheStorage on arbitrary bytes: the input read as an entry's metadata and as an
// origin's index.txt, then as the stream 0 of an entry file laid where CacheStorage keeps its
// entries, read through the layout table.
#include "CacheChecks.h"
#include "CacheEntryBuilder.h"
#include "FuzzSupport.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumCacheStorage.h"
#include "cache/ProcessCaches.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// ".../CacheStorage/origin/cache/0123456789abcdef_0" and the origin's index.txt, in the input
// file's folder, made once.
struct TPaths {
    std::string Entry;
    std::string Index;
};

const TPaths& Paths() {
    static const TPaths paths = [] {
        const std::filesystem::path input =
            sonavire::fuzz::WriteInputFile(reinterpret_cast<const std::uint8_t*>(""), 0);
        const std::filesystem::path origin = input.string() + ".storage/CacheStorage/o";
        std::filesystem::create_directories(origin / "c");
        return TPaths{(origin / "c" / "0123456789abcdef_0").string(),
                      (origin / "index.txt").string()};
    }();
    return paths;
}

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    TCacheStorageMetadata metadata;
    if (ParseCacheStorageMetadata(bytes, metadata)) {
        SONAVIRE_FUZZ_CHECK(metadata.Status >= 0 && metadata.Status <= 999);
        SONAVIRE_FUZZ_CHECK(metadata.ResponseHeaders.size() <= 4096);
        SONAVIRE_FUZZ_CHECK(metadata.RequestHeaders.size() <= 4096);
        SONAVIRE_FUZZ_CHECK(metadata.UrlList.size() <= 256);
    }
    TCacheStorageIndex index;
    if (ParseCacheStorageIndex(bytes, index)) {
        SONAVIRE_FUZZ_CHECK(index.Caches.size() <= size);
    }

    // The same bytes as an entry's metadata and, for the origin, as its index.txt.
    const TPaths& paths = Paths();
    const std::string file =
        test::ChromiumStreamFile("https://m.example/a.mp3", "ID3body", std::string(bytes));
    Write(paths.Entry, file);
    Write(paths.Index, std::string(bytes));
    ForgetProcessCaches();
    TCacheEntry entry;
    const TLayoutRead read = ReadCacheEntry(paths.Entry, entry);
    if (read.IsRead()) {
        SONAVIRE_FUZZ_CHECK(entry.Layout == TEntryLayout::ChromiumCacheStorage ||
                            entry.Layout == TEntryLayout::ChromiumSimple);
        SONAVIRE_FUZZ_CHECK(entry.Url == "https://m.example/a.mp3");
        // A page's cache holds what the page was given: no content coding left to undo.
        if (entry.Layout == TEntryLayout::ChromiumCacheStorage) {
            SONAVIRE_FUZZ_CHECK(entry.ContentEncoding.empty());
        }
        fuzz::CheckEntry(entry, static_cast<std::int64_t>(file.size()));
    } else {
        SONAVIRE_FUZZ_CHECK(!entry.IsEntry());
    }
    return 0;
}
