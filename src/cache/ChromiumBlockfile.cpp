#include "cache/ChromiumBlockfile.h"

#include "cache/ByteOrder.h"
#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSparse.h"
#include "cache/HttpHeaders.h"
#include "util/zepFile.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace sonavire {
namespace {

constexpr std::int64_t kIndexHeaderSize = 368;
constexpr std::uint32_t kDefaultTableLength = 0x10000;
// Sixteen times the largest table a browser makes: a longer one is not an index.
constexpr std::uint32_t kMaxTableLength = 1U << 23;

constexpr std::int64_t kBlockHeaderSize = 8192;
// A block file's header fields, in front of its allocation bitmap.
constexpr std::int64_t kBlockHeaderFields = 80;
// As many blocks as the header's bitmap has bits for.
constexpr std::int64_t kMaxBlocksPerFile = (kBlockHeaderSize - kBlockHeaderFields) * 8;
constexpr unsigned kBlockFiles = 256;

constexpr std::int64_t kRecordBlockSize = 256;
constexpr std::size_t kRecordKeyAt = 96;
constexpr std::int64_t kRankingsSize = 36;
constexpr std::uint32_t kParentFlag = 1;

constexpr std::int64_t kSparseHeaderSize = 64;
constexpr std::int64_t kChildMapBits = 1024;
constexpr std::int64_t kChildControlSize = kSparseHeaderSize + kChildMapBits / 8;
constexpr std::int64_t kChildSpan = 1 << 20;
constexpr std::int64_t kSparseBlock = 1024;
// A parent's map of children is at most 8 KiB: 65,536 children of 1 MiB.
constexpr std::uint64_t kMaxChildren = 8 * 8 * 1024;

// Stream 0 holds the response info; anything larger is not one.
constexpr std::int64_t kMaxStream0 = 2 * static_cast<std::int64_t>(kMaxHeaderBlock);

// A map the browser may have outdated is made again on a miss once it is this old.
constexpr auto kMissRefresh = std::chrono::seconds(1);
// A browser at work changes the index header all the time: a map younger than this is used
// even so (what it finds is read again and checked), so that a folder's map is made a few
// times a second at most.
constexpr auto kRemakeAfter = std::chrono::milliseconds(200);
constexpr std::size_t kRememberedFolders = 4;

enum : unsigned { kExternal = 0, kRankings = 1, kBlock256 = 2, kBlock1K = 3, kBlock4K = 4 };

std::int64_t BlockSizeOf(unsigned type) {
    switch (type) {
    case kRankings: return kRankingsSize;
    case kBlock256: return 256;
    case kBlock1K: return 1024;
    case kBlock4K: return 4096;
    case 5: return 8;
    case 6: return 104;
    case 7: return 48;
    default: return 0;
    }
}

struct TAddress {
    std::uint32_t Value = 0;

    bool InUse() const { return (Value & 0x80000000U) != 0; }
    unsigned Type() const { return (Value >> 28) & 7; }
    bool External() const { return InUse() && Type() == kExternal; }
    std::uint32_t ExternalNumber() const { return Value & 0x0FFFFFFFU; }
    unsigned FileNumber() const { return (Value >> 16) & 0xFF; }
    std::int64_t Blocks() const { return ((Value >> 24) & 3) + 1; }
    std::int64_t FirstBlock() const { return Value & 0xFFFF; }
    bool ReservedClear() const { return (Value & 0x0C000000U) == 0; }
};

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexValue(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0')
                    : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// 1 to 16 hex digits.
bool ParseHex64(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (!IsHexDigit(c)) {
            return false;
        }
        value = (value << 4) | HexValue(c);
    }
    return true;
}

// A sparse child's key "Range_<parent key>:<signature hex>:<child hex>".
bool ParseChildKey(std::string_view key, std::string_view& parentKey, std::uint64_t& signature,
                   std::uint64_t& child) {
    constexpr std::string_view kPrefix = "Range_";
    if (!key.starts_with(kPrefix)) {
        return false;
    }
    const std::size_t idAt = key.rfind(':');
    if (idAt == std::string_view::npos || idAt < kPrefix.size() + 2) {
        return false;
    }
    const std::size_t signatureAt = key.rfind(':', idAt - 1);
    if (signatureAt == std::string_view::npos || signatureAt <= kPrefix.size() ||
        !ParseHex64(key.substr(idAt + 1), child) ||
        !ParseHex64(key.substr(signatureAt + 1, idAt - signatureAt - 1), signature)) {
        return false;
    }
    parentKey = key.substr(kPrefix.size(), signatureAt - kPrefix.size());
    return true;
}

// One entry record, as far as it is read.
struct TRecord {
    std::uint32_t Address = 0;
    std::uint32_t Hash = 0;
    std::uint32_t Next = 0;
    std::uint32_t Rankings = 0;
    std::int32_t State = 0;
    std::uint32_t Flags = 0;
    std::array<std::int64_t, 4> Sizes{};
    std::array<std::uint32_t, 4> Addresses{};
    std::string Key;
    // A sparse child's: Key is "Range_<parent key>:<signature>:<id>".
    bool Child = false;
    std::uint64_t Signature = 0;
    std::uint64_t ChildId = 0;

