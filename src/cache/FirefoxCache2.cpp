#include "cache/FirefoxCache2.h"

#include "cache/ByteOrder.h"
#include "cache/CacheLayouts.h"
#include "cache/HttpHeaders.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>

namespace sonavire {
namespace {

constexpr std::int64_t kChunkSize = 256 * 1024;
constexpr std::int64_t kHeaderSizeV1 = 28; // without the flags field
constexpr std::int64_t kHeaderSizeV2 = 32;
// Versions 1 to 4 are known; later ones are read as long as hash and structure agree.
constexpr std::uint32_t kMaxVersion = 64;
// The read of a file's end: the trailer and, in the usual case, the metadata before it.
constexpr std::int64_t kTailRead = 8192;

// Bob Jenkins' lookup2 hash (initial value 0), taken in two steps so that two lengths of the same
// bytes can share the 12-byte blocks they have in common.
struct TLookup2 {
    std::uint32_t A = 0x9e3779b9, B = 0x9e3779b9, C = 0;

    // Defined in the class, hence inline: the three words stay in registers while the hash runs
    // over every byte of the metadata of every file that may be an entry.
    void Mix() {
        std::uint32_t& a = A;
        std::uint32_t& b = B;
        std::uint32_t& c = C;
        a -= b;
        a -= c;
        a ^= (c >> 13);
        b -= c;
        b -= a;
        b ^= (a << 8);
        c -= a;
        c -= b;
        c ^= (b >> 13);
        a -= b;
        a -= c;
        a ^= (c >> 12);
        b -= c;
        b -= a;
        b ^= (a << 16);
        c -= a;
        c -= b;
        c ^= (b >> 5);
        a -= b;
        a -= c;
        a ^= (c >> 3);
        b -= c;
        b -= a;
        b ^= (a << 10);
        c -= a;
        c -= b;
        c ^= (b >> 15);
    }

    // Mixes in `blocks` 12-byte blocks from `k`.
    void Blocks(const unsigned char* k, std::size_t blocks) {
        for (; blocks > 0; --blocks, k += 12) {
            A += LoadLE32(k);
            B += LoadLE32(k + 4);
            C += LoadLE32(k + 8);
            Mix();
        }
    }

