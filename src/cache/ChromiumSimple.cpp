#include "cache/ChromiumSimple.h"

#include "cache/ByteOrder.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumSparse.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sonavire {
namespace {

// Stream 0 holds the response info: headers plus, for secure sites, certificates. Anything
// larger than this is not a response info.
constexpr std::int64_t kMaxStream0 = 2 * static_cast<std::int64_t>(kMaxHeaderBlock);

// The first read of a file (header, key and what follows) and the read of its end.
constexpr std::int64_t kChromiumFirstRead = 2048;
constexpr std::int64_t kChromiumTailRead = 8192;

struct TEndRecord {
    std::uint32_t Flags = 0;
    std::uint32_t Crc = 0;
    std::uint32_t StreamSize = 0;
};

bool ParseEndRecord(const unsigned char* b, TEndRecord& record) {
    if (LoadLE64(b) != kChromiumEndMagic) {
        return false;
    }
    record.Flags = LoadLE32(b + 8);
    record.Crc = LoadLE32(b + 12);
    record.StreamSize = LoadLE32(b + 16);
    return true;
}

// The zero bytes at the end of a stream file still being written: the room the browser keeps
// behind the body for stream 1's end record, stream 0, the key's SHA-256 and stream 0's end
// record (312 bytes for a response info of 256). Counted only when at least one end record's
// worth of zeros is there, and never more than the largest such room: a body that ends in zeros
// of its own may lose some of them from its unfinished end, never more. `tail` holds the file's
// last `tailLength` bytes (0: none read); further back is read only while it is all zeros.
std::int64_t WritingTailSize(TFileStream& file, std::int64_t keyEnd, std::int64_t size,
                             const unsigned char* tail, std::int64_t tailLength) {
    constexpr std::int64_t kMaxTail = 2 * kChromiumEndSize + 32 + kMaxStream0;
    constexpr std::int64_t kBackBlock = 64 * 1024;
    const std::int64_t most = std::min(kMaxTail, size - keyEnd);
    std::int64_t zeros = 0;
    // Counts the zeros at the end of a block that ends where the zeros counted so far begin;
    // false once a non-zero byte is met.
    const auto countZeros = [&](const unsigned char* block, std::int64_t length) {
        std::int64_t i = length;
        while (i > 0 && zeros < most && block[i - 1] == 0) {
            --i;
            ++zeros;
        }
        return i == 0;
    };
    const std::int64_t inTail = std::min(tailLength, most);
    bool allZero = countZeros(tail + (tailLength - inTail), inTail);
    std::vector<unsigned char> block;
    while (allZero && zeros < most) {
        const std::int64_t length = std::min(kBackBlock, most - zeros);
        block.resize(static_cast<std::size_t>(length));
        if (file.ReadAt(size - zeros - length, block.data(), block.size()) != length) {
            break;
        }
        allZero = countZeros(block.data(), length);
    }
    return zeros >= kChromiumEndSize ? zeros : 0;
}

static_assert(TEntryFile::kHeadBytes == kChromiumFirstRead,
              "a file's first bytes are the first read of its header");

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

} // namespace

bool ReadChromiumFileHeader(TFileStream& file, std::int64_t fileSize, TChromiumFileHeader& header) {
    // One read for the header, the key (a URL or two, so it nearly always fits) and the first
    // bytes after it: recognising a folder of entries is mostly system calls.
    unsigned char b[kChromiumFirstRead];
    if (fileSize < kChromiumHeaderSize) {
        return false;
    }
    const std::int64_t got =
        file.ReadAt(0, b, static_cast<std::size_t>(std::min(fileSize, kChromiumFirstRead)));
    if (got < 0) {
        return false;
    }
    return ReadChromiumFileHeader(
        file, fileSize,
        std::string_view(reinterpret_cast<const char*>(b), static_cast<std::size_t>(got)), header);
}

