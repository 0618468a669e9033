#include "CacheEntryBuilder.h"

#include "TestSupport.h"
#include "cache/BodyReader.h"
#include "cache/ByteOrder.h"
#include "cache/ChromiumBlockfile.h"
#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSparse.h"
#include "cache/FirefoxCache2.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

namespace sonavire::test {
namespace {

void AppendLE32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

void AppendLE64(std::string& out, std::uint64_t v) {
    AppendLE32(out, static_cast<std::uint32_t>(v));
    AppendLE32(out, static_cast<std::uint32_t>(v >> 32));
}

void AppendBE32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

std::string ChromiumHeader(std::uint32_t version, std::string_view key) {
    std::string out;
    AppendLE64(out, kChromiumHeaderMagic);
    AppendLE32(out, version);
    AppendLE32(out, static_cast<std::uint32_t>(key.size()));
    AppendLE32(out, 0x12345678); // key hash: not checked by readers
    AppendLE32(out, 0);
    out += key;
    return out;
}

void AppendEndRecord(std::string& out, std::uint32_t flags, std::uint32_t crc, std::uint32_t size) {
    AppendLE64(out, kChromiumEndMagic);
    AppendLE32(out, flags);
    AppendLE32(out, crc);
    AppendLE32(out, size);
    AppendLE32(out, 0);
}

constexpr std::size_t kFirefoxChunk = 256 * 1024;

} // namespace

std::uint32_t Crc32Of(std::string_view bytes) {
    // A byte at a time from a table, independent of the program's own (zlib's polynomial,
    // reflected).
    static const std::array<std::uint32_t, 256> kTable = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
            }
            table[i] = crc;
        }
        return table;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc = (crc >> 8) ^ kTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
    }
    return ~crc;
}

std::string ChromiumKey(std::string_view url) {
    return "1/0/_dk_http://127.0.0.1 http://127.0.0.1 " + std::string(url);
}

std::string ChromiumResponseInfo(std::string_view statusLine, const THeaderFields& fields) {
    std::string raw(statusLine);
    raw.push_back('\0');
    for (const auto& [name, value] : fields) {
        raw += name + ": " + value;
        raw.push_back('\0');
    }
    raw.push_back('\0');
    // The fields in front of the headers as Chromium 156 writes them: flags, a second word of
    // flags, request, response and original response times.
    std::string payload;
    AppendLE32(payload, 0x80040003);
    AppendLE32(payload, 6);
    AppendLE64(payload, 13300000000000000ULL);
    AppendLE64(payload, 13300000000100000ULL);
    AppendLE64(payload, 13300000000100000ULL);
    AppendLE32(payload, static_cast<std::uint32_t>(raw.size()));
    payload += raw;
    payload.resize((payload.size() + 3) / 4 * 4, '\0');
    std::string pickle;
    AppendLE32(pickle, static_cast<std::uint32_t>(payload.size()));
    return pickle + payload;
}