    // The hash of `total` bytes whose blocks before `k` are mixed in already; `rest` bytes from
    // `k` remain.
    std::uint32_t Finish(const unsigned char* k, std::size_t rest, std::size_t total) const {
        TLookup2 h = *this;
        h.Blocks(k, rest / 12);
        k += rest / 12 * 12;
        rest %= 12;
        h.C += static_cast<std::uint32_t>(total);
        // The last 0..11 bytes, the low byte of c being taken by the length.
        for (std::size_t i = rest; i-- > 0;) {
            const std::uint32_t v = k[i];
            if (i >= 8) {
                h.C += v << (8 * (i - 7));
            } else if (i >= 4) {
                h.B += v << (8 * (i - 4));
            } else {
                h.A += v << (8 * i);
            }
        }
        h.Mix();
        return h.C;
    }
};

// "1;<offset>,<type>": the offset where the browser's own data starts; -1 when not of that form.
std::int64_t AltDataOffset(std::string_view value) {
    if (value.size() < 3 || value.substr(0, 2) != "1;") {
        return -1;
    }
    value.remove_prefix(2);
    return ParseDecimal(value.substr(0, value.find(',')));
}

} // namespace

std::uint32_t FirefoxMetadataHash(std::string_view bytes) {
    const auto* k = reinterpret_cast<const unsigned char*>(bytes.data());
    return TLookup2{}.Finish(k, bytes.size(), bytes.size());
}

std::string_view UrlFromFirefoxKey(std::string_view key) {
    const std::size_t colon = key.find(':');
    return colon == std::string_view::npos ? std::string_view{} : key.substr(colon + 1);
}

std::string SiteFromFirefoxKey(std::string_view key) {
    constexpr std::string_view kPartition = "partitionKey=%28";
    const std::string_view tags = key.substr(0, key.find(':'));
    const std::size_t at = tags.find(kPartition);
    if (at == std::string_view::npos) {
        return {};
    }
    // "(scheme,host[,port])", its brackets and commas percent-encoded.
    std::string_view value = tags.substr(at + kPartition.size());
    value = value.substr(0, value.find("%29"));
    const std::size_t comma = value.find("%2C");
    if (comma == std::string_view::npos || comma == 0) {
        return {};
    }
    const std::string_view host = value.substr(comma + 3);
    return std::string(value.substr(0, comma)) + "://" +
           std::string(host.substr(0, host.find('%')));
}

bool ReadFirefoxEntry(TFileStream& file, TCacheEntry& entry) {
    return ReadFirefoxEntry(file, file.Size(), entry);
}

bool ReadFirefoxEntry(TFileStream& file, std::int64_t size, TCacheEntry& entry) {
    // One read for the end of the file: the trailer and, unless it is large, the metadata.
    unsigned char tail[kTailRead];
    const std::int64_t tailStart = std::max<std::int64_t>(0, size - kTailRead);
    const std::int64_t tailLength = size - tailStart;
    if (size < 4 + 4 + kHeaderSizeV1 + 2 ||
        file.ReadAt(tailStart, tail, static_cast<std::size_t>(tailLength)) != tailLength) {
        return false;
    }
    const std::int64_t bodyEnd = LoadBE32(tail + tailLength - 4);
    const std::int64_t hashCount = (bodyEnd + kChunkSize - 1) / kChunkSize;
    const std::int64_t metaStart = bodyEnd;
    const std::int64_t metaLength = size - 4 - metaStart;
    // The metadata must hold its hash, the chunk hashes, a header, a key with its NUL; and it is
    // never more than the chunk hashes plus the largest key and header block we accept.
    const std::int64_t fixed = 4 + 2 * hashCount;
    if (metaLength < fixed + kHeaderSizeV1 + 2 ||
        metaLength > fixed + kHeaderSizeV2 + static_cast<std::int64_t>(kMaxEntryKey) + 1 +
                         static_cast<std::int64_t>(kMaxHeaderBlock)) {
        return false;
    }
    std::string_view meta;
    std::string block;
    if (metaStart >= tailStart) {
        meta = std::string_view(reinterpret_cast<const char*>(tail + (metaStart - tailStart)),
                                static_cast<std::size_t>(metaLength));
    } else {
        block.resize(static_cast<std::size_t>(metaLength));
        if (file.ReadAt(metaStart, block.data(), block.size()) != metaLength) {
            return false;
        }
        meta = block;
    }
    const auto* m = reinterpret_cast<const unsigned char*>(meta.data());
    // The hash covers everything after itself; entries of version 4 (the one in use as this is
    // written) add a u32 behind the elements that the hash leaves out. Both lengths are hashed
    // in one pass over the blocks they share.
    std::size_t hashedEnd = meta.size();
    {
        const std::size_t whole = meta.size() - 4;
        const std::size_t shared = (whole - 4) / 12;
        TLookup2 common;
        common.Blocks(m + 4, shared);
        const std::size_t done = shared * 12;
        if (LoadBE32(m) != common.Finish(m + 4 + done, whole - done, whole)) {
            hashedEnd = meta.size() - 4;
            if (LoadBE32(m) != common.Finish(m + 4 + done, whole - 4 - done, whole - 4)) {
                return false;
            }
        }
    }
    const unsigned char* header = m + fixed;
    const std::uint32_t version = LoadBE32(header);
    if (version == 0 || version > kMaxVersion) {
        return false;
    }
    const std::int64_t headerSize = version >= 2 ? kHeaderSizeV2 : kHeaderSizeV1;
    const std::int64_t keyStart = fixed + headerSize;
    const auto hashedLength = static_cast<std::int64_t>(hashedEnd);
    if (keyStart > hashedLength) {
        return false;
    }
    const std::int64_t keySize = LoadBE32(header + 24);
    if (keySize == 0 || keySize > static_cast<std::int64_t>(kMaxEntryKey) ||
        keySize + 1 > hashedLength - keyStart ||
        meta[static_cast<std::size_t>(keyStart + keySize)] != '\0') {
        return false;
    }
    const std::string_view key = std::string_view(meta).substr(static_cast<std::size_t>(keyStart),
                                                               static_cast<std::size_t>(keySize));
    if (key.find('\0') != std::string_view::npos || key.find(':') == std::string_view::npos) {
        return false;
    }

    // Elements: NUL-terminated names and values, in pairs, filling the rest exactly.
    const auto elementsStart = static_cast<std::size_t>(keyStart + keySize + 1);
    std::string_view elements =
        std::string_view(meta).substr(elementsStart, hashedEnd - elementsStart);
    if (elements.size() > kMaxHeaderBlock) {
        return false;
    }
    std::string_view responseHead;
    std::string_view altData;
    bool hasAltData = false;
    while (!elements.empty()) {
        const std::size_t nameEnd = elements.find('\0');
        if (nameEnd == std::string_view::npos || nameEnd == 0) {
            return false;
        }
        const std::size_t valueEnd = elements.find('\0', nameEnd + 1);
        if (valueEnd == std::string_view::npos) {
            return false;
        }
        const std::string_view name = elements.substr(0, nameEnd);
        const std::string_view value = elements.substr(nameEnd + 1, valueEnd - nameEnd - 1);
        if (name == "response-head") {
            responseHead = value;
        } else if (name == "alt-data") {
            altData = value;
            hasAltData = true;
        }
        elements.remove_prefix(valueEnd + 1);
    }

    TCacheEntry result;
    result.Layout = TEntryLayout::Firefox;
    result.Url = UrlFromFirefoxKey(key);
    result.Site = SiteFromFirefoxKey(key);
    THttpResponse response;
    if (ParseHttpResponse(responseHead, response)) {
        TakeResponseFacts(response, result);
    }
    std::int64_t length = bodyEnd;
    if (hasAltData) {
        const std::int64_t altOffset = AltDataOffset(altData);
        if (altOffset < 0 || altOffset > bodyEnd) {
            return false;
        }
        length = altOffset;
    }
    if (length > 0) {
        result.Body.push_back({0, length, 0});
    }
    if (result.TotalSize >= 0 && length < result.TotalSize) {
        result.State = TEntryState::Partial;
    }
    entry = std::move(result);
    return true;
}

// ---- The layout's row ------------------------------------------------------------------------

namespace {

// Forty hex digits: the SHA-1 of the key, the name of every entry file.
bool HasFirefoxEntryName(std::string_view name) {
    return name.size() == 40 &&
           std::all_of(name.begin(), name.end(), [](char c) { return IsHexDigit(c); });
}

// Whether the file lies in a folder named "entries" (cache2/entries/).
bool InEntriesFolder(const std::string& path) {
    const std::string folder = ExtractFilePath(path);
    return folder.size() > 8 && ExtractFileName(folder.substr(0, folder.size() - 1)) == "entries";
}

// An entry's marks are at the end of its file, its body (what the server sent) at the start:
// any file may be one, and a file of an entry's name is one before the bytes of any other
// layout.
int BidForFirefoxFile(TEntryFile& file) {
    return HasFirefoxEntryName(file.Name()) ? kBidName : kBidAnyFile;
}

TLayoutRead ReadFirefoxFile(TEntryFile& file, TCacheEntry& entry) {
    TCacheEntry result;
    if (ReadFirefoxEntry(file.Stream(), file.Size(), result)) {
        result.FilePath = file.Path();
        entry = std::move(result);
        return LayoutReadDone();
    }
    if (!HasFirefoxEntryName(file.Name()) || !InEntriesFolder(file.Path())) {
        return {};
    }
    // A Firefox entry gets its metadata when the browser closes it; before that its file holds
    // the body received so far.
    result = {};
    result.Layout = TEntryLayout::Firefox;
    result.State = TEntryState::Writing;
    result.FilePath = file.Path();
    if (file.Size() > 0) {
        result.Body.push_back({0, file.Size(), 0});
    }
    entry = std::move(result);
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& FirefoxLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::Firefox,
        .Name = "firefox",
        .HasEntryName = HasFirefoxEntryName,
        .Bid = BidForFirefoxFile,
        .ReadFile = ReadFirefoxFile,
    };
    return layout;
}

} // namespace sonavire