    std::string_view ParentKey() const;
};

std::string_view TRecord::ParentKey() const {
    std::string_view parent;
    std::uint64_t signature = 0, child = 0;
    ParseChildKey(Key, parent, signature, child);
    return parent;
}

// Where the bytes of one stream lie.
struct TPlace {
    std::string File;          // empty: not on disk (or nowhere valid)
    std::int64_t Offset = 0;   // in File
    std::int64_t Length = 0;   // the stream's bytes there: fewer than stated when the file ends first
    bool Damaged = false;      // the address cannot hold the stated size
};

// The files of one cache folder, opened as a reading needs them. Block files are checked once
// (header, block size, the blocks their real size holds); files of small blocks (records and
// rankings) may be read whole, so that a walk over thousands of records costs no system call
// for each. Not shared between threads.
class TCacheFiles {
public:
    explicit TCacheFiles(std::string folder) : folder_(std::move(folder)) {}

    const std::string& Folder() const { return folder_; }
    std::string BlockFileName(unsigned number) const {
        return folder_ + "data_" + std::to_string(number);
    }
    std::string ExternalName(std::uint32_t number) const {
        char name[16];
        std::snprintf(name, sizeof name, "f_%06x", number);
        return folder_ + name;
    }

    // From now on, files of blocks of 256 bytes or less are read whole when first opened.
    void ReadSmallFilesWhole() { wholeSmallFiles_ = true; }

    // Where the `size` bytes of a stream at `address` lie. An external file is taken as far
    // as the stated size reaches, or with `wholeFile` as far as the file does (a record the
    // browser still writes lags behind its file).
    TPlace Place(TAddress address, std::int64_t size, bool wholeFile);

    // The first `count` bytes of a stream of `size` bytes at `address`, all on disk: or false.
    bool ReadStream(TAddress address, std::int64_t size, std::int64_t count, std::string& out);

    // Reads the record at `address` and checks it: 1 to 4 blocks of a 256-byte block file, a
    // key of sane length whose hash is the stored one, stream sizes that are not negative.
    bool ReadRecord(std::uint32_t address, TRecord& record);

    // Whether the browser holds the entry open: its rankings node points back at the record
    // and is marked dirty.
    bool IsDirty(const TRecord& record);

private:
    struct TBlockFile {
        bool Valid = false;
        TFileStream Stream;
        std::int64_t BlockSize = 0;
        std::int64_t Blocks = 0; // blocks the file really holds, at most kMaxBlocksPerFile
        std::string Whole;       // its blocks, when read whole
    };

    TBlockFile* BlockFile(unsigned number);
    // Block file `number` when it holds blocks of `address`'s type, and those blocks.
    TBlockFile* BlocksOf(TAddress address);
    bool ReadBlocks(TBlockFile& file, std::int64_t offset, void* out, std::size_t count);
    std::int64_t ExternalSize(std::uint32_t number);

