// The parts of the blockfile reader (ChromiumBlockfile.h) that its units share: the format's
// constants, cache addresses, entry records, the files of a cache folder
// (ChromiumBlockfileFiles.cpp) and the map of a folder's records, made once per state of its index
// and kept for the process (ChromiumBlockfileMap.cpp). Not for use outside those units.
#pragma once

#include "cache/ChromiumBlockfile.h"
#include "cache/HttpHeaders.h"
#include "util/zepStream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavire::blockfile {

inline constexpr std::int64_t kIndexHeaderSize = 368;
inline constexpr std::uint32_t kDefaultTableLength = 0x10000;
// Sixteen times the largest table a browser makes: a longer one is not an index.
inline constexpr std::uint32_t kMaxTableLength = 1U << 23;

inline constexpr std::int64_t kBlockHeaderSize = 8192;
// A block file's header fields, in front of its allocation bitmap.
inline constexpr std::int64_t kBlockHeaderFields = 80;
// As many blocks as the header's bitmap has bits for.
inline constexpr std::int64_t kMaxBlocksPerFile = (kBlockHeaderSize - kBlockHeaderFields) * 8;
inline constexpr unsigned kBlockFiles = 256;

inline constexpr std::int64_t kRecordBlockSize = 256;
inline constexpr std::size_t kRecordKeyAt = 96;
inline constexpr std::int64_t kRankingsSize = 36;
inline constexpr std::uint32_t kParentFlag = 1;

inline constexpr std::int64_t kSparseHeaderSize = 64;
inline constexpr std::int64_t kChildMapBits = 1024;
inline constexpr std::int64_t kChildControlSize = kSparseHeaderSize + kChildMapBits / 8;
inline constexpr std::int64_t kChildSpan = 1 << 20;
inline constexpr std::int64_t kSparseBlock = 1024;
// A parent's map of children is at most 8 KiB: 65,536 children of 1 MiB.
inline constexpr std::uint64_t kMaxChildren = 8 * 8 * 1024;

// Stream 0 holds the response info; anything larger is not one.
inline constexpr std::int64_t kMaxStream0 = 2 * static_cast<std::int64_t>(kMaxHeaderBlock);

// A map the browser may have outdated is made again on a miss once it is this old.
inline constexpr auto kMissRefresh = std::chrono::seconds(1);
// How many folders' maps are kept and for how long one is used without a look at the index
// header: kBlockfileMapsPolicy (cache/ProcessCaches.h). A browser at work changes the header all
// the time: a map that young is used even so (what it finds is read again and checked).

enum : unsigned { kExternal = 0, kRankings = 1, kBlock256 = 2, kBlock1K = 3, kBlock4K = 4 };

inline std::int64_t BlockSizeOf(unsigned type) {
    switch (type) {
    case kRankings:
        return kRankingsSize;
    case kBlock256:
        return 256;
    case kBlock1K:
        return 1024;
    case kBlock4K:
        return 4096;
    case 5:
        return 8;
    case 6:
        return 104;
    case 7:
        return 48;
    default:
        return 0;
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

// 1 to 16 hex digits.
bool ParseHex64(std::string_view text, std::uint64_t& value);
// A sparse child's key "Range_<parent key>:<signature hex>:<child hex>".
bool ParseChildKey(std::string_view key, std::string_view& parentKey, std::uint64_t& signature,
                   std::uint64_t& child);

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
// Where the bytes of one stream lie.
struct TPlace {
    std::string File;        // empty: not on disk (or nowhere valid)
    std::int64_t Offset = 0; // in File
    std::int64_t Length = 0; // the stream's bytes there: fewer than stated when the file ends first
    bool Damaged = false;    // the address cannot hold the stated size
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

// The index header and, with `table`, the hash table behind it: checked (magic, version, a
// table length that is a power of two and that the file holds).
bool ReadIndex(const std::string& folder, std::string& header, std::string* table);

struct TChildRef {
    std::uint64_t Signature = 0;
    std::uint64_t Id = 0;
    std::uint32_t Record = 0; // in TRecordMap::Records
};

using TIndexPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>; // sorted (key, record)

inline std::uint32_t Find(const TIndexPairs& pairs, std::uint32_t key) {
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
// The record map of the folder, null when it holds no valid index. With `fresh`, made anew;
// otherwise the remembered one while the index header is unchanged, and for a moment after it
// was last looked at whatever the header says (kBlockfileMapsPolicy), else made now.
std::shared_ptr<const TRecordMap> RecordMapOf(TCacheFiles& files, bool fresh);

} // namespace sonavire::blockfile
