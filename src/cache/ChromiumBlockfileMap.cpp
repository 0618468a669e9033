// The map of a blockfile cache folder's records: every record the index reaches, made once per
// state of the index header and kept for the process, a few folders at a time.
#include "cache/ByteOrder.h"
#include "cache/ChromiumBlockfileParts.h"
#include "cache/ProcessCaches.h"
#include "util/zepStream.h"

namespace sonavire {
namespace blockfile {

// The index header and, with `table`, the hash table behind it: checked (magic, version, a
// table length that is a power of two and that the file holds).
bool ReadIndex(const std::string& folder, std::string& header, std::string* table) {
    TFileStream file;
    if (!file.Open(folder + "index", TFileStream::TShare::DenyNone)) {
        return false;
    }
    const std::int64_t size = file.Size();
    header.resize(static_cast<std::size_t>(kIndexHeaderSize));
    if (size < kIndexHeaderSize ||
        file.ReadAt(0, header.data(), header.size()) != kIndexHeaderSize) {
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
namespace {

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

// The folders' record maps (null: the folder held no valid index), kept as
// kBlockfileMapsPolicy says.
TFolderCache<std::shared_ptr<const TRecordMap>>& RecordMaps() {
    static TFolderCache<std::shared_ptr<const TRecordMap>> maps(kBlockfileMapsPolicy);
    return maps;
}

void Remember(const std::string& folder, std::shared_ptr<const TRecordMap> map) {
    RecordMaps().With(folder, [&](auto& slot) {
        slot.Value = std::move(map);
        slot.Stamped = std::chrono::steady_clock::now();
    });
}

} // namespace

// The record map of the folder, null when it holds no valid index. With `fresh`, made anew;
// otherwise the remembered one while the index header is unchanged, and for the policy's Fresh
// time after it was last looked at whatever the header says (a burst of lookups reads the header
// a few times a second, a browser at work changes it all the time), else made now.
std::shared_ptr<const TRecordMap> RecordMapOf(TCacheFiles& files, bool fresh) {
    if (!fresh) {
        const auto now = std::chrono::steady_clock::now();
        std::shared_ptr<const TRecordMap> known;
        bool looked = false;
        RecordMaps().IfKept(files.Folder(), [&](const auto& slot) {
            known = slot.Value;
            looked = slot.FreshAt(now, kBlockfileMapsPolicy);
        });
        if (looked) {
            return known;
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

} // namespace blockfile

std::string BlockfileIndexStamp(const std::string& folder) {
    std::string stamp;
    return blockfile::ReadIndex(folder, stamp, nullptr) ? stamp : std::string();
}

void ForgetBlockfileMaps() {
    blockfile::RecordMaps().Clear();
}

} // namespace sonavire