    std::string folder_;
    bool wholeSmallFiles_ = false;
    std::array<std::unique_ptr<TBlockFile>, kBlockFiles> blockFiles_{};
    std::unordered_map<std::uint32_t, std::int64_t> externalSizes_;
};

TCacheFiles::TBlockFile* TCacheFiles::BlockFile(unsigned number) {
    if (number >= kBlockFiles) {
        return nullptr;
    }
    std::unique_ptr<TBlockFile>& slot = blockFiles_[number];
    if (slot == nullptr) {
        slot = std::make_unique<TBlockFile>();
        TBlockFile& file = *slot;
        unsigned char header[kBlockHeaderFields];
        if (file.Stream.Open(BlockFileName(number), TFileStream::TShare::DenyNone)) {
            const std::int64_t size = file.Stream.Size();
            if (size >= kBlockHeaderSize &&
                file.Stream.ReadAt(0, header, sizeof header) ==
                    static_cast<std::int64_t>(sizeof header) &&
                LoadLE32(header) == kBlockfileBlockMagic && (LoadLE32(header + 4) >> 16) >= 2 &&
                (LoadLE32(header + 4) >> 16) <= 3 && LoadLE16(header + 8) == number) {
                file.BlockSize = static_cast<std::int32_t>(LoadLE32(header + 12));
                if (file.BlockSize == kRankingsSize || file.BlockSize == 256 ||
                    file.BlockSize == 1024 || file.BlockSize == 4096) {
                    file.Blocks =
                        std::min((size - kBlockHeaderSize) / file.BlockSize, kMaxBlocksPerFile);
                    file.Valid = true;
                }
            }
        }
        if (file.Valid && wholeSmallFiles_ && file.BlockSize <= kRecordBlockSize) {
            file.Whole.resize(static_cast<std::size_t>(file.Blocks * file.BlockSize));
            if (file.Stream.ReadAt(kBlockHeaderSize, file.Whole.data(), file.Whole.size()) !=
                static_cast<std::int64_t>(file.Whole.size())) {
                file.Whole.clear(); // read block by block instead
            }
        }
        if (!file.Valid) {
            file.Stream.Close();
        }
    }
    return slot->Valid ? slot.get() : nullptr;
}

TCacheFiles::TBlockFile* TCacheFiles::BlocksOf(TAddress address) {
    if (!address.InUse() || address.External() || !address.ReservedClear()) {
        return nullptr;
    }
    TBlockFile* file = BlockFile(address.FileNumber());
    if (file == nullptr || file->BlockSize != BlockSizeOf(address.Type()) ||
        address.FirstBlock() + address.Blocks() > file->Blocks) {
        return nullptr;
    }
    return file;
}

bool TCacheFiles::ReadBlocks(TBlockFile& file, std::int64_t offset, void* out,
                             std::size_t count) {
    const std::int64_t at = offset - kBlockHeaderSize;
    if (!file.Whole.empty() && at >= 0 &&
        at + static_cast<std::int64_t>(count) <= static_cast<std::int64_t>(file.Whole.size())) {
        std::memcpy(out, file.Whole.data() + at, count);
        return true;
    }
    return file.Stream.ReadAt(offset, out, count) == static_cast<std::int64_t>(count);
}

std::int64_t TCacheFiles::ExternalSize(std::uint32_t number) {
    const auto known = externalSizes_.find(number);
    if (known != externalSizes_.end()) {
        return known->second;
    }
    TFileStream file;
    const std::int64_t size =
        file.Open(ExternalName(number), TFileStream::TShare::DenyNone) ? file.Size() : -1;
    externalSizes_.emplace(number, size);
    return size;
}

TPlace TCacheFiles::Place(TAddress address, std::int64_t size, bool wholeFile) {
    TPlace place;
    if (size <= 0 || !address.InUse()) {
        return place; // nothing, or not written to disk yet
    }
    if (address.External()) {
        const std::int64_t fileSize = ExternalSize(address.ExternalNumber());
        if (fileSize >= 0) {
            place.File = ExternalName(address.ExternalNumber());
            place.Length = wholeFile ? fileSize : std::min(size, fileSize);
        }
        return place;
    }
    TBlockFile* file = BlocksOf(address);
    // Streams lie in blocks of 256 bytes to 4 KiB, never in rankings or other records.
    if (file == nullptr || address.Type() < kBlock256 || address.Type() > kBlock4K ||
        size > address.Blocks() * file->BlockSize) {
        place.Damaged = true;
        return place;
    }
    place.File = BlockFileName(address.FileNumber());
    place.Offset = kBlockHeaderSize + address.FirstBlock() * file->BlockSize;
    place.Length = size;
    return place;
}

bool TCacheFiles::ReadStream(TAddress address, std::int64_t size, std::int64_t count,
                             std::string& out) {
    if (count <= 0 || count > size) {
        return false;
    }
    const TPlace place = Place(address, size, false);
    if (place.Length < count) {
        return false;
    }
    out.resize(static_cast<std::size_t>(count));
    if (!address.External()) {
        return ReadBlocks(*BlocksOf(address), place.Offset, out.data(), out.size());
    }
    TFileStream file;
    return file.Open(place.File, TFileStream::TShare::DenyNone) &&
           file.ReadAt(0, out.data(), out.size()) == count;
}

bool TCacheFiles::ReadRecord(std::uint32_t value, TRecord& record) {
    const TAddress address{value};
    if (address.Type() != kBlock256) {
        return false;
    }
    TBlockFile* file = BlocksOf(address);
    if (file == nullptr) {
        return false;
    }
    unsigned char bytes[4 * kRecordBlockSize];
    const auto length = static_cast<std::size_t>(address.Blocks() * kRecordBlockSize);
    if (!ReadBlocks(*file, kBlockHeaderSize + address.FirstBlock() * kRecordBlockSize, bytes,
                    length)) {
        return false;
    }
    TRecord result;
    result.Address = value;
    result.Hash = LoadLE32(bytes);
    result.Next = LoadLE32(bytes + 4);
    result.Rankings = LoadLE32(bytes + 8);
    result.State = static_cast<std::int32_t>(LoadLE32(bytes + 20));
    const std::uint32_t keyLength = LoadLE32(bytes + 32);
    const TAddress longKey{LoadLE32(bytes + 36)};
    for (std::size_t i = 0; i < 4; ++i) {
        result.Sizes[i] = static_cast<std::int32_t>(LoadLE32(bytes + 40 + 4 * i));
        result.Addresses[i] = LoadLE32(bytes + 56 + 4 * i);
        if (result.Sizes[i] < 0) {
            return false;
        }
    }
    result.Flags = LoadLE32(bytes + 72);
    if (keyLength == 0 || keyLength > kMaxEntryKey) {
        return false;
    }
    if (longKey.InUse()) {
        if (!ReadStream(longKey, keyLength, keyLength, result.Key)) {
            return false;
        }
    } else {
        // The key and its NUL fill the record's blocks at most.
        if (keyLength >= length - kRecordKeyAt) {
            return false;
        }
        result.Key.assign(reinterpret_cast<const char*>(bytes + kRecordKeyAt), keyLength);
    }
    if (BlockfileKeyHash(result.Key) != result.Hash) {
        return false;
    }
    std::string_view parent;
    result.Child = ParseChildKey(result.Key, parent, result.Signature, result.ChildId);
    record = std::move(result);
    return true;
}

bool TCacheFiles::IsDirty(const TRecord& record) {
    const TAddress node{record.Rankings};
    if (node.Type() != kRankings || node.Blocks() != 1) {
        return false;
    }
    TBlockFile* file = BlocksOf(node);
    unsigned char bytes[kRankingsSize];
    return file != nullptr &&
           ReadBlocks(*file, kBlockHeaderSize + node.FirstBlock() * kRankingsSize, bytes,
                      sizeof bytes) &&
           LoadLE32(bytes + 24) == record.Address && LoadLE32(bytes + 28) != 0;
}

// ---- The index and the map of a folder's records ---------------------------------------------

// The index header and, with `table`, the hash table behind it: checked (magic, version, a
// table length that is a power of two and that the file holds).
bool ReadIndex(const std::string& folder, std::string& header, std::string* table) {
    TFileStream file;
    if (!file.Open(folder + "index", TFileStream::TShare::DenyNone)) {
        return false;
    }
    const std::int64_t size = file.Size();
    header.resize(static_cast<std::size_t>(kIndexHeaderSize));
    if (size < kIndexHeaderSize || file.ReadAt(0, header.data(), header.size()) != kIndexHeaderSize) {
        return false;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    const std::uint32_t version = LoadLE32(h + 4) >> 16;
    std::uint32_t tableLength = LoadLE32(h + 28);
    if (tableLength == 0) {
        tableLength = kDefaultTableLength;
    }
    if (LoadLE32(h) != kBlockfileIndexMagic || version < 2 || version > 3 ||
        tableLength > kMaxTableLength || (tableLength & (tableLength - 1)) != 0 ||
        kIndexHeaderSize + 4 * static_cast<std::int64_t>(tableLength) > size) {
        return false;
    }
    // The file's size goes with its header: a table grown in place is a new one.
    header.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (table == nullptr) {
        return true;
    }
    table->resize(4 * static_cast<std::size_t>(tableLength));
    return file.ReadAt(kIndexHeaderSize, table->data(), table->size()) ==
           static_cast<std::int64_t>(table->size());
}

struct TChildRef {
    std::uint64_t Signature = 0;
    std::uint64_t Id = 0;
    std::uint32_t Record = 0; // in TRecordMap::Records
};

using TIndexPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>; // sorted (key, record)

std::uint32_t Find(const TIndexPairs& pairs, std::uint32_t key) {
    const auto at = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(key, 0U));
    return at != pairs.end() && at->first == key ? at->second : UINT32_MAX;
}

// Every record the index reaches, made once per state of the index header.
struct TRecordMap {
    std::string Stamp; // the index header it was made from
    std::chrono::steady_clock::time_point Made;
    std::vector<TRecord> Records; // normal records, in bucket order; sparse children too
    TIndexPairs ByAddress;
    TIndexPairs ByBodyFile; // f_ number -> the record whose stream 1 it holds
    // Only when there are sparse children: records that are not children by key, and the
    // children by their parent's key (views of the keys in Records).
    std::unordered_map<std::string_view, std::uint32_t> ByKey;
    std::unordered_map<std::string_view, std::vector<TChildRef>> Children;

