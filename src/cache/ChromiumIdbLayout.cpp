// Values kept in Chromium's IndexedDB store itself: resources of the store's folder, named by
// locators of its CURRENT file; and the bodies of snappy-compressed values, decoded in memory.
#include "cache/ChromiumIdb.h"
#include "cache/ChromiumIdbStore.h"
#include "cache/Snappy.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <new>

namespace sonavire {
namespace {

constexpr std::string_view kStoreSuffix = ".indexeddb.leveldb";
constexpr std::string_view kCurrent = "CURRENT";

// An exact match on the bare file name. The folder around it is judged later, by StoreFolderOf,
// which each reading function calls first.
bool IsCurrentName(std::string_view name) {
    return name == kCurrent;
}

// The store folder of a container path ".../x.indexeddb.leveldb/CURRENT"; empty when it is not.
std::string StoreFolderOf(const std::string& container) {
    if (ExtractFileName(container) != kCurrent) {
        return {};
    }
    // Cutting the 7 bytes of "CURRENT" leaves the folder with its separator, and the loop below
    // drops however many separators stand there, since ReadIdbStore wants none. A bare "CURRENT"
    // leaves an empty folder, which fails the suffix test.
    std::string folder = container.substr(0, container.size() - kCurrent.size());
    while (!folder.empty() && kPathDelimiters.find(folder.back()) != std::string_view::npos) {
        folder.pop_back();
    }
    const std::string name = ExtractFileName(folder);
    // The suffix is tested here as well because IdbOriginUrl also accepts blob folder names. An
    // origin that cannot be parsed is refused, so EntryOf gets a non-empty Site for every folder
    // returned here.
    if (!name.ends_with(kStoreSuffix) || IdbOriginUrl(name).empty()) {
        return {};
    }
    return folder;
}

std::string HexOf(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // The cast comes before the shift because char may be signed: a byte such as 0xff would
        // otherwise give a negative index.
        hex += kHex[static_cast<std::uint8_t>(c) >> 4];
        hex += kHex[static_cast<std::uint8_t>(c) & 15];
    }
    return hex;
}

// The id that goes into a locator: database 1, store 2 and key bytes 03 ff give "1.2.03ff".
// ParseRecordId is its inverse, so the two must change together, or locators already handed out
// stop resolving.
std::string RecordId(const TIdbRecord& record) {
    return std::to_string(record.Database) + "." + std::to_string(record.Store) + "." +
           HexOf(record.Key);
}

// "<database>.<store>.<key as hex>" back into its parts.
bool ParseRecordId(std::string_view id, std::int64_t& database, std::int64_t& store,
                   std::string& key) {
    std::int64_t* numbers[] = {&database, &store};
    for (std::int64_t* number : numbers) {
        const std::size_t dot = id.find('.');
        // At most 18 digits are taken, so the largest number is 999999999999999999, which fits in
        // 63 bits and keeps the multiplication below from overflowing.
        if (dot == 0 || dot == std::string_view::npos || dot > 18) {
            return false;
        }
        *number = 0;
        for (const char c : id.substr(0, dot)) {
            if (c < '0' || c > '9') {
                return false;
            }
            *number = *number * 10 + (c - '0');
        }
        id.remove_prefix(dot + 1);
    }
    if (id.empty() || id.size() % 2 != 0) {
        return false;
    }
    key.clear();
    for (std::size_t i = 0; i < id.size(); i += 2) {
        const int high = HexDigitValue(id[i]);
        const int low = HexDigitValue(id[i + 1]);
        // Upper-case digits are refused because HexOf writes lower case only; a key therefore has
        // a single spelling in an id.
        if (high < 0 || low < 0 || (id[i] >= 'A' && id[i] <= 'F') ||
            (id[i + 1] >= 'A' && id[i + 1] <= 'F')) {
            return false;
        }
        key += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Turns a store's status into a layout result. NotStore carries no error text, while Unsupported
// gives the same NotThisLayout with a reason, so a caller can tell a folder that is no store from
// one this build cannot read.
TLayoutRead FromStore(const TIdbStoreRead& read, const std::string& subject) {
    switch (read.Status) {
    case TIdbStoreStatus::Read:
        return LayoutReadDone();
    case TIdbStoreStatus::NotStore:
        return {TLayoutRead::NotThisLayout, {}};
    case TIdbStoreStatus::Unsupported:
        return LayoutReadFailure(TLayoutRead::NotThisLayout, TErrorCode::Unsupported, subject,
                                 read.Why);
    case TIdbStoreStatus::Damaged:
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, subject,
                                 "the IndexedDB store is damaged: " + read.Why);
    case TIdbStoreStatus::Failed:
        break;
    }
    return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::Io, subject, read.Why);
}

// A record's value as walked: the value itself (decoded when compressed) and its largest
// binary; false when it holds none inline (or cannot be decoded, `why` then saying so).
// A value stored as it is is shared, not copied. The serialized value begins at `at` of
// `stored`; the binary's offset is one of `value`.
bool InlineBinary(std::shared_ptr<const std::string> stored, std::size_t at,
                  std::shared_ptr<const std::string>& value, TIdbBinary& binary, std::string& why) {
    // `at` must not exceed the size of `stored`, or substr throws. The view stays valid after the
    // move below, because the string itself is then owned by `value`.
    const std::string_view serialized = std::string_view(*stored).substr(at);
    const TIdbEnvelope envelope = ReadIdbEnvelope(serialized);
    if (envelope.Kind == TIdbEnvelope::Snappy) {
        std::string bytes;
        if (!SnappyUncompress(serialized.substr(envelope.Start), bytes, kMaxIdbValueBytes, why)) {
            return false;
        }
        value = std::make_shared<const std::string>(std::move(bytes));
        // The decoded bytes begin with the serialized value itself, so the offset into the stored
        // string no longer applies.
        at = 0;
    } else if (envelope.Kind == TIdbEnvelope::Plain) {
        value = std::move(stored);
    } else {
        // `why` stays empty here, and also below when no binary is found. Callers read an empty
        // `why` as "holds no binary" and a filled one as "could not be decoded".
        return false;
    }
    // The walk may stop at a tag it does not know; the binaries found before that point are still
    // used, and the walk's own reason is not passed on.
    const TIdbValueWalk walk = WalkIdbValue(std::string_view(*value).substr(at));
    const TIdbBinary* best = LargestInlineBinary(walk);
    if (best == nullptr || best->Length == 0) {
        return false;
    }
    binary = *best;
    // The walk counts from the serialized value, the caller from the start of `value`. With `at` 1
    // and a binary found at 6, the offset becomes 7.
    binary.Offset += at;
    return true;
}

// The value of a record kept in `contents`, sharing them.
std::shared_ptr<const std::string>
StoredValue(const std::shared_ptr<const TIdbStoreContents>& contents, const TIdbRecord& record) {
    // The pointer aims at the record's string but owns the whole contents, so an open body keeps
    // the store in memory even after it has left the list of stores kept. `record` must be an
    // element of `contents`.
    return {contents, &record.Value};
}

TCacheEntry EntryOf(const std::string& container, const std::string& folder,
                    const TIdbRecord& record, const TIdbBinary& binary) {
    TCacheEntry entry;
    entry.Layout = TEntryLayout::ChromiumIdb;
    entry.FilePath = container;
    entry.Locator = MakeLocator(container, RecordId(record));
    entry.Site = IdbOriginUrl(ExtractFileName(folder));
    entry.Url = IdbEntryUrl(entry.Site, IdbKeyText(record.Key));
    // The size is that of the binary alone, not of the record's value around it.
    entry.TotalSize = static_cast<std::int64_t>(binary.Length);
    // One piece as long as the binary. Where the binary lies in the value is not noted in the
    // entry: OpenValue finds it again from the locator.
    entry.Body.push_back({0, static_cast<std::int64_t>(binary.Length), 0, 0});
    return entry;
}

TLayoutRead ListStore(const std::string& path, const TEachEntry& each) {
    const std::string folder = StoreFolderOf(path);
    if (folder.empty()) {
        return {};
    }
    const TIdbStoreRead read = ReadIdbStore(folder);
    if (read.Status != TIdbStoreStatus::Read) {
        return FromStore(read, path);
    }
    // `read` holds a share of the contents for the length of the loop, so the records stay put
    // even if the stores kept are dropped meanwhile.
    for (const TIdbRecord& record : read.Contents->Records) {
        std::shared_ptr<const std::string> value;
        TIdbBinary binary;
        std::string why;
        // A record without an inline binary, or one that cannot be decoded, is passed over without
        // an error. `each` returning false ends the listing early, which still counts as done.
        if (InlineBinary(StoredValue(read.Contents, record), record.ValueAt, value, binary, why) &&
            !each(EntryOf(path, folder, record, binary))) {
            break;
        }
    }
    return LayoutReadDone();
}

TLayoutRead ReadStoreStamp(const std::string& path, std::string& stamp) {
    const std::string folder = StoreFolderOf(path);
    if (folder.empty()) {
        return {};
    }
    stamp = IdbStoreStamp(folder);
    // Two empty stamps would compare as equal, that is as unchanged, so an empty one is turned
    // into a failure.
    if (stamp.empty()) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound, path,
                                 "the store's folder cannot be listed");
    }
    return LayoutReadDone();
}

