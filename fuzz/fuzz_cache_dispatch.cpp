// ReadCacheEntry on arbitrary files placed where a browser keeps them: a Chromium stream file
// with a sparse file beside it (and the other way round), a blockfile body next to the block
// files, a Firefox entry in "entries", and a file outside any cache. The first byte picks the
// place, the next two the size of the second file; the rest is the two files' content.
#include "CacheChecks.h"
#include "FuzzSupport.h"
#include "cache/CacheEntry.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TCacheFolder {
public:
    TCacheFolder() {
        char pattern[] = "/tmp/sonavire-fuzz-cache-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            sonavire::fuzz::CheckFailed("mkdtemp", __FILE__, __LINE__);
        }
        root_ = pattern;
        ::mkdir((root_ + "/Cache_Data").c_str(), 0700);
        ::mkdir((root_ + "/entries").c_str(), 0700);
        Write("Cache_Data/data_0", std::string());
    }
    ~TCacheFolder() {
        for (const char* name : {"Cache_Data/0123456789abcdef_0", "Cache_Data/0123456789abcdef_s",
                                 "Cache_Data/f_00000a", "Cache_Data/index", "Cache_Data/data_0",
                                 "entries/0123456789ABCDEF0123456789ABCDEF01234567", "plain"}) {
            ::unlink((root_ + "/" + name).c_str());
        }
        ::rmdir((root_ + "/Cache_Data").c_str());
        ::rmdir((root_ + "/entries").c_str());
        ::rmdir(root_.c_str());
    }

    // Writes (or, for null content, removes) a file; returns its path.
    std::string Write(const std::string& name, const std::string* content) {
        const std::string path = root_ + "/" + name;
        ::unlink(path.c_str());
        if (content != nullptr) {
            Write(name, *content);
        }
        return path;
    }

private:
    void Write(const std::string& name, const std::string& content) {
        const std::string path = root_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 ||
            ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            sonavire::fuzz::CheckFailed("write", __FILE__, __LINE__);
        }
        ::close(fd);
    }

    std::string root_;
};

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    static TCacheFolder folder;
    if (size < 3) {
        return 0;
    }
    const unsigned kind = data[0] % 5;
    const std::size_t secondSize = std::min<std::size_t>(size - 3, data[1] | (data[2] << 8));
    const std::string first(reinterpret_cast<const char*>(data) + 3, size - 3 - secondSize);
    const std::string second(reinterpret_cast<const char*>(data) + size - secondSize, secondSize);
    const std::string* companion = secondSize > 0 ? &second : nullptr;
    const std::string hash = "Cache_Data/0123456789abcdef";

    std::string path;
    switch (kind) {
    case 0:
        folder.Write(hash + "_s", companion);
        path = folder.Write(hash + "_0", &first);
        break;
    case 1:
        folder.Write(hash + "_0", companion);
        path = folder.Write(hash + "_s", &first);
        break;
    case 2:
        folder.Write("Cache_Data/index", companion);
        path = folder.Write("Cache_Data/f_00000a", &first);
        break;
    case 3:
        path = folder.Write("entries/0123456789ABCDEF0123456789ABCDEF01234567", &first);
        break;
    default:
        path = folder.Write("plain", &first);
        break;
    }

    const TCacheEntry entry = ReadCacheEntry(path);
    if (entry.IsEntry()) {
        // The spans are in the file read or, for a Chromium entry, in its sparse companion.
        SONAVIRE_FUZZ_CHECK(entry.FilePath == path ||
                            (kind == 0 && entry.FilePath.ends_with("_s")));
        fuzz::CheckEntry(entry, FileSize(entry.FilePath));
    }
    if (kind == 4) {
        // Outside a cache folder only content can make an entry.
        SONAVIRE_FUZZ_CHECK(entry.Layout != TEntryLayout::ChromiumBlockfile);
        SONAVIRE_FUZZ_CHECK(entry.Layout != TEntryLayout::Firefox ||
                            entry.State != TEntryState::Writing);
    }
    if (kind == 2 && companion != nullptr) {
        // A body file next to the block files is always taken, as a whole, whatever its bytes.
        SONAVIRE_FUZZ_CHECK(entry.IsEntry() && entry.Layout == TEntryLayout::ChromiumBlockfile);
    }
    if (kind == 3) {
        // In Firefox's "entries" folder a file is Firefox's, whatever its bytes look like.
        SONAVIRE_FUZZ_CHECK(entry.IsEntry() && entry.Layout == TEntryLayout::Firefox);
    }
    return 0;
}