    std::chrono::steady_clock::duration Age() const {
        return std::chrono::steady_clock::now() - Made;
    }
};

// The blocks a walk has seen, a bit per block of each record file (made as files are met).
class TVisited {
public:
    // False when the block was seen before.
    bool Insert(std::uint32_t address) {
        const TAddress a{address};
        std::vector<std::uint64_t>& bits = files_[a.FileNumber()];
        if (bits.empty()) {
            bits.resize((1 << 16) / 64); // as many blocks as an address names
        }
        const auto block = static_cast<std::size_t>(a.FirstBlock());
        const std::uint64_t mask = std::uint64_t{1} << (block % 64);
        if ((bits[block / 64] & mask) != 0) {
            return false;
        }
        bits[block / 64] |= mask;
        return true;
    }

private:
    std::array<std::vector<std::uint64_t>, kBlockFiles> files_;
};

std::shared_ptr<TRecordMap> MakeRecordMap(TCacheFiles& files) {
    auto map = std::make_shared<TRecordMap>();
    std::string table;
    if (!ReadIndex(files.Folder(), map->Stamp, &table)) {
        return nullptr;
    }
    map->Made = std::chrono::steady_clock::now();
    files.ReadSmallFilesWhole();
    const auto buckets = static_cast<std::uint32_t>(table.size() / 4);
    const auto* cells = reinterpret_cast<const unsigned char*>(table.data());
    // Every record is followed once: a chain that loops or joins another ends there.
    TVisited visited;
    bool children = false;
    for (std::uint32_t bucket = 0; bucket < buckets; ++bucket) {
        std::uint32_t address = LoadLE32(cells + 4 * static_cast<std::size_t>(bucket));
        TRecord record;
        while (address != 0 && files.ReadRecord(address, record) &&
               (record.Hash & (buckets - 1)) == bucket && visited.Insert(address)) {
            address = record.Next;
            if (record.State == 0) { // not evicted or doomed
                children = children || record.Child;
                map->Records.push_back(std::move(record));
            }
        }
    }
    for (std::uint32_t i = 0; i < map->Records.size(); ++i) {
        const TRecord& record = map->Records[i];
        map->ByAddress.emplace_back(record.Address, i);
        const TAddress body{record.Addresses[1]};
        if (record.Sizes[1] > 0 && body.External()) {
            map->ByBodyFile.emplace_back(body.ExternalNumber(), i);
        }
        if (!children) {
            continue;
        }
        if (record.Child) {
            if (record.ChildId < kMaxChildren) {
                map->Children[record.ParentKey()].push_back({record.Signature, record.ChildId, i});
            }
        } else {
            map->ByKey.emplace(record.Key, i);
        }
    }
    std::sort(map->ByAddress.begin(), map->ByAddress.end());
    std::sort(map->ByBodyFile.begin(), map->ByBodyFile.end());
    return map;
}

struct TRemembered {
    std::string Folder;
    std::shared_ptr<const TRecordMap> Map; // null: the folder held no valid index
    std::chrono::steady_clock::time_point Checked; // when the index header was last looked at
};

std::mutex& RememberedLock() {
    static std::mutex lock;
    return lock;
}

// The folders' maps, the most recently made first.
std::vector<TRemembered>& Remembered() {
    static std::vector<TRemembered> remembered;
    return remembered;
}

void Remember(const std::string& folder, std::shared_ptr<const TRecordMap> map) {
    const std::lock_guard<std::mutex> hold(RememberedLock());
    std::vector<TRemembered>& remembered = Remembered();
    std::erase_if(remembered, [&](const TRemembered& r) { return r.Folder == folder; });
    remembered.insert(remembered.begin(),
                      {folder, std::move(map), std::chrono::steady_clock::now()});
    if (remembered.size() > kRememberedFolders) {
        remembered.pop_back();
    }
}

// The record map of the folder, null when it holds no valid index. With `fresh`, made anew;
// otherwise the remembered one while the index header is unchanged, and for kRemakeAfter after
// it was last looked at whatever the header says (a burst of lookups reads the header a few
// times a second, a browser at work changes it all the time), else made now.
std::shared_ptr<const TRecordMap> RecordMapOf(TCacheFiles& files, bool fresh) {
    if (!fresh) {
        const auto now = std::chrono::steady_clock::now();
        std::shared_ptr<const TRecordMap> known;
        {
            const std::lock_guard<std::mutex> hold(RememberedLock());
            for (TRemembered& r : Remembered()) {
                if (r.Folder == files.Folder()) {
                    if (now - r.Checked < kRemakeAfter) {
                        return r.Map;
                    }
                    known = r.Map;
                }
            }
        }
        std::string stamp;
        if (!ReadIndex(files.Folder(), stamp, nullptr)) {
            Remember(files.Folder(), nullptr);
            return nullptr;
        }
        if (known != nullptr && known->Stamp == stamp) {
            Remember(files.Folder(), known);
            return known;
        }
    }
    std::shared_ptr<const TRecordMap> map = MakeRecordMap(files);
    Remember(files.Folder(), map);
    return map;
}

// ---- Resources ---------------------------------------------------------------------------------

// Gathers a body's spans and the files they are in.
class TBodySpans {
public:
    void Add(const std::string& file, std::int64_t fileOffset, std::int64_t length,
             std::int64_t resourceOffset) {
        if (length <= 0) {
            return;
        }
        std::uint32_t index = 0;
        while (index < files_.size() && files_[index] != file) {
            ++index;
        }
        if (index == files_.size()) {
            files_.push_back(file);
        }
        spans_.push_back({fileOffset, length, resourceOffset, index});
    }

