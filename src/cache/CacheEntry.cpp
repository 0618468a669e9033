#include "cache/CacheEntry.h"

#include "cache/ChromiumBlockfile.h"
#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSparse.h"
#include "cache/ChromiumSql.h"
#include "cache/FirefoxCache2.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>

namespace sonavire {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexName(std::string_view name, std::size_t digits) {
    if (name.size() != digits) {
        return false;
    }
    for (char c : name) {
        if (!IsHexDigit(c)) {
            return false;
        }
    }
    return true;
}

// For "<16 hex>_<suffix>", the same entry's file with `otherSuffix`; empty for other names.
std::string ChromiumSibling(const std::string& fileName, char suffix, char otherSuffix) {
    const std::string name = ExtractFileName(fileName);
    if (name.size() != 18 || name[16] != '_' || name[17] != suffix ||
        !IsHexName(std::string_view(name).substr(0, 16), 16)) {
        return {};
    }
    std::string sibling = fileName;
    sibling.back() = otherSuffix;
    return sibling;
}

// A Chromium simple-cache file: a stream file, or a sparse file with the stream file beside it.
bool ReadChromium(const std::string& fileName, TFileStream& file, std::int64_t size,
                  TCacheEntry& entry) {
    TChromiumFileHeader header;
    if (!ReadChromiumFileHeader(file, size, header)) {
        return false;
    }
    const std::string streamSibling =
        header.StartsWithRange || size == header.KeyEnd ? ChromiumSibling(fileName, 's', '0')
                                                        : std::string();
    const bool sparse = header.StartsWithRange || (size == header.KeyEnd && !streamSibling.empty());
    if (sparse) {
        TCacheEntry headers;
        TFileStream headerFile;
        const bool haveHeaders = !streamSibling.empty() && headerFile.Open(streamSibling) &&
                                 ReadChromiumSimple(headerFile, headers);
        if (!ReadChromiumSparse(file, size, header, haveHeaders ? &headers : nullptr, entry)) {
            return false;
        }
        entry.FilePath = fileName;
        if (haveHeaders && headers.Url == entry.Url) {
            entry.Companion = streamSibling;
        }
        return true;
    }
    if (!ReadChromiumSimple(file, size, header, entry)) {
        return false;
    }
    entry.FilePath = fileName;
    // An entry fetched in ranges keeps an empty stream 1 here and its body in the sparse file.
    const std::string sparseSibling = entry.Body.empty() && entry.State != TEntryState::Writing
                                          ? ChromiumSibling(fileName, '0', 's')
                                          : std::string();
    if (!sparseSibling.empty()) {
        // Opening is the test for the sparse file: a separate existence check would be one more
        // system call for every entry without a body.
        TFileStream sparseFile;
        TCacheEntry body;
        if (sparseFile.Open(sparseSibling) && ReadChromiumSparse(sparseFile, &entry, body) &&
            body.Url == entry.Url) {
            body.FilePath = sparseSibling;
            body.Companion = fileName;
            entry = std::move(body);
        }
    }
    return true;
}

} // namespace

std::string_view LayoutName(TEntryLayout layout) {
    switch (layout) {
    case TEntryLayout::ChromiumSimple: return "chromium-simple";
    case TEntryLayout::ChromiumSparse: return "chromium-sparse";
    case TEntryLayout::ChromiumBlockfile: return "chromium-blockfile";
    case TEntryLayout::Firefox: return "firefox";
    case TEntryLayout::ChromiumSql: return "chromium-sql";
    case TEntryLayout::None: break;
    }
    return {};
}

std::int64_t TCacheEntry::StoredSize() const {
    std::int64_t total = 0;
    for (const TBodySpan& span : Body) {
        total += span.Length;
    }
    return total;
}

std::int64_t TCacheEntry::ContiguousSize() const {
    std::int64_t end = 0;
    for (const TBodySpan& span : Body) {
        if (span.ResourceOffset > end) {
            break;
        }
        end = std::max(end, span.ResourceOffset + span.Length);
    }
    return end;
}

bool HasCacheEntryName(std::string_view path) {
    const std::string name = ExtractFileName(path);
    if (name.size() == 18 && name[16] == '_' &&
        (name[17] == '0' || name[17] == '1' || name[17] == 's')) {
        return IsHexName(std::string_view(name).substr(0, 16), 16);
    }
    return IsBlockfileBodyName(name) || IsHexName(name, 40);
}

std::string MakeLocator(std::string_view container, std::string_view id) {
    std::string locator(container);
    locator += '#';
    locator += id;
    return locator;
}

bool SplitLocator(std::string_view path, std::string& container, std::string& id) {
    const std::size_t hash = path.rfind('#');
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == path.size()) {
        return false;
    }
    container.assign(path.substr(0, hash));
    id.assign(path.substr(hash + 1));
    return true;
}

bool MayHoldResources(std::string_view path) {
    const std::string name = ExtractFileName(path);
    return IsChromiumSqlShardName(name) || name == "index";
}

