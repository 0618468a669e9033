#include "cache/FirefoxCache2.h"

#include "cache/ByteOrder.h"
#include "cache/HttpHeaders.h"
#include "util/zepStream.h"

#include <algorithm>

namespace sonavire {
namespace {

constexpr std::int64_t kChunkSize = 256 * 1024;
constexpr std::int64_t kHeaderSizeV1 = 28; // without the flags field
constexpr std::int64_t kHeaderSizeV2 = 32;
// Versions 1 to 4 are known; later ones are read as long as hash and structure agree.
constexpr std::uint32_t kMaxVersion = 64;

void Mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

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
    std::size_t length = bytes.size();
    std::uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = 0;
    while (length >= 12) {
        a += LoadLE32(k);
        b += LoadLE32(k + 4);
        c += LoadLE32(k + 8);
        Mix(a, b, c);
        k += 12;
        length -= 12;
    }
    c += static_cast<std::uint32_t>(bytes.size());
    // The last 0..11 bytes, the low byte of c being taken by the length.
    for (std::size_t i = length; i-- > 0;) {
        const std::uint32_t v = k[i];
        if (i >= 8) {
            c += v << (8 * (i - 7));
        } else if (i >= 4) {
            b += v << (8 * (i - 4));
        } else {
            a += v << (8 * i);
        }
    }
    Mix(a, b, c);
    return c;
}

std::string_view UrlFromFirefoxKey(std::string_view key) {
    const std::size_t colon = key.find(':');
    return colon == std::string_view::npos ? std::string_view{} : key.substr(colon + 1);
}

bool ReadFirefoxEntry(TFileStream& file, TCacheEntry& entry) {
    const std::int64_t size = file.Size();
    unsigned char trailer[4];
    if (size < 4 + 4 + kHeaderSizeV1 + 2 || file.ReadAt(size - 4, trailer, 4) != 4) {
        return false;
    }
    const std::int64_t bodyEnd = LoadBE32(trailer);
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
    std::string meta(static_cast<std::size_t>(metaLength), '\0');
    if (file.ReadAt(metaStart, meta.data(), meta.size()) != metaLength) {
        return false;
    }
    const auto* m = reinterpret_cast<const unsigned char*>(meta.data());
    // The hash covers everything after itself; entries of version 4 (the one in use as this is
    // written) add a u32 behind the elements that the hash leaves out.
    std::size_t hashedEnd = meta.size();
    if (LoadBE32(m) != FirefoxMetadataHash(std::string_view(meta).substr(4))) {
        hashedEnd = meta.size() - 4;
        if (LoadBE32(m) != FirefoxMetadataHash(std::string_view(meta).substr(4, hashedEnd - 4))) {
            return false;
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

} // namespace sonavire