    // Sorts the spans, trims overlaps, joins spans that continue one another in the same file
    // and hands them to `entry`; a body without spans is in `emptyFile`.
    void Finish(TCacheEntry& entry, const std::string& emptyFile) {
        NormaliseSpans(spans_);
        std::vector<TBodySpan> joined;
        for (const TBodySpan& span : spans_) {
            if (!joined.empty()) {
                TBodySpan& last = joined.back();
                if (last.File == span.File && last.FileOffset + last.Length == span.FileOffset &&
                    last.ResourceOffset + last.Length == span.ResourceOffset) {
                    last.Length += span.Length;
                    continue;
                }
            }
            joined.push_back(span);
        }
        entry.Body = std::move(joined);
        if (files_.empty()) {
            entry.FilePath = emptyFile;
            return;
        }
        entry.FilePath = files_[0];
        entry.SpanFiles.assign(files_.begin() + 1, files_.end());
    }

private:
    std::vector<std::string> files_;
    std::vector<TBodySpan> spans_;
};

// The body of a sparse parent: the written blocks of its children of one signature (the
// parent's own, or when the browser has not stored it yet, the newest one: a signature is the
// time the parent was made). Sets `intact` false when bytes a child's map marks are missing.
void AddSparseBody(TCacheFiles& files, const TRecordMap& map, const TRecord& parent,
                   const std::vector<TChildRef>& children, TBodySpans& body, bool& intact) {
    std::uint64_t signature = 0;
    bool known = false;
    std::string header;
    if (files.ReadStream(TAddress{parent.Addresses[2]}, parent.Sizes[2], kSparseHeaderSize,
                         header)) {
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        if (LoadLE32(h + 8) == kBlockfileIndexMagic && LoadLE32(h + 12) == parent.Key.size()) {
            signature = LoadLE64(h);
            known = true;
        }
    }
    if (!known) {
        for (const TChildRef& child : children) {
            signature = std::max(signature, child.Signature);
        }
    }
    std::vector<TChildRef> chosen;
    for (const TChildRef& child : children) {
        if (child.Signature == signature) {
            chosen.push_back(child);
        }
    }
    std::sort(chosen.begin(), chosen.end(),
              [](const TChildRef& a, const TChildRef& b) { return a.Id < b.Id; });
    std::uint64_t previous = kMaxChildren;
    for (const TChildRef& child : chosen) {
        if (child.Id == previous) {
            continue; // one record per child
        }
        previous = child.Id;
        // Read again: the map may be older than the record.
        TRecord record;
        std::string control;
        if (!files.ReadRecord(map.Records[child.Record].Address, record) ||
            record.Key != map.Records[child.Record].Key ||
            !files.ReadStream(TAddress{record.Addresses[2]}, record.Sizes[2], kChildControlSize,
                              control)) {
            continue; // no map of written blocks (yet): nothing of it is known to be there
        }
        const auto* c = reinterpret_cast<const unsigned char*>(control.data());
        if (LoadLE64(c) != signature || LoadLE32(c + 8) != kBlockfileIndexMagic) {
            continue;
        }
        const auto lastBlock = static_cast<std::int32_t>(LoadLE32(c + 16));
        const auto lastLength = static_cast<std::int32_t>(LoadLE32(c + 20));
        const std::int64_t stated = std::min(record.Sizes[1], kChildSpan);
        const TPlace place = files.Place(TAddress{record.Addresses[1]}, stated, false);
        const auto base = static_cast<std::int64_t>(child.Id) * kChildSpan;
        auto add = [&](std::int64_t from, std::int64_t to) {
            if (to > place.Length) {
                intact = false;
                to = place.Length;
            }
            if (to > from) {
                body.Add(place.File, place.Offset + from, to - from, base + from);
            }
        };
        std::int64_t runStart = -1;
        for (std::int64_t bit = 0; bit <= kChildMapBits; ++bit) {
            const bool set = bit < kChildMapBits &&
                             ((c[kSparseHeaderSize + bit / 8] >> (bit % 8)) & 1) != 0;
            if (set) {
                if (runStart < 0) {
                    runStart = bit * kSparseBlock;
                }
                continue;
            }
            // A block written only in part is not marked; its length is kept aside.
            const std::int64_t partial =
                bit == lastBlock && lastLength > 0 && lastLength < kSparseBlock ? lastLength : 0;
            if (runStart >= 0) {
                add(runStart, bit * kSparseBlock + partial);
                runStart = -1;
            } else if (partial > 0) {
                add(bit * kSparseBlock, bit * kSparseBlock + partial);
            }
        }
    }
}

// The resource of a record that is not a sparse child. `bodyFileName`, when given, is the path
// by which the caller names the record's external body file.
TCacheEntry ReadResource(TCacheFiles& files, const TRecordMap& map, const TRecord& record,
                         const std::string* bodyFileName) {
    TCacheEntry entry;
    entry.Layout = TEntryLayout::ChromiumBlockfile;
    entry.Url = UrlFromChromiumKey(record.Key);
    std::string stream0;
    if (record.Sizes[0] <= kMaxStream0 &&
        files.ReadStream(TAddress{record.Addresses[0]}, record.Sizes[0], record.Sizes[0],
                         stream0)) {
        THttpResponse response;
        if (ParseChromiumResponseInfo(stream0, response)) {
            TakeResponseFacts(response, entry);
        }
    }
    const bool dirty = files.IsDirty(record);
    const std::string recordFile = files.BlockFileName(TAddress{record.Address}.FileNumber());
    const std::string locator = BlockfileLocator(recordFile, record.Address);
    TBodySpans body;
    bool intact = true;
    const auto children = map.Children.empty() || record.Sizes[1] != 0
                              ? map.Children.end()
                              : map.Children.find(record.Key);
    // A parent whose flags and control data the browser has not stored yet is known by its
    // children.
    const bool sparse = record.Sizes[1] == 0 &&
                        ((record.Flags & kParentFlag) != 0 || children != map.Children.end());
    if (sparse) {
        if (children != map.Children.end()) {
            AddSparseBody(files, map, record, children->second, body, intact);
        }
        entry.Locator = locator;
    } else {
        const TAddress address{record.Addresses[1]};
        TPlace place = files.Place(address, record.Sizes[1], dirty);
        intact = !place.Damaged && place.Length >= record.Sizes[1];
        if (address.External() && !place.File.empty()) {
            if (bodyFileName != nullptr) {
                place.File = *bodyFileName;
            }
            entry.Locator = place.File; // the body's own file names the resource
        } else {
            entry.Locator = locator;
        }
        body.Add(place.File, place.Offset, place.Length, 0);
    }
    body.Finish(entry, recordFile);

    const std::int64_t held = entry.ContiguousSize();
    const bool shortOfTotal = entry.TotalSize >= 0 && held < entry.TotalSize;
    if (dirty && (entry.TotalSize < 0 || shortOfTotal)) {
        entry.State = TEntryState::Writing;
    } else if (!intact || shortOfTotal || held < entry.StoredSize() ||
               (sparse && entry.TotalSize < 0)) {
        entry.State = TEntryState::Partial;
    }
    return entry;
}

// The resource a record belongs to: its own, or for a sparse child its parent's. False when a
// child's parent is not in the map.
bool ResourceOf(TCacheFiles& files, const TRecordMap& map, const TRecord& record,
                const std::string* bodyFileName, TCacheEntry& entry) {
    if (!record.Child) {
        entry = ReadResource(files, map, record, bodyFileName);
        return true;
    }
    const auto parent = map.ByKey.find(record.ParentKey());
    TRecord fresh;
    if (parent == map.ByKey.end() ||
        !files.ReadRecord(map.Records[parent->second].Address, fresh) ||
        fresh.Key != map.Records[parent->second].Key) {
        return false;
    }
    entry = ReadResource(files, map, fresh, nullptr);
    return true;
}

} // namespace

