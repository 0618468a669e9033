// Browser cache entries built in code, byte for byte as the browsers write them, for the tests
// the benchmarks and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavire {
struct TCacheEntry;
}

namespace sonavire::test {

// The readable body of an entry through TBodyReader, read in blocks of `block` bytes (0: in one
// read of the body's whole size); "<cannot open: why>" or "<read error: why>" when that fails.
std::string ReadBody(const TCacheEntry& entry, std::size_t block = 1 << 16);

using THeaderFields = std::vector<std::pair<std::string, std::string>>;

// A Chromium key for `url` as a site-partitioned cache writes it.
std::string ChromiumKey(std::string_view url);

// Chromium's stream 0: the pickled response info holding the raw headers (status line and
// "Name: value" lines, each ending in NUL, then one more NUL).
std::string ChromiumResponseInfo(std::string_view statusLine, const THeaderFields& fields);

struct TChromiumStreamOptions {
    bool Ended = true;     // write the end records and stream 0 (the browser closed it)
    bool KeySha256 = true; // stream 0 followed by a SHA-256 of the key (end-record flag 2)
    std::int64_t Stream1SizeField = 0; // stream 1's end record size field (the browser writes 0)
    bool BodyCrc = true;               // stream 1's end record carries the body's CRC-32 (flag 1)
    std::uint32_t CrcFlip = 0; // bits flipped in that CRC-32 (a body that does not match it)
};

// The CRC-32 (zlib's) the browser stores for a body and for each sparse range.
std::uint32_t Crc32Of(std::string_view bytes);

// A "<hash>_0" stream file: header, key, body (stream 1), end record, stream 0, end record.
std::string ChromiumStreamFile(std::string_view key, std::string_view body,
                               std::string_view stream0,
                               const TChromiumStreamOptions& options = {});

// A whole "<hash>_0" stream file of `url`, served "200 OK" with this Content-Type.
std::string ChromiumEntryFile(std::string_view url, std::string_view contentType,
                              std::string_view body);

struct TSparseRange {
    std::uint64_t Offset = 0;
    std::string Bytes;
    std::int64_t StatedLength = -1; // the length field when it should differ from Bytes.size()
    std::uint32_t CrcFlip = 0;      // bits flipped in the range's CRC-32 (0: it matches)
};

// A "<hash>_s" sparse file: header, key, then each range behind its 32-byte header.
std::string ChromiumSparseFile(std::string_view key, const std::vector<TSparseRange>& ranges);

// Firefox's response-head element: status line and fields, each line ending in CR LF.
std::string FirefoxResponseHead(std::string_view statusLine, const THeaderFields& fields);

// A cache2 entry file: the body, then the metadata (hash, chunk hashes, header, key, elements,
// for version 4 the u32 that follows them) and the big-endian body size. `key` is "<tags>:<url>".
std::string FirefoxEntryFile(std::string_view key, std::string_view body,
                             const THeaderFields& elements, std::uint32_t version = 4);

// Offsets inside a built Firefox file, for tests that damage one field.
struct TFirefoxLayout {
    std::size_t MetaStart = 0, HeaderStart = 0, KeyStart = 0;
};
TFirefoxLayout FirefoxLayoutOf(std::string_view body, std::uint32_t version = 4);

// A Chromium blockfile cache built in code as the browser lays it out: the index and its hash
// table, block files data_0 (rankings nodes) to data_3, external files for streams over 16 KiB;
// each entry a record in data_1 (its key inline, or at a long-key address past 927 bytes), a
// rankings node, stream 0 and stream 1 in blocks or an external file; a sparse resource a parent
// with its control data and children "Range_<key>:<signature>:<n>" of up to 1 MiB each.
class TBlockfileBuilder {
public:
    explicit TBlockfileBuilder(std::uint32_t tableLength = 0x400);

    // An entry; `dirty` marks it held open by the browser. Returns its record's cache address.
    std::uint32_t Add(std::string_view key, std::string_view stream0, std::string_view body,
                      bool dirty = false);

    struct TChild {
        std::uint64_t Id = 0;
        std::string Bytes;             // the child's bytes from its offset 0 (at most 1 MiB)
        std::vector<int> Unmarked;     // 1 KiB blocks written but left out of the child's map
        std::int64_t ControlSize = -1; // stream 2's size when it should differ from 192
        // When above 0: the child's bytes are this many bytes (at most 1 MiB) of one sparse
        // external file that every such child shares, holes only (Bytes is then not used), all
        // their 1 KiB blocks marked but the Unmarked ones. Write makes that file sparse; Files
        // lists it empty.
        std::int64_t HoleSize = 0;
    };
    // A sparse resource: its parent record (no stream 1) and one record per child, all of
    // `signature`. Returns the parent's cache address.
    std::uint32_t AddSparse(std::string_view key, std::string_view stream0,
                            const std::vector<TChild>& children, bool dirty = false,
                            std::uint64_t signature = 0x2fc1300ea7fa25ULL);

    // The cache's files by name: "index", "data_0" to "data_3", "f_000001"...
    const std::vector<std::pair<std::string, std::string>>& Files() const;
    // Writes them into `folder` (which must exist; a name ends with a separator or not).
    void Write(const std::string& folder) const;

    // The byte offset of a block address in its block file, and that file's name.
    static std::size_t Offset(std::uint32_t address);
    static std::string FileOf(std::uint32_t address);

private:
    struct TBlockFileData {
        std::int64_t BlockSize = 0;
        std::string Blocks;
    };
    std::uint32_t Store(std::string_view bytes);               // blocks or an external file
    std::uint32_t Allocate(unsigned file, std::size_t blocks); // in block file `file`
    std::uint32_t AddRecord(std::string_view key, std::string_view stream0,
                            std::string_view stream1, std::string_view stream2, std::uint32_t flags,
                            bool dirty);
    void Finish() const;

    std::uint32_t tableLength_;
    std::vector<std::uint32_t> table_;
    std::vector<TBlockFileData> blockFiles_;
    std::vector<std::pair<std::string, std::string>> externals_;
    std::uint32_t holeFile_ = 0; // the address of the children's shared sparse file
    std::string holeName_;       // its name
    std::int64_t holeSize_ = 0;  // its size
    int entries_ = 0;
    mutable std::vector<std::pair<std::string, std::string>> files_;
};

// Little- and big-endian fields, for patching built files.
void PutLE32(std::string& bytes, std::size_t at, std::uint32_t value);
void PutLE64(std::string& bytes, std::size_t at, std::uint64_t value);
void PutBE32(std::string& bytes, std::size_t at, std::uint32_t value);
// Recomputes the metadata hash of a built Firefox file after a field was patched.
void RehashFirefoxEntry(std::string& file, std::size_t metaStart, std::uint32_t version = 4);

} // namespace sonavire::test
