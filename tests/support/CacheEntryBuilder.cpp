#include "CacheEntryBuilder.h"

#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSparse.h"
#include "cache/FirefoxCache2.h"

#include <array>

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

std::string ChromiumStreamFile(std::string_view key, std::string_view body, std::string_view stream0,
                               const TChromiumStreamOptions& options) {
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
        AppendLE64(out, whole ? range.Bytes.size() : static_cast<std::uint64_t>(range.StatedLength));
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

TFirefoxLayout FirefoxLayoutOf(std::string_view body, std::uint32_t version) {
    TFirefoxLayout layout;
    layout.MetaStart = body.size();
    layout.HeaderStart = layout.MetaStart + 4 + 2 * ((body.size() + kFirefoxChunk - 1) / kFirefoxChunk);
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
            FirefoxMetadataHash(std::string_view(file).substr(metaStart + 4, hashedEnd - metaStart - 4)));
}

} // namespace sonavire::test