bool IsBlockfileBodyName(std::string_view name) {
    if (name.size() != 8 || name.substr(0, 2) != "f_") {
        return false;
    }
    return std::all_of(name.begin() + 2, name.end(), IsHexDigit);
}

std::uint32_t BlockfileKeyHash(std::string_view key) {
    // SuperFastHash (Paul Hsieh), as the cache uses it: 16-bit little-endian reads, the odd
    // trailing bytes taken as signed chars.
    const auto* data = reinterpret_cast<const unsigned char*>(key.data());
    if (key.empty()) {
        return 0;
    }
    auto hash = static_cast<std::uint32_t>(key.size());
    for (std::size_t n = key.size() / 4; n > 0; --n, data += 4) {
        hash += LoadLE16(data);
        const std::uint32_t mixed = (static_cast<std::uint32_t>(LoadLE16(data + 2)) << 11) ^ hash;
        hash = (hash << 16) ^ mixed;
        hash += hash >> 11;
    }
    auto signedByte = [](unsigned char b) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(b)));
    };
    switch (key.size() % 4) {
    case 3:
        hash += LoadLE16(data);
        hash ^= hash << 16;
        hash ^= signedByte(data[2]) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += LoadLE16(data);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += signedByte(data[0]);
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    default: break;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

std::string BlockfileLocator(const std::string& blockFile, std::uint32_t address) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", address);
    return MakeLocator(blockFile, id);
}

