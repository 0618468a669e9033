// Snappy's framing format, as Firefox writes its page storage bodies: a stream of chunks, each a
// type byte and a 24-bit little-endian length, then that many bytes. The stream starts with the
// identifier chunk (type 0xff, "sNaPpY"); data chunks hold at most 64 KiB of output each, as
// snappy-compressed bytes (type 0x00) or as they are (type 0x01), both led by the masked CRC-32C
// of their output (Firefox's left uninverted, see SnappyFrames.cpp); 0x80..0xfe are skipped,
// 0x02..0x7f may not be skipped. Compressed data is decoded by libsnappy, every length checked
// against the file and the format's bounds, every CRC verified, so that a damaged or hostile stream
// is told as such and costs no more than its size allows.
//
// Built only with snappy (SONAVIRE_HAVE_SNAPPY); the units that read Firefox's page storage are
// the only users.
#pragma once

#include "cache/Snappy.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// CRC-32C (Castagnoli) of `data`, run on from `crc`, and the mask the framing format stores it
// under.
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);
inline std::uint32_t MaskSnappyCrc(std::uint32_t crc) {
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

// Whether `head` (a file's first bytes) starts with the framing format's identifier chunk.
bool IsSnappyFramed(std::string_view head);

// A framed stream read at any offset of its output: Index walks the chunk headers once (a few
// bytes of each chunk); ReadAt decodes the chunks a read reaches, one at a time, and verifies
// each one's CRC.
class TSnappyFrames {
public:
    // Reads up to `count` bytes at `offset` of the framed file: the bytes read, or -1.
    using TReadAt =
        std::function<std::int64_t(std::int64_t offset, void* buffer, std::size_t count)>;

    enum TStatus {
        Ok,
        NotFramed, // no identifier chunk first
        Damaged,   // a chunk breaks the format (ErrorText says where and how)
        Unreadable // the file could not be read
    };

    // The most chunks one stream may have: 64 GiB of output. A stream of more is hostile.
    static constexpr std::size_t kMaxChunks = std::size_t{1} << 20;
    static constexpr std::uint32_t kMaxChunkOutput = 65536;

    // Walks the stream of `fileSize` bytes read through `read`. A stream that ends inside a
    // chunk is Damaged; one that ends between chunks is Ok (all its chunks are whole).
    TStatus Index(TReadAt read, std::int64_t fileSize);

    // The output's size (after Index).
    std::int64_t Size() const { return size_; }
    // Decodes up to `count` bytes of output from `offset`: the bytes read (fewer at the end), or
    // -1 with ErrorText() saying why (a chunk that does not decode or whose CRC differs: Damaged
    // after that).
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count);

    TStatus Status() const { return status_; }
    const std::string& ErrorText() const { return error_; }

private:
    struct TChunk {
        std::int64_t FileOffset = 0; // of the chunk's data (after its CRC)
        std::int64_t Output = 0;     // offset of its output
        std::uint32_t DataLength = 0;
        std::uint32_t OutputLength = 0;
        std::uint32_t MaskedCrc = 0;
        bool Compressed = false;
    };

    TStatus Fail(TStatus status, std::string why);
    bool Decode(std::size_t index);

    TReadAt read_;
    std::vector<TChunk> chunks_;
    std::int64_t size_ = 0;
    TStatus status_ = NotFramed;
    std::string error_;
    std::size_t decoded_ = static_cast<std::size_t>(-1); // the chunk held in output_
    std::string output_;
    std::string data_;
};

} // namespace sonavire
