#include "cache/ChromiumCacheStorage.h"

#include "cache/CacheLayouts.h"
#include "cache/ChromiumSimple.h"
#include "cache/HttpHeaders.h"
#include "cache/ProcessCaches.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <chrono>
#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>
#include <protozero/types.hpp>

namespace sonavire {
namespace {

using protozero::pbf_reader;
using protozero::pbf_wire_type;
using protozero::tag_and_type;

constexpr auto kVarint = pbf_wire_type::varint;
constexpr auto kBytes = pbf_wire_type::length_delimited;

// The most headers one message may list: far more than any response has, few enough that a
// hostile message costs little.
constexpr std::size_t kMaxHeaders = 4096;
constexpr std::size_t kMaxUrls = 256;
// An index.txt larger than this is no index of caches (one line per cache, some 100 bytes).
constexpr std::int64_t kMaxIndexFile = 1024 * 1024;

std::string_view View(pbf_reader& reader) {
    const protozero::data_view view = reader.get_view();
    return {view.data(), view.size()};
}

// A header {1 name, 2 value}; false when it has no name.
bool ReadHeader(pbf_reader header, THeaderList& headers) {
    std::string name, value;
    bool named = false;
    while (header.next()) {
        switch (header.tag_and_type()) {
        case tag_and_type(1, kBytes):
            name = View(header);
            named = true;
            break;
        case tag_and_type(2, kBytes):
            value = View(header);
            break;
        default:
            header.skip();
        }
    }
    if (!named || headers.size() >= kMaxHeaders) {
        return false;
    }
    headers.emplace_back(std::move(name), std::move(value));
    return true;
}

bool ReadRequest(pbf_reader request, TCacheStorageMetadata& metadata) {
    while (request.next()) {
        switch (request.tag_and_type()) {
        case tag_and_type(1, kBytes):
            metadata.RequestMethod = View(request);
            break;
        case tag_and_type(2, kBytes):
            if (!ReadHeader(request.get_message(), metadata.RequestHeaders)) {
                return false;
            }
            break;
        default:
            request.skip();
        }
    }
    return true;
}

bool ReadResponse(pbf_reader response, TCacheStorageMetadata& metadata) {
    bool status = false;
    while (response.next()) {
        switch (response.tag_and_type()) {
        case tag_and_type(1, kVarint):
            metadata.Status = response.get_int32();
            status = true;
            break;
        case tag_and_type(2, kBytes):
            metadata.StatusText = View(response);
            break;
        case tag_and_type(3, kVarint):
            metadata.ResponseType = response.get_enum();
            break;
        case tag_and_type(4, kBytes):
            if (!ReadHeader(response.get_message(), metadata.ResponseHeaders)) {
                return false;
            }
            break;
        case tag_and_type(6, kVarint):
            metadata.ResponseTime = response.get_int64();
            break;
        case tag_and_type(8, kBytes):
            if (metadata.UrlList.size() >= kMaxUrls) {
                return false;
            }
            metadata.UrlList.emplace_back(View(response));
            break;
        case tag_and_type(13, kBytes):
            metadata.MimeType = View(response);
            break;
        default:
            response.skip();
        }
    }
    return status && metadata.Status >= 0 && metadata.Status <= 999;
}

} // namespace

bool ParseCacheStorageMetadata(std::string_view bytes, TCacheStorageMetadata& metadata) {
    TCacheStorageMetadata read;
    bool response = false;
    try {
        pbf_reader message(bytes.data(), bytes.size());
        while (message.next()) {
            switch (message.tag_and_type()) {
            case tag_and_type(1, kBytes):
                if (!ReadRequest(message.get_message(), read)) {
                    return false;
                }
                break;
            case tag_and_type(2, kBytes):
                if (!ReadResponse(message.get_message(), read)) {
                    return false;
                }
                response = true;
                break;
            case tag_and_type(3, kVarint):
                read.EntryTime = message.get_int64();
                break;
            default:
                message.skip();
            }
        }
    } catch (...) {
        return false; // protozero's exceptions: a field past the end, a bad tag or wire type
    }
    if (!response) {
        return false;
    }
    metadata = std::move(read);
    return true;
}

bool ParseCacheStorageIndex(std::string_view bytes, TCacheStorageIndex& index) {
    TCacheStorageIndex read;
    std::string storageKey;
    try {
        pbf_reader message(bytes.data(), bytes.size());
        while (message.next()) {
            switch (message.tag_and_type()) {
            case tag_and_type(1, kBytes): {
                pbf_reader cache = message.get_message();
                TCacheStorageIndex::TCache one;
                while (cache.next()) {
                    switch (cache.tag_and_type()) {
                    case tag_and_type(1, kBytes):
                        one.Name = View(cache);
                        break;
                    case tag_and_type(2, kBytes):
                        one.Folder = View(cache);
                        break;
                    default:
                        cache.skip();
                    }
                }
                read.Caches.push_back(std::move(one));
                break;
            }
            case tag_and_type(2, kBytes):
                read.Origin = View(message);
                break;
            case tag_and_type(3, kBytes):
                storageKey = View(message);
                break;
            default:
                message.skip();
            }
        }
    } catch (...) {
        return false;
    }
    if (read.Origin.empty()) {
        read.Origin = std::move(storageKey);
    }
    index = std::move(read);
    return true;
}

std::int64_t ChromiumTimeToUnixMs(std::int64_t microsecondsSince1601) {
    // 369 years of 365.2425 days... counted exactly: 11644473600 seconds.
    constexpr std::int64_t kUnixEpoch = 11'644'473'600'000'000;
    if (microsecondsSince1601 < kUnixEpoch) {
        return -1;
    }
    return (microsecondsSince1601 - kUnixEpoch) / 1000;
}

bool IsCacheStoragePath(std::string_view path) {
    // ".../CacheStorage/<origin>/<cache>/<name>": three separators back from the name.
    const std::size_t nameAt = path.find_last_of(kPathDelimiters);
    if (nameAt == std::string_view::npos || !IsChromiumEntryName(path.substr(nameAt + 1), '0')) {
        return false;
    }
    std::size_t end = nameAt;
    for (int up = 0; up < 2; ++up) {
        const std::size_t at =
            end == 0 ? std::string_view::npos : path.find_last_of(kPathDelimiters, end - 1);
        if (at == std::string_view::npos || at + 1 == end) {
            return false;
        }
        end = at;
    }
    const std::size_t start =
        end == 0 ? std::string_view::npos : path.find_last_of(kPathDelimiters, end - 1);
    const std::string_view folder =
        path.substr(start == std::string_view::npos ? 0 : start + 1,
                    start == std::string_view::npos ? end : end - start - 1);
    return folder == "CacheStorage";
}

namespace {

// The origin folders' index.txt as last read, shared by every entry of their caches.
TFolderCache<TCacheStorageIndex>& OriginIndexes() {
    static TFolderCache<TCacheStorageIndex> indexes(kCacheStorageIndexesPolicy);
    return indexes;
}

TCacheStorageIndex ReadOriginIndex(const std::string& originFolder) {
    TFileStream file;
    TCacheStorageIndex index;
    if (!file.Open(IncludeTrailingPathDelimiter(originFolder) + "index.txt")) {
        return index;
    }
    const std::int64_t size = file.SizeAtOpen();
    if (size <= 0 || size > kMaxIndexFile) {
        return index;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (file.ReadAt(0, bytes.data(), bytes.size()) != size ||
        !ParseCacheStorageIndex(bytes, index)) {
        return {};
    }
    return index;
}

// The origin and the cache's name of an entry in `cacheFolder` (with its trailing separator).
void NameTheStore(const std::string& cacheFolder, TCacheEntry& entry) {
    std::string folder = cacheFolder;
    while (!folder.empty() && kPathDelimiters.find(folder.back()) != std::string_view::npos) {
        folder.pop_back();
    }
    const std::string cacheName = ExtractFileName(folder);
    const std::string originFolder = ExtractFilePath(folder);
    TCacheStorageIndex index;
    try {
        index = OriginIndexes().With(originFolder, [&](auto& slot) {
            const auto now = std::chrono::steady_clock::now();
            if (!slot.FreshAt(now, kCacheStorageIndexesPolicy)) {
                slot.Value = ReadOriginIndex(originFolder);
                slot.Stamped = now;
            }
            return slot.Value;
        });
    } catch (...) {
        index = {};
    }
    std::string origin = index.Origin;
    while (origin.ends_with('/')) {
        origin.pop_back();
    }
    entry.Site = origin;
    for (const TCacheStorageIndex::TCache& cache : index.Caches) {
        if (cache.Folder == cacheName) {
            entry.Store = cache.Name;
            break;
        }
    }
    if (entry.Site.empty()) {
        // No index to tell: the origin folder's name (a hash of the origin) at least tells
        // entries of different origins apart.
        entry.Site = ExtractFileName(
            originFolder.substr(0, originFolder.empty() ? 0 : originFolder.size() - 1));
    }
}

bool HasStoredName(std::string_view name) {
    return IsChromiumEntryName(name, '0');
}

int BidForStored(TEntryFile& file) {
    return IsCacheStoragePath(file.Path()) ? kBidName : kBidNone;
}

TLayoutRead ReadStored(TEntryFile& file, TCacheEntry& entry) {
    TChromiumFileHeader header;
    switch (ChromiumFileKindOf(file, &header)) {
    case TChromiumFileKind::None:
    case TChromiumFileKind::Sparse:
        return {};
    case TChromiumFileKind::Damaged:
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, file.Path(),
                                 "the entry's header or key is damaged");
    case TChromiumFileKind::Stream:
        break;
    }
    TCacheEntry result;
    std::string stream0;
    if (!ReadChromiumStreams(file.Stream(), file.Size(), header, result, stream0)) {
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, file.Path(),
                                 "the entry's end records disagree with its size");
    }
    TCacheStorageMetadata metadata;
    const bool writing = result.State == TEntryState::Writing;
    if (!writing && !ParseCacheStorageMetadata(stream0, metadata)) {
        // An HTTP cache's entry laid where a CacheStorage one would be: the simple layout's.
        return {TLayoutRead::NotThisLayout,
                MakeError(TErrorCode::Damaged, TErrorStep::Read, file.Path(),
                          "stream 0 is no CacheStorage metadata")};
    }
    result.Layout = TEntryLayout::ChromiumCacheStorage;
    result.Url =
        header.Key.find(' ') == std::string::npos ? header.Key : UrlFromChromiumKey(header.Key);
    result.FilePath = file.Path();
    if (!writing) {
        THttpResponse response;
        response.StatusCode = metadata.Status;
        // The protocol's version is not stored; the line is written as HTTP/1.1's.
        response.StatusLine = "HTTP/1.1 " + std::to_string(metadata.Status);
        if (!metadata.StatusText.empty()) {
            response.StatusLine += ' ' + metadata.StatusText;
        }
        response.Fields = metadata.ResponseHeaders;
        TakeResponseFacts(response, result);
        if (result.ContentType.empty()) {
            result.ContentType = metadata.MimeType;
        }
        // A page's cache keeps the body the page was given, its content coding undone: the
        // stored Content-Encoding and Content-Length describe the bytes that came over the wire.
        if (!result.ContentEncoding.empty()) {
            result.ContentEncoding.clear();
            result.TotalSize = -1;
        }
        result.ResponseTime = ChromiumTimeToUnixMs(metadata.ResponseTime);
        if (result.TotalSize >= 0 && result.ContiguousSize() < result.TotalSize) {
            result.State = TEntryState::Partial;
        }
    }
    NameTheStore(ExtractFilePath(file.Path()), result);
    entry = std::move(result);
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& ChromiumCacheStorageLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::ChromiumCacheStorage,
        .Name = "chromium-cachestorage",
        .HasEntryName = HasStoredName,
        .Bid = BidForStored,
        .MaxBid = kBidName,
        .ReadFile = ReadStored,
    };
    return layout;
}

} // namespace sonavire
