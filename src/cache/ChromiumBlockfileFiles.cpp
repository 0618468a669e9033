// The files of a blockfile cache folder: block files checked once and read by block, external
// files, entry records and rankings nodes; and the key hash the records carry.
#include "cache/ByteOrder.h"
#include "cache/ChromiumBlockfileParts.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <cstdio>
#include <cstring>

namespace sonavire {
namespace blockfile {
// 1 to 16 hex digits.
bool ParseHex64(std::string_view text, std::uint64_t& value) {
    // Sixteen digits fill the 64 bits exactly, so the shift below never pushes one out. A refusal
    // here leaves value as it was; a bad digit further on leaves it half built, so callers go by
    // the result.
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<unsigned>(digit);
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
    // Position 8 is the first that leaves room for a parent key of one character and the colon
    // after it. The check also keeps idAt - 1 within the key for the second search.
    if (idAt == std::string_view::npos || idAt < kPrefix.size() + 2) {
        return false;
    }
    const std::size_t signatureAt = key.rfind(':', idAt - 1);
    if (signatureAt == std::string_view::npos || signatureAt <= kPrefix.size() ||
        !ParseHex64(key.substr(idAt + 1), child) ||
        !ParseHex64(key.substr(signatureAt + 1, idAt - signatureAt - 1), signature)) {
        return false;
    }
    // The parent key is a view into key, set only on success. The two numbers may already have
    // been written when a later test fails.
    parentKey = key.substr(kPrefix.size(), signatureAt - kPrefix.size());
    return true;
}
std::string_view TRecord::ParentKey() const {
    // The view points into Key and holds only while Key is neither changed nor moved. For a record
    // that is no child it stays empty.
    std::string_view parent;
    std::uint64_t signature = 0, child = 0;
    ParseChildKey(Key, parent, signature, child);
    return parent;
}
TCacheFiles::TBlockFile* TCacheFiles::BlockFile(unsigned number) {
    if (number >= kBlockFiles) {
        return nullptr;
    }
    std::unique_ptr<TBlockFile>& slot = blockFiles_[number];
    // The slot is filled before the file is tried, so a missing or refused file is remembered as
    // well and not opened again by this object.
    if (slot == nullptr) {
        slot = std::make_unique<TBlockFile>();
        TBlockFile& file = *slot;
        unsigned char header[kBlockHeaderFields];
        if (file.Stream.Open(BlockFileName(number), TFileStream::TShare::DenyNone)) {
            const std::int64_t size = file.Stream.Size();
            // The major version is the high half of the field: 0x30000 gives 3. The number stored
            // in the header must also match the one in the file name.
            if (size >= kBlockHeaderSize &&
                file.Stream.ReadAt(0, header, sizeof header) ==
                    static_cast<std::int64_t>(sizeof header) &&
                LoadLE32(header) == kBlockfileBlockMagic && (LoadLE32(header + 4) >> 16) >= 2 &&
                (LoadLE32(header + 4) >> 16) <= 3 && LoadLE16(header + 8) == number) {
                file.BlockSize = static_cast<std::int32_t>(LoadLE32(header + 12));
                if (file.BlockSize == kRankingsSize || file.BlockSize == 256 ||
                    file.BlockSize == 1024 || file.BlockSize == 4096) {
                    // The count comes from the real file size, with a cut-off last block dropped:
                    // 1000 bytes after the header make three blocks of 256.
                    file.Blocks =
                        std::min((size - kBlockHeaderSize) / file.BlockSize, kMaxBlocksPerFile);
                    file.Valid = true;
                }
            }
        }
        // This happens only at first opening: a file already in its slot keeps being read block by
        // block. Once held, the copy does not follow later writes by the browser.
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
    // The block size has to fit the address's type, so a 256-byte address into a file of 1 KiB
    // blocks is refused. The whole run must lie in the file: first block 10 with 4 blocks needs at
    // least 14.
    if (file == nullptr || file->BlockSize != BlockSizeOf(address.Type()) ||
        address.FirstBlock() + address.Blocks() > file->Blocks) {
        return nullptr;
    }
    return file;
}

bool TCacheFiles::ReadBlocks(TBlockFile& file, std::int64_t offset, void* out, std::size_t count) {
    // Offsets count from the start of the file, while Whole begins after the header. A range
    // outside the copy, or a file without one, goes to the stream.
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
        file.Open(ExternalName(number), TFileStream::TShare::DenyNone) ? file.SizeAtOpen() : -1;
    // A failure is kept as -1, and a size stays as first seen even if the file grows meanwhile.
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
            // With 50000 bytes stated and 30000 in the file, both ways give 30000; with 30000
            // stated and 50000 there, only wholeFile gives the larger length.
            place.Length = wholeFile ? fileSize : std::min(size, fileSize);
        }
        return place;
    }
    TBlockFile* file = BlocksOf(address);
    // Streams lie in blocks of 256 bytes to 4 KiB, never in rankings or other records.
    if (file == nullptr || address.Type() < kBlock256 || address.Type() > kBlock4K ||
        size > address.Blocks() * file->BlockSize) {
        // Unlike a stream not on disk yet, this is a contradiction in the record: a run of 4
        // blocks of 256 bytes cannot hold a stream of 1025.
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
    // A missing file or a damaged address has length 0 and fails here too. An external file cut
    // short still serves if its first count bytes exist.
    if (place.Length < count) {
        return false;
    }
    out.resize(static_cast<std::size_t>(count));
    if (!address.External()) {
        // BlocksOf cannot give null here: Place found the same block file a moment ago, and slots
        // are never emptied.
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
    // Room for the longest record, as an address names at most 4 blocks.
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
        // With one block, 256 - 96 leaves 160 bytes, so the longest key kept inside is 159 and its
        // NUL; with four blocks it is 927.
        result.Key.assign(reinterpret_cast<const char*>(bytes + kRecordKeyAt), keyLength);
    }
    // The hash ties key and record together, so a half-written record or a long key overwritten
    // since drops out. The map's walk then compares this same hash with the bucket.
    if (BlockfileKeyHash(result.Key) != result.Hash) {
        return false;
    }
    std::string_view parent;
    // Signature and ChildId mean something only when Child is true, as a failed parse may leave
    // values in them.
    result.Child = ParseChildKey(result.Key, parent, result.Signature, result.ChildId);
    // The caller's record is replaced only after every check has passed.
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
    // A node that now belongs to another record does not count, whatever its dirty field says. A
    // node that cannot be read counts as not dirty.
    return file != nullptr &&
           ReadBlocks(*file, kBlockHeaderSize + node.FirstBlock() * kRankingsSize, bytes,
                      sizeof bytes) &&
           LoadLE32(bytes + 24) == record.Address && LoadLE32(bytes + 28) != 0;
}

} // namespace blockfile

std::uint32_t BlockfileKeyHash(std::string_view key) {
    // SuperFastHash (Paul Hsieh), as the cache uses it: 16-bit little-endian reads, the odd
    // trailing bytes taken as signed chars.
    const auto* data = reinterpret_cast<const unsigned char*>(key.data());
    if (key.empty()) {
        return 0;
    }
    auto hash = static_cast<std::uint32_t>(key.size());
    // Each round takes four bytes: a key of 11 runs two rounds and leaves three bytes for the
    // switch. All sums wrap at 32 bits, which the result depends on.
    for (std::size_t n = key.size() / 4; n > 0; --n, data += 4) {
        hash += LoadLE16(data);
        const std::uint32_t mixed = (static_cast<std::uint32_t>(LoadLE16(data + 2)) << 11) ^ hash;
        hash = (hash << 16) ^ mixed;
        hash += hash >> 11;
    }
    // The sign matters for bytes from 0x80 up: 0xE9 becomes 0xFFFFFFE9, which takes 23 away
    // instead of adding 233. Without it, some keys with such bytes would no longer match their
    // stored hash.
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
    default:
        break;
    }
    // These last steps run for every length but zero, and their order is part of the hash: a
    // change would make ReadRecord refuse valid records.
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

} // namespace sonavire
