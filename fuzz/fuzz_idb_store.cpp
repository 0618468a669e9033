// An IndexedDB store read through LevelDB on damaged files: the input is the store's log (first
// byte 0) or its manifest (first byte 1) beside the other files of a store Chromium made. The
// read must end with a clear result, every resource handed out must be readable through its
// locator or fail cleanly, and its body must read back as far as it says.
#include "FuzzSupport.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumIdbStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace sonavire;

namespace {

// The manifest Chromium wrote for a fresh store: comparator "idb_cmp1", log 3, next file 4.
const unsigned char kManifest[] = {0xf6, 0xd0, 0x17, 0xc7, 0x0a, 0x00, 0x01, 0x01, 0x08, 0x69, 0x64,
                                   0x62, 0x5f, 0x63, 0x6d, 0x70, 0x31, 0xa4, 0x9c, 0x8b, 0xbe, 0x08,
                                   0x00, 0x01, 0x02, 0x03, 0x09, 0x00, 0x03, 0x04, 0x04, 0x00};

void Write(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    SONAVIRE_FUZZ_CHECK(f != nullptr);
    SONAVIRE_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
}

const std::filesystem::path& StoreFolder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path base =
            std::filesystem::path(fuzz::WriteInputFile(nullptr, 0)).parent_path() /
            ("idb-fuzz-" + std::to_string(::getpid())) / "http_127.0.0.1_1.indexeddb.leveldb";
        std::filesystem::create_directories(base);
        // Removed at exit, as the input file is (the path kept apart from this static, which
        // is gone by then).
        static const auto* root = new std::filesystem::path(base.parent_path());
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*root, ec);
        });
        return base;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::filesystem::path& folder = StoreFolder();
    Write(folder / "CURRENT", "MANIFEST-000002\n", 16);
    if (data[0] == 0) {
        Write(folder / "MANIFEST-000002", kManifest, sizeof kManifest);
        Write(folder / "000003.log", data + 1, size - 1);
    } else {
        Write(folder / "MANIFEST-000002", data + 1, size - 1);
        Write(folder / "000003.log", nullptr, 0);
    }
    ForgetIdbStores();
    const std::string current = (folder / "CURRENT").string();
    std::vector<TCacheEntry> entries;
    const TLayoutRead listed = ListContainer(current, [&](TCacheEntry&& entry) {
        entries.push_back(std::move(entry));
        return entries.size() < 16;
    });
    SONAVIRE_FUZZ_CHECK(listed.IsRead() || !listed.Error.SystemText.empty());
    SONAVIRE_FUZZ_CHECK(listed.IsRead() || entries.empty());
    std::vector<unsigned char> buffer(4096);
    for (const TCacheEntry& entry : entries) {
        SONAVIRE_FUZZ_CHECK(entry.Layout == TEntryLayout::ChromiumIdb && entry.Body.size() == 1);
        TCacheEntry again = ReadCacheEntry(entry.Locator);
        SONAVIRE_FUZZ_CHECK(again.IsEntry() && again.Body == entry.Body);
        TBodyReader body;
        SONAVIRE_FUZZ_CHECK(body.Open(entry) && body.Size() == entry.Body[0].Length);
        std::int64_t at = 0;
        for (std::int64_t got = 0; (got = body.ReadAt(at, buffer.data(), buffer.size())) > 0;) {
            at += got;
        }
        SONAVIRE_FUZZ_CHECK(at == body.Size());
    }
    return 0;
}
