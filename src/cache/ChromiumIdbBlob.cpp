// The blob files of Chromium's IndexedDB, and what both IndexedDB rows share.
#include "cache/ChromiumIdb.h"
#include "cache/ChromiumIdbStore.h"
#include "cache/Snappy.h"
#include "util/zepText.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sonavire {
namespace {

class TMemoryBody : public TBodySource {
public:
    TMemoryBody(std::shared_ptr<const std::string> value, std::size_t offset, std::size_t length)
        : value_(std::move(value)), offset_(offset), length_(length) {}
    std::int64_t Size() const override { return static_cast<std::int64_t>(length_); }
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0) {
            error_ = "a read before the body's start";
            return -1;
        }
        if (static_cast<std::uint64_t>(offset) >= length_) {
            return 0;
        }
        const std::size_t n = std::min(count, length_ - static_cast<std::size_t>(offset));
        std::memcpy(buffer, value_->data() + offset_ + offset, n);
        return static_cast<std::int64_t>(n);
    }

private:
    std::shared_ptr<const std::string> value_;
    std::size_t offset_;
    std::size_t length_;
};

// The path's parts from the end: [0] the name, [1] its folder's name...
std::vector<std::string_view> LastParts(std::string_view path, std::size_t count) {
    std::vector<std::string_view> parts;
    std::size_t end = path.size();
    while (parts.size() < count && end > 0) {
        const std::size_t at = path.find_last_of(kPathDelimiters, end - 1);
        const std::size_t start = at == std::string_view::npos ? 0 : at + 1;
        parts.push_back(path.substr(start, end - start));
        if (at == std::string_view::npos) {
            break;
        }
        end = at;
    }
    return parts;
}

bool IsHex(std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
}

bool IsBlobName(std::string_view name) {
    // Blob numbers in lower-case hex, from 1, as Chromium names the files (at most 15 digits,
    // so that the number fits the store's 64-bit ids).
    return IsHex(name, 15) && name[0] != '0' &&
           std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

int BidBlob(TEntryFile& file) {
    return IsIdbBlobPath(file.Path()) ? kBidName : kBidNone;
}

// The record naming blob file `number` of database `database`, where the store tells it.
struct TBlobOwner {
    bool StoreRead = false; // the store could be read (so a file no record names is new)
    bool Found = false;
    std::string KeyText;
    TIdbBlobInfo Info;
};

TBlobOwner FindOwner(const std::string& store, std::int64_t database, std::int64_t number) {
    TBlobOwner owner;
    const TIdbStoreRead read = ReadIdbStore(store);
    if (read.Status != TIdbStoreStatus::Read) {
        return owner;
    }
    owner.StoreRead = true;
    const auto named = read.Contents->BlobNamed.find({database, number});
    if (named != read.Contents->BlobNamed.end()) {
        const auto& [where, index] = named->second;
        const auto infos = read.Contents->Blobs.find(where);
        if (infos != read.Contents->Blobs.end() && index < infos->second.size()) {
            owner.Found = true;
            owner.KeyText = IdbKeyText(std::get<2>(where));
            owner.Info = infos->second[index];
        }
    }
    return owner;
}

bool ReadAll(TEntryFile& file, std::string& bytes, TLayoutRead& failure) {
    if (file.Size() < 0 || static_cast<std::uint64_t>(file.Size()) > kMaxIdbValueBytes) {
        failure = LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::TooLarge, file.Path(),
                                    "a stored value over " + std::to_string(kMaxIdbValueBytes) +
                                        " bytes");
        return false;
    }
    try {
        bytes.resize(static_cast<std::size_t>(file.Size()));
    } catch (const std::bad_alloc&) {
        failure = LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::OutOfResources,
                                    file.Path(), "no memory for the stored value");
        return false;
    }
    const std::int64_t got =
        bytes.empty() ? 0 : file.Stream().ReadAt(0, bytes.data(), bytes.size());
    if (got < 0) {
        failure = {TLayoutRead::Unreadable, file.Stream().Error()};
        return false;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return true;
}