// Finds the record `id` names; Read with it in `found`, else why not.
TLayoutRead FindRecord(const std::string& container, const std::string& id,
                       std::shared_ptr<const std::string>& found, const TIdbRecord*& record,
                       std::string& folder) {
    // `record` points into contents that only `found` keeps alive once this returns; the caller
    // must hold `found` for as long as it uses `record`.
    folder = StoreFolderOf(container);
    if (folder.empty()) {
        return {};
    }
    const std::string locator = MakeLocator(container, id);
    const TIdbStoreRead read = ReadIdbStore(folder);
    if (read.Status != TIdbStoreStatus::Read) {
        TLayoutRead result = FromStore(read, locator);
        if (read.Status == TIdbStoreStatus::NotStore) {
            return {}; // no store: the locator names nothing, as a missing file does
        }
        return result;
    }
    std::int64_t database = 0;
    std::int64_t store = 0;
    std::string key;
    // An id that cannot be parsed ends in the same NotFound as a well-formed one whose record has
    // gone.
    if (ParseRecordId(id, database, store, key)) {
        const auto at = read.Contents->RecordAt.find({database, store, key});
        if (at != read.Contents->RecordAt.end()) {
            record = &read.Contents->Records[at->second];
            found = StoredValue(read.Contents, *record);
            return LayoutReadDone();
        }
    }
    return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound, locator,
                             "the store holds no record \"" + id + "\"");
}