bool ReadChromiumBlockfile(const std::string& fileName, std::int64_t size, TCacheEntry& entry) {
    const std::string name = ExtractFileName(fileName);
    if (!IsBlockfileBodyName(name)) {
        return false;
    }
    const std::string folder = ExtractFilePath(fileName);
    if (size < 0 || !FileExists(folder + "index")) {
        return false;
    }
    std::uint64_t number = 0;
    ParseHex64(std::string_view(name).substr(2), number);
    TCacheFiles files(folder);
    std::shared_ptr<const TRecordMap> map = RecordMapOf(files, false);
    for (int attempt = 0; map != nullptr && attempt < 2; ++attempt) {
        const std::uint32_t owner = Find(map->ByBodyFile, static_cast<std::uint32_t>(number));
        if (owner != UINT32_MAX) {
            // The record as it is now: it must still name this file.
            const TRecord& known = map->Records[owner];
            TRecord record;
            if (files.ReadRecord(known.Address, record) && record.Key == known.Key &&
                record.Addresses[1] == known.Addresses[1] &&
                ResourceOf(files, *map, record, &fileName, entry)) {
                return true;
            }
        }
        // The browser writes a record after its file: look again, at most once a second.
        if (map->Age() < kMissRefresh) {
            break;
        }
        map = RecordMapOf(files, true);
    }
    // No record names it (yet): the file as it is, when the block files are there too.
    if (!FileExists(folder + "data_0")) {
        return false;
    }
    TCacheEntry result;
    result.Layout = TEntryLayout::ChromiumBlockfile;
    result.FilePath = fileName;
    if (size > 0) {
        result.Body.push_back({0, size, 0});
    }
    entry = std::move(result);
    return true;
}