TLayoutRead ReadBlob(TEntryFile& file, TCacheEntry& entry) {
    const std::string path = file.Path();
    const auto parts = LastParts(path, 4);
    if (!IsIdbBlobPath(path) || parts.size() < 4) {
        return {};
    }
    std::int64_t database = 0;
    std::int64_t number = 0;
    for (const char c : parts[2]) {
        database = database * 10 + (c - '0');
    }
    for (const char c : parts[0]) {
        number = number * 16 + HexDigitValue(c);
    }
    const std::string originUrl = IdbOriginUrl(parts[3]);
    const TBlobOwner owner = FindOwner(IdbStoreOfBlob(path), database, number);

    TCacheEntry read;
    read.Layout = TEntryLayout::ChromiumIdbBlob;
    read.FilePath = path;
    read.Locator = path;
    read.Site = originUrl;
    const std::string name = owner.Found && !owner.Info.FileName.empty()
                                 ? owner.Info.FileName
                                 : (owner.Found ? owner.KeyText : "blob-" + std::string(parts[0]));
    read.Url = IdbEntryUrl(originUrl, name);
    const std::int64_t size = file.Size();
    const bool wrapped =
        owner.Found ? owner.Info.Type == kIdbValueWrapperType : LooksLikeIdbValue(file.Head());
    if (!wrapped) {
        // A Blob's or File's own bytes.
        if (owner.Found) {
            read.ContentType = owner.Info.Type;
        }
        if (size > 0) {
            read.Body.push_back({0, size, 0, 0});
        }
        read.TotalSize = owner.Found ? owner.Info.Size : size;
        // The browser writes a Blob's file before the record naming it: a file no record of
        // a readable store names yet, or shorter than its record says, is still being written.
        if ((owner.StoreRead && !owner.Found) || (owner.Found && owner.Info.Size > size)) {
            read.State = TEntryState::Writing;
        }
        entry = std::move(read);
        return LayoutReadDone();
    }
    std::string bytes;
    TLayoutRead failure;
    if (!ReadAll(file, bytes, failure)) {
        return failure;
    }
    const TIdbEnvelope envelope = ReadIdbEnvelope(bytes);
    if (envelope.Kind == TIdbEnvelope::Snappy) {
        // Decoded when the body is opened (the other row's).
        std::string value;
        std::string why;
        if (!SnappyUncompress(std::string_view(bytes).substr(envelope.Start), value,
                              kMaxIdbValueBytes, why)) {
            return LayoutReadFailure(
                SnappyAvailable() ? TLayoutRead::Damaged : TLayoutRead::NotThisLayout,
                SnappyAvailable() ? TErrorCode::Damaged : TErrorCode::Unsupported, path, why);
        }
        const TIdbValueWalk walk = WalkIdbValue(value);
        const TIdbBinary* binary = LargestInlineBinary(walk);
        read.Layout = TEntryLayout::ChromiumIdb;
        if (binary != nullptr && binary->Length > 0) {
            read.Body.push_back({0, static_cast<std::int64_t>(binary->Length), 0, 0});
        }
        read.TotalSize = binary != nullptr ? static_cast<std::int64_t>(binary->Length) : 0;
        entry = std::move(read);
        return LayoutReadDone();
    }
    if (envelope.Kind != TIdbEnvelope::Plain) {
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, path,
                                 "a stored value of no known form");
    }
    const TIdbValueWalk walk = WalkIdbValue(bytes);
    const TIdbBinary* binary = LargestInlineBinary(walk);
    if (binary == nullptr && !walk.Complete) {
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, path,
                                 "the stored value stops: " + walk.Why);
    }
    if (binary != nullptr && binary->Length > 0) {
        read.Body.push_back({static_cast<std::int64_t>(binary->Offset),
                             static_cast<std::int64_t>(binary->Length), 0, 0});
    }
    read.TotalSize = binary != nullptr ? static_cast<std::int64_t>(binary->Length) : 0;
    entry = std::move(read);
    return LayoutReadDone();
}

bool IsBlobFileName(std::string_view name) {
    return IsBlobName(name);
}

} // namespace

bool IsIdbBlobPath(std::string_view path) {
    const auto parts = LastParts(path, 4);
    if (parts.size() < 4 || !IsBlobName(parts[0]) || parts[1].size() != 2 || !IsHex(parts[1], 2) ||
        parts[2].empty() || parts[2].size() > 18 ||
        !std::all_of(parts[2].begin(), parts[2].end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return parts[3].ends_with(".indexeddb.blob") && !IdbOriginUrl(parts[3]).empty();
}

std::string IdbStoreOfBlob(std::string_view blobPath) {
    if (!IsIdbBlobPath(blobPath)) {
        return {};
    }
    std::string_view rest = blobPath;
    for (int i = 0; i < 3; ++i) {
        rest = rest.substr(0, rest.find_last_of(kPathDelimiters));
    }
    rest.remove_suffix(std::string_view("blob").size());
    return std::string(rest) + "leveldb";
}

std::unique_ptr<TBodySource> IdbMemoryBody(std::shared_ptr<const std::string> value,
                                           std::size_t offset, std::size_t length) {
    if (value == nullptr || offset > value->size() || length > value->size() - offset) {
        return nullptr;
    }
    return std::make_unique<TMemoryBody>(std::move(value), offset, length);
}

std::string IdbEntryUrl(const std::string& originUrl, const std::string& keyText) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = originUrl + "/";
    for (const char c : keyText) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '_' || b == '.' || b == '~' || b >= 0x80) {
            url += c;
        } else {
            url += '%';
            url += kHex[b >> 4];
            url += kHex[b & 15];
        }
    }
    return url;
}

const TCacheLayout& ChromiumIdbBlobLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::ChromiumIdbBlob,
        .Name = "chromium-idb-blob",
        .HasEntryName = IsBlobFileName,
        // The browser writes a blob file whole before its record names it.
        .EmptyFilesFill = false,
        .Bid = BidBlob,
        .MaxBid = kBidName,
        .ReadFile = ReadBlob,
    };
    return layout;
}

} // namespace sonavire
