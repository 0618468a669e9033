// The blockfile reader on arbitrary caches: the index, the block files and the external files
// of one folder come from the input, then every way in is taken (the listing, each listed
// resource's locator, each external file, locators made from the index's own cells) and every
// reading is checked against the files.
//
// Input: sections {u8 file, u16 LE length, bytes}. File 0 is "index"; 1 to 5 are "data_0" to
// "data_4", whose bytes are the first 80 bytes of the header followed by the blocks (the zeros
// of the header's allocation bitmap, up to 8 KiB, are put in here); 6 to 8 are "f_000001" to
// "f_000003". A file not in the input is not in the folder.
#include "CacheChecks.h"
#include "FuzzSupport.h"
#include "cache/ByteOrder.h"
#include "cache/CacheEntry.h"
#include "cache/ChromiumBlockfile.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kFiles = 9;
constexpr std::size_t kBlockHeader = 8192;
constexpr std::size_t kHeaderFields = 80;
const char* const kNames[kFiles] = {"index",  "data_0",   "data_1",   "data_2",  "data_3",
                                    "data_4", "f_000001", "f_000002", "f_000003"};

class TCacheFolder {
public:
    TCacheFolder() {
        const char* folders[] = {"/dev/shm", "/tmp"};
        for (const char* base : folders) {
            std::string pattern = std::string(base) + "/sonavire-fuzz-blockfile-XXXXXX";
            if (::mkdtemp(pattern.data()) != nullptr) {
                root_ = pattern + "/";
                return;
            }
        }
        sonavire::fuzz::CheckFailed("mkdtemp", __FILE__, __LINE__);
    }
    ~TCacheFolder() {
        for (const char* name : kNames) {
            ::unlink((root_ + name).c_str());
        }
        ::rmdir(root_.c_str());
    }
    const std::string& Root() const { return root_; }

    // Replaces the folder's files with those given (null: none).
    void Put(const std::array<const std::string*, kFiles>& files) {
        for (std::size_t i = 0; i < kFiles; ++i) {
            const std::string path = root_ + kNames[i];
            ::unlink(path.c_str());
            if (files[i] == nullptr) {
                continue;
            }
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, files[i]->data(), files[i]->size()) !=
                              static_cast<ssize_t>(files[i]->size())) {
                sonavire::fuzz::CheckFailed("write", __FILE__, __LINE__);
            }
            ::close(fd);
        }
    }

private:
    std::string root_;
};

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A reading of the cache, checked against the files its spans name as they are now.
void Check(const sonavire::TCacheEntry& entry) {
    SONAVIRE_FUZZ_CHECK(entry.Layout == sonavire::TEntryLayout::ChromiumBlockfile);
    std::vector<std::int64_t> sizes = {FileSize(entry.FilePath)};
    for (const std::string& file : entry.SpanFiles) {
        sizes.push_back(FileSize(file));
    }
    sonavire::fuzz::CheckEntry(entry, sizes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    static TCacheFolder folder;
    std::array<std::string, kFiles> contents;
    std::array<const std::string*, kFiles> present{};
    for (std::size_t at = 0; at + 3 <= size;) {
        const std::size_t file = data[at] % kFiles;
        const std::size_t length =
            std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        std::string bytes(reinterpret_cast<const char*>(data) + at + 3, length);
        at += 3 + length;
        if (file >= 1 && file <= 5) {
            // A block file: its header fields, the bitmap's zeros, then its blocks.
            const std::size_t fields = std::min(bytes.size(), kHeaderFields);
            bytes = bytes.substr(0, fields) + std::string(kBlockHeader - fields, '\0') +
                    bytes.substr(fields);
        }
        contents[file] = std::move(bytes);
        present[file] = &contents[file];
    }
    folder.Put(present);
    ForgetBlockfileMaps();

    const std::string& root = folder.Root();
    std::vector<std::string> locators;
    const bool listed = ListContainedResources(root + "index", [&](TCacheEntry&& entry) {
        Check(entry);
        locators.push_back(entry.Locator);
        return locators.size() < 64;
    });
    SONAVIRE_FUZZ_CHECK(listed || locators.empty());
    for (const std::string& locator : locators) {
        const TCacheEntry again = ReadCacheEntry(locator);
        SONAVIRE_FUZZ_CHECK(again.IsEntry());
        Check(again);
    }
    // Each external file is read as a body at worst.
    for (std::size_t i = 6; i < kFiles; ++i) {
        if (present[i] != nullptr) {
            const TCacheEntry entry = ReadCacheEntry(root + kNames[i]);
            if (present[0] != nullptr && present[1] != nullptr) {
                Check(entry);
            }
        }
    }
    // Locators made from the index's first cells, valid or not.
    if (present[0] != nullptr) {
        const std::string& index = contents[0];
        for (std::size_t at = 368; at + 4 <= index.size() && at < 368 + 64; at += 4) {
            const std::uint32_t address =
                LoadLE32(reinterpret_cast<const unsigned char*>(index.data() + at));
            const TCacheEntry entry = ReadCacheEntry(
                BlockfileLocator(root + "data_" + std::to_string((address >> 16) & 0xFF), address));
            if (entry.IsEntry()) {
                Check(entry);
            }
        }
    }
    return 0;
}