bool ReadBlockfileResource(const std::string& container, const std::string& id,
                           TCacheEntry& entry) {
    const std::string name = ExtractFileName(container);
    std::uint64_t address = 0;
    if (id.size() != 8 || !ParseHex64(id, address) || name.size() < 6 || name.size() > 8 ||
        !name.starts_with("data_") ||
        !std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::to_string(TAddress{static_cast<std::uint32_t>(address)}.FileNumber()) !=
            name.substr(5)) {
        return false;
    }
    TCacheFiles files(ExtractFilePath(container));
    std::shared_ptr<const TRecordMap> map = RecordMapOf(files, false);
    for (int attempt = 0; map != nullptr && attempt < 2; ++attempt) {
        // Only records the index reaches: a freed block keeps its old record.
        const std::uint32_t known = Find(map->ByAddress, static_cast<std::uint32_t>(address));
        if (known != UINT32_MAX) {
            TRecord record;
            return files.ReadRecord(static_cast<std::uint32_t>(address), record) &&
                   record.Key == map->Records[known].Key &&
                   ResourceOf(files, *map, record, nullptr, entry);
        }
        if (map->Age() < kMissRefresh) {
            break;
        }
        map = RecordMapOf(files, true);
    }
    return false;
}

bool ListBlockfileResources(const std::string& indexPath,
                            const std::function<bool(TCacheEntry&& entry)>& each) {
    if (ExtractFileName(indexPath) != "index") {
        return false;
    }
    TCacheFiles files(ExtractFilePath(indexPath));
    const std::shared_ptr<const TRecordMap> map = RecordMapOf(files, true);
    if (map == nullptr) {
        return false;
    }
    for (const TRecord& record : map->Records) {
        if (record.Child) {
            continue;
        }
        if (!each(ReadResource(files, *map, record, nullptr))) {
            break;
        }
    }
    return true;
}

std::string BlockfileIndexStamp(const std::string& folder) {
    std::string stamp;
    return ReadIndex(folder, stamp, nullptr) ? stamp : std::string();
}

void ForgetBlockfileMaps() {
    const std::lock_guard<std::mutex> hold(RememberedLock());
    Remembered().clear();
}

} // namespace sonavire