bool ReadChromiumFileHeader(TFileStream& file, std::int64_t fileSize, std::string_view head,
                            TChromiumFileHeader& header) {
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    const auto got = static_cast<std::int64_t>(head.size());
    if (fileSize < kChromiumHeaderSize || got < kChromiumHeaderSize ||
        LoadLE64(b) != kChromiumHeaderMagic) {
        return false;
    }
    const std::uint32_t keyLength = LoadLE32(b + 12);
    if (keyLength == 0 || keyLength > kMaxEntryKey ||
        static_cast<std::int64_t>(keyLength) > fileSize - kChromiumHeaderSize) {
        return false;
    }
    header.Version = LoadLE32(b + 8);
    header.KeyEnd = kChromiumHeaderSize + keyLength;
    const std::int64_t inBlock = std::min<std::int64_t>(keyLength, got - kChromiumHeaderSize);
    header.Key.assign(reinterpret_cast<const char*>(b + kChromiumHeaderSize),
                      static_cast<std::size_t>(inBlock));
    if (inBlock < keyLength) {
        header.Key.resize(keyLength);
        const auto rest = static_cast<std::size_t>(keyLength - inBlock);
        if (file.ReadAt(kChromiumHeaderSize + inBlock, header.Key.data() + inBlock, rest) !=
            static_cast<std::int64_t>(rest)) {
            return false;
        }
    }
    if (got >= header.KeyEnd + 8) {
        header.StartsWithRange = LoadLE64(b + header.KeyEnd) == kChromiumRangeMagic;
    } else {
        // A key running past the first read; else the file ends too soon for a range.
        header.StartsWithRange =
            got == kChromiumFirstRead && StartsWithChromiumRange(file, header.KeyEnd);
    }
    return true;
}

bool IsChromiumEntryName(std::string_view name, char suffix) {
    if (name.size() != 18 || name[16] != '_' || name[17] != suffix) {
        return false;
    }
    return std::all_of(name.begin(), name.begin() + 16, [](char c) { return IsHexDigit(c); });
}

std::string ChromiumSibling(const std::string& fileName, char suffix, char otherSuffix) {
    if (!IsChromiumEntryName(ExtractFileName(fileName), suffix)) {
        return {};
    }
    std::string sibling = fileName;
    sibling.back() = otherSuffix;
    return sibling;
}

TChromiumFileKind ChromiumFileKindOf(TEntryFile& file, TChromiumFileHeader* header) {
    const std::string_view head = file.Head();
    if (head.size() < static_cast<std::size_t>(kChromiumHeaderSize) ||
        LoadLE64(reinterpret_cast<const unsigned char*>(head.data())) != kChromiumHeaderMagic) {
        return TChromiumFileKind::None;
    }
    TChromiumFileHeader read;
    if (!ReadChromiumFileHeader(file.Stream(), file.Size(), head, read)) {
        return TChromiumFileKind::Damaged;
    }
    // A sparse file holding no range yet ends at its key; only its name tells it then.
    const bool sparse =
        read.StartsWithRange ||
        (file.Size() == read.KeyEnd && IsChromiumEntryName(ExtractFileName(file.Path()), 's'));
    if (header != nullptr) {
        *header = std::move(read);
    }
    return sparse ? TChromiumFileKind::Sparse : TChromiumFileKind::Stream;
}

std::string UrlFromChromiumKey(std::string_view key) {
    const std::size_t space = key.find_last_of(' ');
    std::string_view word = space == std::string_view::npos ? key : key.substr(space + 1);
    // Keys without the site prefix may still carry "1/0/" in front of the URL.
    const std::size_t schemeEnd = word.find("://");
    if (schemeEnd != std::string_view::npos) {
        std::size_t start = schemeEnd;
        while (start > 0 && IsSchemeChar(word[start - 1])) {
            --start;
        }
        word.remove_prefix(start);
    }
    return std::string(word);
}