std::string ChromiumEntryFile(std::string_view url, std::string_view contentType,
                              std::string_view body) {
    return ChromiumStreamFile(
        ChromiumKey(url), body,
        ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", std::string(contentType)}}));
}

std::string ChromiumStreamFile(std::string_view key, std::string_view body,
                               std::string_view stream0, const TChromiumStreamOptions& options) {
    std::string out = ChromiumHeader(5, key);
    out += body;
    if (!options.Ended) {
        return out;
    }
    AppendEndRecord(out, options.BodyCrc ? kChromiumEndHasCrc : 0,
                    options.BodyCrc ? Crc32Of(body) ^ options.CrcFlip : 0,
                    static_cast<std::uint32_t>(options.Stream1SizeField));
    out += stream0;
    std::uint32_t flags = kChromiumEndHasCrc;
    if (options.KeySha256) {
        out += std::string(32, '\x5A');
        flags |= kChromiumEndHasKeySha256;
    }
    AppendEndRecord(out, flags, Crc32Of(stream0), static_cast<std::uint32_t>(stream0.size()));
    return out;
}

std::string ChromiumSparseFile(std::string_view key, const std::vector<TSparseRange>& ranges) {
    std::string out = ChromiumHeader(9, key);
    for (const TSparseRange& range : ranges) {
        AppendLE64(out, kChromiumRangeMagic);
        AppendLE64(out, range.Offset);
        const bool whole = range.StatedLength < 0 ||
                           static_cast<std::size_t>(range.StatedLength) == range.Bytes.size();
        AppendLE64(out,
                   whole ? range.Bytes.size() : static_cast<std::uint64_t>(range.StatedLength));
        // The browser stores the CRC-32 of a range it wrote whole.
        AppendLE32(out, whole ? Crc32Of(range.Bytes) ^ range.CrcFlip : 0);
        AppendLE32(out, 0);
        out += range.Bytes;
    }
    return out;
}

std::string FirefoxResponseHead(std::string_view statusLine, const THeaderFields& fields) {
    std::string head(statusLine);
    head += "\r\n";
    for (const auto& [name, value] : fields) {
        head += name + ": " + value + "\r\n";
    }
    return head;
}

std::string FirefoxEntryFile(std::string_view key, std::string_view body,
                             const THeaderFields& elements, std::uint32_t version) {
    std::string meta;
    AppendBE32(meta, 0); // hash, filled in below
    const std::size_t chunks = (body.size() + kFirefoxChunk - 1) / kFirefoxChunk;
    for (std::size_t i = 0; i < chunks; ++i) {
        meta += "\x12\x34";
    }
    AppendBE32(meta, version);
    AppendBE32(meta, 1);          // fetch count
    AppendBE32(meta, 1700000000); // last fetched
    AppendBE32(meta, 1700000000); // last modified
    AppendBE32(meta, 12345);      // frecency
    AppendBE32(meta, 1800000000); // expiration time
    AppendBE32(meta, static_cast<std::uint32_t>(key.size()));
    if (version >= 2) {
        AppendBE32(meta, 0); // flags
    }
    meta += key;
    meta.push_back('\0');
    for (const auto& [name, value] : elements) {
        meta += name;
        meta.push_back('\0');
        meta += value;
        meta.push_back('\0');
    }
    std::string file(body);
    file += meta;
    if (version >= 4) {
        AppendBE32(file, 4);
    }
    AppendBE32(file, static_cast<std::uint32_t>(body.size()));
    RehashFirefoxEntry(file, body.size(), version);
    return file;
}

namespace {

constexpr std::int64_t kBlockSizes[] = {36, 256, 1024, 4096};
constexpr std::size_t kHeaderBytes = 8192;

std::uint32_t BlockAddress(unsigned file, std::size_t blocks, std::size_t first) {
    // Block files 0 to 3 hold rankings (type 1), 256-byte, 1 KiB and 4 KiB blocks (types 2-4).
    return 0x80000000U | ((file + 1U) << 28) | (static_cast<std::uint32_t>(blocks - 1) << 24) |
           (file << 16) | static_cast<std::uint32_t>(first);
}

} // namespace

TBlockfileBuilder::TBlockfileBuilder(std::uint32_t tableLength)
    : tableLength_(tableLength), table_(tableLength, 0) {
    for (std::int64_t size : kBlockSizes) {
        blockFiles_.push_back({size, {}});
    }
}

std::uint32_t TBlockfileBuilder::Allocate(unsigned file, std::size_t blocks) {
    TBlockFileData& data = blockFiles_[file];
    const std::size_t first = data.Blocks.size() / static_cast<std::size_t>(data.BlockSize);
    data.Blocks.resize(data.Blocks.size() + blocks * static_cast<std::size_t>(data.BlockSize));
    return BlockAddress(file, blocks, first);
}

std::uint32_t TBlockfileBuilder::Store(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    if (bytes.size() > 4 * 4096) {
        const auto number = static_cast<std::uint32_t>(externals_.size() + 1);
        char name[16];
        std::snprintf(name, sizeof name, "f_%06x", number);
        externals_.push_back({name, std::string(bytes)});
        return 0x80000000U | number;
    }
    const unsigned file = bytes.size() < 1024 ? 1 : bytes.size() < 4096 ? 2 : 3;
    const auto size = static_cast<std::size_t>(kBlockSizes[file]);
    const std::uint32_t address = Allocate(file, (bytes.size() + size - 1) / size);
    blockFiles_[file].Blocks.replace(Offset(address) - kHeaderBytes, bytes.size(), bytes);
    return address;
}

std::uint32_t TBlockfileBuilder::AddRecord(std::string_view key, std::string_view stream0,
                                           std::string_view stream1, std::string_view stream2,
                                           std::uint32_t flags, bool dirty) {
    // The key and its NUL follow the 96 bytes of fields, in up to four blocks.
    const bool inlineKey = key.size() + 1 <= 4 * 256 - 96;
    const std::size_t blocks = inlineKey ? (96 + key.size() + 1 + 255) / 256 : 1;
    std::uint32_t longKey = 0;
    if (!inlineKey) {
        std::string stored(key);
        stored.push_back('\0');
        longKey = Store(stored);
    }
    const std::uint32_t address = Allocate(1, blocks);
    const std::uint32_t rankings = Allocate(0, 1);
    std::string record(blocks * 256, '\0');
    const std::uint32_t hash = BlockfileKeyHash(key);
    PutLE32(record, 0, hash);
    PutLE32(record, 8, rankings);
    PutLE64(record, 24, 13441736053744919ULL);
    PutLE32(record, 32, static_cast<std::uint32_t>(key.size()));
    PutLE32(record, 36, longKey);
    const std::string_view streams[] = {stream0, stream1, stream2};
    for (std::size_t i = 0; i < 3; ++i) {
        PutLE32(record, 40 + 4 * i, static_cast<std::uint32_t>(streams[i].size()));
        PutLE32(record, 56 + 4 * i, Store(streams[i]));
    }
    PutLE32(record, 72, flags);
    PutLE32(record, 92, BlockfileKeyHash(std::string_view(record).substr(0, 92)));
    if (inlineKey) {
        record.replace(96, key.size(), key);
    }
    blockFiles_[1].Blocks.replace(Offset(address) - kHeaderBytes, record.size(), record);

    std::string node(36, '\0');
    PutLE64(node, 0, 13441736053744919ULL);
    PutLE32(node, 24, address);
    PutLE32(node, 28, dirty ? 1 : 0);
    PutLE32(node, 32, BlockfileKeyHash(std::string_view(node).substr(0, 32)));
    blockFiles_[0].Blocks.replace(Offset(rankings) - kHeaderBytes, node.size(), node);

    // Linked at the end of its bucket's chain.
    const std::uint32_t bucket = hash & (tableLength_ - 1);
    if (table_[bucket] == 0) {
        table_[bucket] = address;
    } else {
        std::string& records = blockFiles_[1].Blocks;
        std::size_t nextAt = Offset(table_[bucket]) - kHeaderBytes + 4;
        while (LoadLE32(reinterpret_cast<const unsigned char*>(records.data() + nextAt)) != 0) {
            nextAt =
                Offset(LoadLE32(reinterpret_cast<const unsigned char*>(records.data() + nextAt))) -
                kHeaderBytes + 4;
        }
        PutLE32(records, nextAt, address);
    }
    ++entries_;
    return address;
}

std::uint32_t TBlockfileBuilder::Add(std::string_view key, std::string_view stream0,
                                     std::string_view body, bool dirty) {
    return AddRecord(key, stream0, body, {}, 0, dirty);
}

std::uint32_t TBlockfileBuilder::AddSparse(std::string_view key, std::string_view stream0,
                                           const std::vector<TChild>& children, bool dirty,
                                           std::uint64_t signature) {
    auto header = [&](std::int32_t lastBlock, std::int32_t lastLength) {
        std::string bytes(64, '\0');
        PutLE64(bytes, 0, signature);
        PutLE32(bytes, 8, kBlockfileIndexMagic);
        PutLE32(bytes, 12, static_cast<std::uint32_t>(key.size()));
        PutLE32(bytes, 16, static_cast<std::uint32_t>(lastBlock));
        PutLE32(bytes, 20, static_cast<std::uint32_t>(lastLength));
        return bytes;
    };
    std::string childMap(128, '\0');
    for (const TChild& child : children) {
        const std::int64_t bytes =
            child.HoleSize > 0 ? child.HoleSize : static_cast<std::int64_t>(child.Bytes.size());
        const std::int64_t full = bytes / 1024;
        const std::int64_t rest = bytes % 1024;
        std::string control = header(rest != 0 ? static_cast<std::int32_t>(full) : -1,
                                     static_cast<std::int32_t>(rest)) +
                              std::string(128, '\0');
        for (std::int64_t block = 0; block < full; ++block) {
            if (std::find(child.Unmarked.begin(), child.Unmarked.end(), block) ==
                child.Unmarked.end()) {
                control[static_cast<std::size_t>(64 + block / 8)] |=
                    static_cast<char>(1 << (block % 8));
            }
        }
        if (child.ControlSize >= 0) {
            control.resize(static_cast<std::size_t>(child.ControlSize));
        }
        char name[64];
        std::snprintf(name, sizeof name, ":%llx:%llx", static_cast<unsigned long long>(signature),
                      static_cast<unsigned long long>(child.Id));
        const std::uint32_t record =
            AddRecord("Range_" + std::string(key) + name, {},
                      child.HoleSize > 0 ? std::string_view() : child.Bytes, control, 2, false);
        if (child.HoleSize > 0) {
            if (holeFile_ == 0) {
                const auto number = static_cast<std::uint32_t>(externals_.size() + 1);
                char file[16];
                std::snprintf(file, sizeof file, "f_%06x", number);
                externals_.push_back({file, std::string()});
                holeFile_ = 0x80000000U | number;
                holeName_ = file;
            }
            holeSize_ = std::max(holeSize_, child.HoleSize);
            std::string& records = blockFiles_[1].Blocks;
            const std::size_t at = Offset(record) - kHeaderBytes;
            std::string fields = records.substr(at, 96);
            PutLE32(fields, 44, static_cast<std::uint32_t>(child.HoleSize));
            PutLE32(fields, 60, holeFile_);
            PutLE32(fields, 92, BlockfileKeyHash(std::string_view(fields).substr(0, 92)));
            records.replace(at, 96, fields);
        }
        if (child.Id < 1024) {
            childMap[static_cast<std::size_t>(child.Id / 8)] |=
                static_cast<char>(1 << (child.Id % 8));
        }
    }
    return AddRecord(key, stream0, {}, header(0, 0) + childMap, 1, dirty);
}

std::size_t TBlockfileBuilder::Offset(std::uint32_t address) {
    const unsigned type = (address >> 28) & 7;
    return kHeaderBytes + (address & 0xFFFF) * static_cast<std::size_t>(kBlockSizes[type - 1]);
}

std::string TBlockfileBuilder::FileOf(std::uint32_t address) {
    return "data_" + std::to_string((address >> 16) & 0xFF);
}

void TBlockfileBuilder::Finish() const {
    files_.clear();
    std::string index(368 + 4 * static_cast<std::size_t>(tableLength_), '\0');
    PutLE32(index, 0, kBlockfileIndexMagic);
    PutLE32(index, 4, 0x30000);
    PutLE32(index, 8, static_cast<std::uint32_t>(entries_));
    PutLE32(index, 16, static_cast<std::uint32_t>(externals_.size()));
    PutLE32(index, 20, 1);
    PutLE32(index, 28, tableLength_);
    for (std::uint32_t i = 0; i < tableLength_; ++i) {
        PutLE32(index, 368 + 4 * static_cast<std::size_t>(i), table_[i]);
    }
    files_.push_back({"index", index});
    for (unsigned file = 0; file < blockFiles_.size(); ++file) {
        const TBlockFileData& data = blockFiles_[file];
        std::string bytes(kHeaderBytes, '\0');
        PutLE32(bytes, 0, kBlockfileBlockMagic);
        PutLE32(bytes, 4, 0x20000);
        PutLE32(bytes, 8, file); // this file; no next file
        PutLE32(bytes, 12, static_cast<std::uint32_t>(data.BlockSize));
        const auto blocks = static_cast<std::uint32_t>(data.Blocks.size() / data.BlockSize);
        PutLE32(bytes, 16, blocks);
        PutLE32(bytes, 20, blocks);
        files_.push_back({"data_" + std::to_string(file), bytes + data.Blocks});
    }
    files_.insert(files_.end(), externals_.begin(), externals_.end());
}

const std::vector<std::pair<std::string, std::string>>& TBlockfileBuilder::Files() const {
    Finish();
    return files_;
}

void TBlockfileBuilder::Write(const std::string& folder) const {
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') {
        prefix += '/';
    }
    for (const auto& [name, bytes] : Files()) {
        std::ofstream(prefix + name, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (holeFile_ != 0) {
        MakeSparseFile(prefix + holeName_, holeSize_);
    }
}

TFirefoxLayout FirefoxLayoutOf(std::string_view body, std::uint32_t version) {
    TFirefoxLayout layout;
    layout.MetaStart = body.size();
    layout.HeaderStart =
        layout.MetaStart + 4 + 2 * ((body.size() + kFirefoxChunk - 1) / kFirefoxChunk);
    layout.KeyStart = layout.HeaderStart + (version >= 2 ? 32 : 28);
    return layout;
}

void PutLE32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

void PutLE64(std::string& bytes, std::size_t at, std::uint64_t value) {
    PutLE32(bytes, at, static_cast<std::uint32_t>(value));
    PutLE32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

void PutBE32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * (3 - i)));
    }
}

void RehashFirefoxEntry(std::string& file, std::size_t metaStart, std::uint32_t version) {
    const std::size_t hashedEnd = file.size() - 4 - (version >= 4 ? 4 : 0);
    PutBE32(file, metaStart,
            FirefoxMetadataHash(
                std::string_view(file).substr(metaStart + 4, hashedEnd - metaStart - 4)));
}

std::string ReadBody(const TCacheEntry& entry, std::size_t block) {
    TBodyReader reader;
    if (!reader.Open(entry)) {
        return "<cannot open: " + reader.ErrorText() + ">";
    }
    if (block == 0) {
        block = static_cast<std::size_t>(std::max<std::int64_t>(reader.Size(), 1));
    }
    std::string bytes;
    std::string buffer(block, '\0');
    for (std::int64_t at = 0;;) {
        const std::int64_t got = reader.ReadAt(at, buffer.data(), buffer.size());
        if (got < 0) {
            return "<read error: " + reader.ErrorText() + ">";
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, 0, static_cast<std::size_t>(got));
        at += got;
    }
}

} // namespace sonavire::test