TContainerStamp ReadContainerStamp(const std::string& path) {
    TContainerStamp stamp;
    const std::string name = ExtractFileName(path);
    if (IsChromiumSqlShardName(name)) {
        TSqlShardStamp shard;
        switch (ReadChromiumSqlStamp(path, shard, &stamp.ErrorText)) {
        case TSqlReadStatus::Read:
            stamp.State = TContainerStamp::Readable;
            stamp.Stamp = std::to_string(shard.ChangeCounter) + (shard.Writing ? "+" : "");
            break;
        case TSqlReadStatus::Held:
            stamp.State = TContainerStamp::Held;
            break;
        default:
            break;
        }
    } else if (name == "index") {
        stamp.Stamp = BlockfileIndexStamp(ExtractFilePath(path));
        stamp.State = stamp.Stamp.empty() ? TContainerStamp::Gone : TContainerStamp::Readable;
    }
    return stamp;
}

bool ListContainedResources(const std::string& path,
                            const std::function<bool(TCacheEntry&& entry)>& each) {
    // The layouts whose files hold many resources each answer for their own containers.
    if (ListBlockfileResources(path, each)) {
        return true;
    }
    if (IsChromiumSqlShardName(ExtractFileName(path))) {
        const TSqlReadStatus status = ListChromiumSqlShard(path, each).Status;
        return status != TSqlReadStatus::NotShard && status != TSqlReadStatus::Unsupported;
    }
    return false;
}

namespace {

// A resource named by a locator: read by the layout whose container it names.
TCacheEntry ReadLocatedResource(const std::string& container, const std::string& id) {
    TCacheEntry entry;
    if (ReadBlockfileResource(container, id, entry)) {
        return entry;
    }
    std::int64_t resId = 0;
    if (IsChromiumSqlShardName(ExtractFileName(container)) && ParseChromiumSqlId(id, resId) &&
        ReadChromiumSqlResource(container, resId, entry).Status == TSqlReadStatus::Read) {
        return entry;
    }
    return {};
}

// Reads `fileName` as an entry file (see ReadCacheEntry).
TCacheEntry ReadEntryFile(const std::string& fileName, TFileStream& file,
                          std::int64_t* fileSize) {
    TCacheEntry entry;
    // The size is taken once for all layouts, as the file was opened: recognising a folder of
    // entries is mostly system calls.
    const std::int64_t size = file.SizeAtOpen();
    if (fileSize != nullptr) {
        *fileSize = size;
    }
    // A blockfile body file and a Firefox entry start with what the server sent, which may be
    // laid out as another cache's entry: where the name says which cache wrote the file, that
    // cache's reader goes first, and in Firefox's "entries" folder it is the only one.
    if (ReadChromiumBlockfile(fileName, size, entry)) {
        return entry; // the file, or the resource a record says it holds
    }
    const bool firefoxName = IsHexName(ExtractFileName(fileName), 40);
    const auto inFirefoxEntries = [&] {
        const std::string folder = ExtractFilePath(fileName);
        return folder.size() > 8 && ExtractFileName(folder.substr(0, folder.size() - 1)) == "entries";
    };
    if (!firefoxName && ReadChromium(fileName, file, size, entry)) {
        return entry;
    }
    if (ReadFirefoxEntry(file, size, entry)) {
        entry.FilePath = fileName;
        return entry;
    }
    if (firefoxName && inFirefoxEntries()) {
        // A Firefox entry gets its metadata when the browser closes it; before that its file
        // holds the body received so far.
        entry.Layout = TEntryLayout::Firefox;
        entry.State = TEntryState::Writing;
        entry.FilePath = fileName;
        if (size > 0) {
            entry.Body.push_back({0, size, 0});
        }
        return entry;
    }
    if (firefoxName) {
        ReadChromium(fileName, file, size, entry); // a Chromium entry copied under such a name
    }
    return entry;
}

} // namespace

bool MayBeCacheEntry(std::string_view path) {
    std::string container, id;
    return HasCacheEntryName(path) || SplitLocator(path, container, id);
}

bool AwaitsItsRecord(const TCacheEntry& entry) {
    return entry.Layout == TEntryLayout::ChromiumBlockfile && entry.Url.empty() &&
           IsBlockfileBodyName(ExtractFileName(entry.FilePath));
}

bool IsEntryFileToBeFilled(std::string_view path) {
    return HasCacheEntryName(path) && !IsBlockfileBodyName(ExtractFileName(path));
}

TCacheEntry ReadCacheEntry(const std::string& fileName, std::int64_t* fileSize) {
    if (fileSize != nullptr) {
        *fileSize = -1;
    }
    TCacheEntry entry;
    TFileStream file;
    if (file.Open(fileName, TFileStream::TShare::DenyNone)) {
        entry = ReadEntryFile(fileName, file, fileSize);
    } else {
        // Not a file: perhaps a resource inside one ("container#id").
        std::string container, id;
        if (SplitLocator(fileName, container, id)) {
            entry = ReadLocatedResource(container, id);
        }
    }
    if (entry.IsEntry() && entry.Locator.empty()) {
        entry.Locator = entry.FilePath;
    }
    return entry;
}

} // namespace sonavire