std::string SiteFromChromiumKey(std::string_view key) {
    constexpr std::string_view kSitePrefix = "_dk_";
    const std::size_t at = key.find(kSitePrefix);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view rest = key.substr(at + kSitePrefix.size());
    // A subframe's document is keyed "_dk_s_<site> ...".
    if (rest.starts_with("s_")) {
        rest.remove_prefix(2);
    }
    return std::string(rest.substr(0, rest.find(' ')));
}

bool ParseChromiumResponseInfo(std::string_view stream0, THttpResponse& response) {
    // The headers are a pickled string: a little-endian length, then the text. Search for the
    // text rather than decode every field in front of it, whose set changes between versions
    // (the browser this was written against puts it 40 bytes in). A few false starts are
    // allowed; a stream 0 full of them is not a response info.
    constexpr int kMaxCandidates = 16;
    std::size_t from = 0;
    for (int candidate = 0; candidate < kMaxCandidates; ++candidate) {
        const std::size_t at = stream0.find("HTTP/", from);
        if (at == std::string_view::npos) {
            return false;
        }
        std::string_view block = stream0.substr(at);
        if (at >= 4) {
            const std::uint32_t length =
                LoadLE32(reinterpret_cast<const unsigned char*>(stream0.data() + at - 4));
            if (length <= block.size()) {
                block = block.substr(0, length);
            }
        }
        if (ParseHttpResponse(block, response)) {
            return true;
        }
        from = at + 1;
    }
    return false;
}

bool ReadChromiumSimple(TFileStream& file, TCacheEntry& entry) {
    const std::int64_t size = file.Size();
    TChromiumFileHeader header;
    return ReadChromiumFileHeader(file, size, header) &&
           ReadChromiumSimple(file, size, header, entry);
}

bool ReadChromiumSimple(TFileStream& file, std::int64_t size, const TChromiumFileHeader& header,
                        TCacheEntry& entry) {
    TCacheEntry result;
    std::string stream0;
    if (!ReadChromiumStreams(file, size, header, result, stream0)) {
        return false;
    }
    result.Layout = TEntryLayout::ChromiumSimple;
    result.Url = UrlFromChromiumKey(header.Key);
    result.Site = SiteFromChromiumKey(header.Key);
    if (result.State != TEntryState::Writing) {
        THttpResponse response;
        if (ParseChromiumResponseInfo(stream0, response)) {
            TakeResponseFacts(response, result);
        }
        if (result.TotalSize >= 0 && result.ContiguousSize() < result.TotalSize) {
            result.State = TEntryState::Partial;
        }
    }
    entry = std::move(result);
    return true;
}