TLayoutRead ReadRecord(const std::string& container, const std::string& id, TCacheEntry& entry) {
    std::shared_ptr<const std::string> stored;
    const TIdbRecord* record = nullptr;
    std::string folder;
    TLayoutRead found = FindRecord(container, id, stored, record, folder);
    if (!found.IsRead()) {
        return found;
    }
    std::shared_ptr<const std::string> value;
    TIdbBinary binary;
    std::string why;
    // `stored` is passed as a copy, not moved: it may be the last owner of what `record` points
    // to, and EntryOf still reads `record` below. An empty `why` means an intact record with
    // nothing to play (NotMusic), a filled one a value that failed to decode (Damaged).
    if (!InlineBinary(stored, record->ValueAt, value, binary, why)) {
        return LayoutReadFailure(why.empty() ? TLayoutRead::Unreadable : TLayoutRead::Damaged,
                                 why.empty() ? TErrorCode::NotMusic : TErrorCode::Damaged,
                                 MakeLocator(container, id),
                                 why.empty() ? "the record holds no binary data" : why);
    }
    entry = EntryOf(container, folder, *record, binary);
    return LayoutReadDone();
}

TLayoutRead OpenValue(const TCacheEntry& entry, std::unique_ptr<TBodySource>& body) {
    std::shared_ptr<const std::string> value;
    TIdbBinary binary;
    std::string why;
    std::string container, id;
    // A locator that differs from the file path names a record inside a store. Otherwise the file
    // at FilePath is itself the value.
    if (entry.Locator != entry.FilePath && SplitLocator(entry.Locator, container, id)) {
        std::shared_ptr<const std::string> stored;
        const TIdbRecord* record = nullptr;
        std::string folder;
        const TLayoutRead found = FindRecord(container, id, stored, record, folder);
        if (!found.IsRead()) {
            // The entry was already taken as one of this layout, so a container that no longer
            // leads to a store is reported as missing rather than as belonging to some other
            // layout.
            return found.Status == TLayoutRead::NotThisLayout
                       ? LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound,
                                           entry.Locator, "the store is gone")
                       : found;
        }
        if (!InlineBinary(stored, record->ValueAt, value, binary, why)) {
            return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, entry.Locator,
                                     why.empty() ? "the record holds no binary data" : why);
        }
    } else {
        // A blob file holding a compressed value.
        TFileStream file;
        if (!file.Open(entry.FilePath)) {
            return {TLayoutRead::Unreadable, file.Error()};
        }
        const std::int64_t size = file.SizeAtOpen();
        // The sign is tested before the cast to unsigned. The ceiling is the one InlineBinary also
        // sets for decoded bytes.
        if (size < 0 || static_cast<std::uint64_t>(size) > kMaxIdbValueBytes) {
            return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::TooLarge, entry.FilePath,
                                     "a stored value too large");
        }
        auto bytes = std::make_shared<std::string>();
        try {
            bytes->resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::OutOfResources,
                                     entry.FilePath, "no memory for the stored value");
        }
        const std::int64_t got = size == 0 ? 0 : file.ReadAt(0, bytes->data(), bytes->size());
        if (got < 0) {
            return {TLayoutRead::Unreadable, file.Error()};
        }
        // A short read must shrink the buffer: the zero bytes left from the first resize would
        // pass as padding in WalkIdbValue.
        bytes->resize(static_cast<std::size_t>(got));
        // The offset is 0 because a blob file lacks the version number that precedes the
        // serialized value in a record.
        if (!InlineBinary(std::move(bytes), 0, value, binary, why)) {
            return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, entry.FilePath,
                                     why.empty() ? "the value holds no binary data" : why);
        }
    }
    // The offset counts in `value`, which for a compressed value is the decoded string and not
    // `stored`. The body takes over this share, and the bytes live as long as it does.
    body = IdbMemoryBody(std::move(value), binary.Offset, binary.Length);
    if (body == nullptr) {
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, entry.Locator,
                                 "the value's binary lies outside it");
    }
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& ChromiumIdbLayout() {
    // Built at the first call and then shared, so callers may keep the reference.
    static const TCacheLayout layout{
        .Id = TEntryLayout::ChromiumIdb,
        .Name = "chromium-idb",
        .MayHoldResources = IsCurrentName,
        .ListContained = ListStore,
        .ReadStamp = ReadStoreStamp,
        // The store's CURRENT file stands for the folder, whose log takes the commits.
        .StampShowsCommits = true,
        .ReadLocated = ReadRecord,
        .OpenBody = OpenValue,
    };
    return layout;
}

} // namespace sonavire