bool ReadChromiumStreams(TFileStream& file, std::int64_t size, const TChromiumFileHeader& header,
                         TCacheEntry& result, std::string& stream0) {
    stream0.clear();

    // One read for the end of the file: stream 0's end record and, unless stream 0 is large,
    // stream 0 and stream 1's end record in front of it.
    unsigned char tail[kChromiumTailRead];
    const std::int64_t tailStart = std::max(header.KeyEnd, size - kChromiumTailRead);
    const std::int64_t tailLength = size - tailStart;
    TEndRecord end0;
    const bool tailRead =
        size - header.KeyEnd >= 2 * kChromiumEndSize &&
        file.ReadAt(tailStart, tail, static_cast<std::size_t>(tailLength)) == tailLength;
    if (!tailRead || !ParseEndRecord(tail + tailLength - kChromiumEndSize, end0)) {
        // No end record yet: the browser is still writing the body behind the key, and keeps
        // zero bytes after it where the records and stream 0 will go.
        result.State = TEntryState::Writing;
        const std::int64_t bodyEnd =
            size - WritingTailSize(file, header.KeyEnd, size, tail, tailRead ? tailLength : 0);
        if (bodyEnd > header.KeyEnd) {
            result.Body.push_back({header.KeyEnd, bodyEnd - header.KeyEnd, 0});
        }
        return true;
    }

    const std::int64_t sha = (end0.Flags & kChromiumEndHasKeySha256) != 0 ? 32 : 0;
    const std::int64_t stream0Size = end0.StreamSize;
    const std::int64_t stream0Start = size - kChromiumEndSize - sha - stream0Size;
    const std::int64_t end1At = stream0Start - kChromiumEndSize;
    if (stream0Size > kMaxStream0 || end1At < header.KeyEnd) {
        return false;
    }
    // Stream 1's end record and stream 0 lie together: from the tail, or read in one go.
    std::string_view records;
    std::string block;
    if (end1At >= tailStart) {
        records = std::string_view(reinterpret_cast<const char*>(tail + (end1At - tailStart)),
                                   static_cast<std::size_t>(kChromiumEndSize + stream0Size));
    } else {
        block.resize(static_cast<std::size_t>(kChromiumEndSize + stream0Size));
        if (file.ReadAt(end1At, block.data(), block.size()) !=
            static_cast<std::int64_t>(block.size())) {
            return false;
        }
        records = block;
    }
    TEndRecord end1;
    if (!ParseEndRecord(reinterpret_cast<const unsigned char*>(records.data()), end1)) {
        return false;
    }
    const std::int64_t bodyLength = end1At - header.KeyEnd;
    if (end1.StreamSize != 0 && end1.StreamSize != bodyLength) {
        return false; // the two records disagree about where the streams lie
    }

    stream0.assign(records.substr(kChromiumEndSize));
    if (bodyLength > 0) {
        result.Body.push_back({header.KeyEnd, bodyLength, 0});
        if ((end1.Flags & kChromiumEndHasCrc) != 0) {
            result.Checks.push_back({0, bodyLength, end1.Crc});
        }
    }
    return true;
}

// ---- The layout's row ------------------------------------------------------------------------

namespace {

bool HasStreamFileName(std::string_view name) {
    return IsChromiumEntryName(name, '0') || IsChromiumEntryName(name, '1');
}

int BidForStreamFile(TEntryFile& file) {
    const TChromiumFileKind kind = ChromiumFileKindOf(file, nullptr);
    return kind == TChromiumFileKind::Stream || kind == TChromiumFileKind::Damaged ? kBidContent
                                                                                   : kBidNone;
}

// A stream file; an entry fetched in ranges keeps an empty stream 1 here and its body in the
// sparse file beside it, which is then the entry read.
TLayoutRead ReadStreamFile(TEntryFile& file, TCacheEntry& entry) {
    TChromiumFileHeader header;
    switch (ChromiumFileKindOf(file, &header)) {
    case TChromiumFileKind::None:
    case TChromiumFileKind::Sparse:
        return {};
    case TChromiumFileKind::Damaged:
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, file.Path(),
                                 "the entry's header or key is damaged");
    case TChromiumFileKind::Stream:
        break;
    }
    TCacheEntry result;
    if (!ReadChromiumSimple(file.Stream(), file.Size(), header, result)) {
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, file.Path(),
                                 "the entry's end records disagree with its size");
    }
    result.FilePath = file.Path();
    const std::string sparseSibling = result.Body.empty() && result.State != TEntryState::Writing
                                          ? ChromiumSibling(file.Path(), '0', 's')
                                          : std::string();
    if (!sparseSibling.empty()) {
        // Opening is the test for the sparse file: a separate existence check would be one more
        // system call for every entry without a body.
        TFileStream sparseFile;
        TCacheEntry body;
        if (sparseFile.Open(sparseSibling) && ReadChromiumSparse(sparseFile, &result, body) &&
            body.Url == result.Url) {
            body.FilePath = sparseSibling;
            body.Companion = file.Path();
            result = std::move(body);
        }
    }
    entry = std::move(result);
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& ChromiumSimpleLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::ChromiumSimple,
        .Name = "chromium-simple",
        .HasEntryName = HasStreamFileName,
        .Bid = BidForStreamFile,
        .MaxBid = kBidContent,
        .ReadFile = ReadStreamFile,
    };
    return layout;
}

} // namespace sonavire
