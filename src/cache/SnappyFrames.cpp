/*
 * Gives random access to the body of a snappy-framed file without decoding all of it. Index has to
 * run first: it walks the chunk headers, checks the stream's structure and records where each
 * chunk's data lies in the file and where its output starts in the body. ReadAt finds the chunk
 * for an offset by binary search and has Decode read, decompress and verify it. The last decoded
 * chunk stays in output_, so small reads in a row do not decode it again. Once status_ is not Ok,
 * ReadAt refuses every call until Index is run anew.
 */
#include "cache/SnappyFrames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <snappy.h>

namespace sonavire {
namespace {

// The length is given because the bytes include NULs, where a plain C string would end.
constexpr std::string_view kIdentifier("\xff\x06\x00\x00sNaPpY", 10);
constexpr unsigned char kCompressed = 0x00;
constexpr unsigned char kUncompressed = 0x01;
constexpr unsigned char kIdentifierType = 0xff;
constexpr unsigned char kFirstSkippable = 0x80;

// Works out at compile time what eight single-bit steps do to each byte value, so that Crc32c
// takes one lookup a byte.
constexpr std::array<std::uint32_t, 256> MakeCrc32cTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82f63b78u : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrc32cTable = MakeCrc32cTable();

std::uint32_t Le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Reads the file in windows, so that walking many small chunks costs few reads.
class TWindow {
public:
    TWindow(const TSnappyFrames::TReadAt& read, std::int64_t fileSize)
        : read_(read), fileSize_(fileSize) {}

    // Up to `want` bytes at `offset` (fewer at the end of the file); null when the read failed.
    // A read past the window reads a whole window after short chunks (so that many small ones
    // cost few reads) and only what is wanted after a long one (so that a body's chunk headers
    // cost a few bytes each, not the body).
    const unsigned char* At(std::int64_t offset, std::size_t want, std::size_t& got) {
        // `want` may not exceed kWindow, the buffer's size. A miss refills the buffer, so a
        // pointer from an earlier call is good only until the next one.
        if (offset < start_ || offset + static_cast<std::int64_t>(want) > start_ + length_) {
            // Compares with the last miss: after misses at 0 and 10 a whole window is read, while
            // a jump of 100,000 bytes reads only `want`.
            const bool wide = offset - lastMiss_ < kWindow;
            lastMiss_ = offset;
            start_ = offset;
            const auto size = static_cast<std::size_t>(
                std::min<std::int64_t>(wide ? kWindow : static_cast<std::int64_t>(want),
                                       std::max<std::int64_t>(fileSize_ - offset, 0)));
            const std::int64_t read = size > 0 ? read_(offset, buffer_.data(), size) : 0;
            if (read < 0) {
                length_ = 0;
                return nullptr;
            }
            length_ = read;
        }
        // A read may return less than was asked for, so the caller has to look at `got` before it
        // uses the bytes.
        got = static_cast<std::size_t>(std::clamp<std::int64_t>(start_ + length_ - offset, 0,
                                                                static_cast<std::int64_t>(want)));
        return buffer_.data() + (offset - start_);
    }

private:
    static constexpr std::int64_t kWindow = 64 * 1024;
    // Held by reference, so the function has to outlive the window; Index passes its own member.
    const TSnappyFrames::TReadAt& read_;
    std::int64_t fileSize_;
    std::int64_t start_ = 0;
    std::int64_t length_ = 0;
    // Far enough back that the first read counts as a long jump, yet only half the minimum, so
    // that `offset - lastMiss_` does not overflow.
    std::int64_t lastMiss_ = std::numeric_limits<std::int64_t>::min() / 2;
    std::array<unsigned char, kWindow> buffer_;
};

} // namespace

// The inversions at the start and the end cancel out between calls, so passing one call's result
// as `crc` continues the sum over the next bytes.
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = kCrc32cTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

bool IsSnappyFramed(std::string_view head) {
    return head.starts_with(kIdentifier);
}

// Drops the chunks gathered so far, so that a failed Index leaves no partial index to read from.
TSnappyFrames::TStatus TSnappyFrames::Fail(TStatus status, std::string why) {
    status_ = status;
    error_ = std::move(why);
    chunks_.clear();
    size_ = 0;
    return status_;
}

TSnappyFrames::TStatus TSnappyFrames::Index(TReadAt read, std::int64_t fileSize) {
    read_ = std::move(read);
    chunks_.clear();
    size_ = 0;
    // No chunk has this index, so Decode cannot mistake output left from an earlier file for a
    // chunk of this one.
    decoded_ = static_cast<std::size_t>(-1);
    error_.clear();
    status_ = Ok;
    // On the heap, since the window holds a 64 KiB buffer.
    auto window = std::make_unique<TWindow>(read_, fileSize);
    std::size_t got = 0;
    const unsigned char* head = window->At(0, kIdentifier.size(), got);
    if (head == nullptr) {
        return Fail(Unreadable, "the file could not be read");
    }
    if (got < kIdentifier.size() ||
        std::memcmp(head, kIdentifier.data(), kIdentifier.size()) != 0) {
        return Fail(NotFramed, "no snappy stream identifier at its start");
    }
    std::int64_t at = static_cast<std::int64_t>(kIdentifier.size());
    while (at < fileSize) {
        // The chunk's header and, for a data chunk, its CRC and the start of a compressed block
        // (the output's length, a varint of up to five bytes).
        const unsigned char* p = window->At(at, 4 + 4 + 5, got);
        if (p == nullptr) {
            return Fail(Unreadable, "the file could not be read at " + std::to_string(at));
        }
        // Fewer than the 13 bytes asked for is normal near the file's end; fewer than four is not
        // even a header.
        if (got < 4) {
            return Fail(Damaged, "the stream ends inside a chunk header at " + std::to_string(at));
        }
        const unsigned char type = p[0];
        const std::uint32_t length =
            std::uint32_t{p[1]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]} << 16;
        const std::int64_t data = at + 4;
        if (data + length > fileSize) {
            return Fail(Damaged, "a chunk at " + std::to_string(at) + " runs past the file's end");
        }
        if (type == kCompressed || type == kUncompressed) {
            if (length < 4) {
                return Fail(Damaged, "a data chunk at " + std::to_string(at) + " has no CRC");
            }
            TChunk chunk;
            // Past the header and the CRC: a chunk at 10 with length 104 has its data at 18, 100
            // bytes of it, and the next chunk starts at 118. Decode subtracts the 8 again to name
            // the chunk in its errors.
            chunk.FileOffset = data + 4;
            chunk.DataLength = length - 4;
            chunk.MaskedCrc = Le32(p + 4);
            chunk.Compressed = type == kCompressed;
            if (chunk.Compressed) {
                std::size_t output = 0;
                // The block's stated length stands in its first bytes, so the few at hand are
                // enough, and the `min` keeps a tiny block from being read into the next chunk.
                // Both sizes are bounded here because Decode later allocates by them.
                if (chunk.DataLength > snappy::MaxCompressedLength(kMaxChunkOutput) ||
                    !snappy::GetUncompressedLength(reinterpret_cast<const char*>(p + 8),
                                                   std::min<std::size_t>(got - 8, chunk.DataLength),
                                                   &output) ||
                    output > kMaxChunkOutput) {
                    return Fail(Damaged, "a compressed chunk at " + std::to_string(at) +
                                             " is not a snappy block of at most 64 KiB");
                }
                chunk.OutputLength = static_cast<std::uint32_t>(output);
            } else {
                if (chunk.DataLength > kMaxChunkOutput) {
                    return Fail(Damaged, "an uncompressed chunk at " + std::to_string(at) +
                                             " holds more than 64 KiB");
                }
                chunk.OutputLength = chunk.DataLength;
            }
            // Empty chunks are checked but not recorded, so that each Output is greater than the
            // one before, as the binary search in ReadAt needs.
            if (chunk.OutputLength > 0) {
                if (chunks_.size() == kMaxChunks) {
                    return Fail(Damaged, "the stream has more chunks than any body");
                }
                chunk.Output = size_;
                size_ += chunk.OutputLength;
                chunks_.push_back(chunk);
            }
        } else if (type == kIdentifierType) {
            // The whole chunk is compared, header included, so a repeated identifier of another
            // length is refused too. This call may refill the buffer behind `p`; type and length
            // were copied out before.
            const unsigned char* id = window->At(at, kIdentifier.size(), got);
            if (id == nullptr || got < kIdentifier.size() ||
                std::memcmp(id, kIdentifier.data(), kIdentifier.size()) != 0) {
                return Fail(Damaged,
                            "a stream identifier at " + std::to_string(at) + " is not \"sNaPpY\"");
            }
        } else if (type < kFirstSkippable) {
            // Types from 0x80 up to 0xfe match no branch and are stepped over by their length.
            return Fail(Damaged, "a chunk of reserved type " + std::to_string(type) + " at " +
                                     std::to_string(at) + " (one that may not be skipped)");
        }
        at = data + length;
    }
    return status_;
}

bool TSnappyFrames::Decode(std::size_t index) {
    if (decoded_ == index) {
        return true;
    }
    // Set before output_ is touched, so that after a failure below no later call takes the
    // unfinished output for a decoded chunk.
    decoded_ = static_cast<std::size_t>(-1);
    const TChunk& chunk = chunks_[index];
    // Stored data is read straight into output_; only a compressed block needs data_ in between.
    std::string& target = chunk.Compressed ? data_ : output_;
    target.resize(chunk.DataLength);
    const std::int64_t read = read_(chunk.FileOffset, target.data(), chunk.DataLength);
    if (read != chunk.DataLength) {
        // status_ stays Ok here, so a later ReadAt may try again, while the failures below mark
        // the stream as damaged for good.
        error_ = "the file could not be read at " + std::to_string(chunk.FileOffset);
        return false;
    }
    if (chunk.Compressed) {
        std::size_t length = 0;
        // The file may have changed since Index read it. The length has to match still, because
        // the body offsets of all later chunks were computed from it.
        if (!snappy::GetUncompressedLength(data_.data(), data_.size(), &length) ||
            length != chunk.OutputLength) {
            status_ = Damaged;
            error_ = "the chunk at " + std::to_string(chunk.FileOffset - 8) + " changed";
            return false;
        }
        output_.resize(length);
        if (!snappy::RawUncompress(data_.data(), data_.size(), output_.data())) {
            status_ = Damaged;
            error_ = "the chunk at " + std::to_string(chunk.FileOffset - 8) + " does not decode";
            return false;
        }
    }
    // The format stores the standard CRC-32C; Firefox stores it before its final inversion
    // (the register as it stands after the last byte). Either is the chunk's own.
    const std::uint32_t crc = Crc32c(output_.data(), output_.size());
    if (MaskSnappyCrc(crc) != chunk.MaskedCrc && MaskSnappyCrc(~crc) != chunk.MaskedCrc) {
        status_ = Damaged;
        error_ =
            "the chunk at " + std::to_string(chunk.FileOffset - 8) + " differs from its CRC-32C";
        return false;
    }
    decoded_ = index;
    return true;
}

std::int64_t TSnappyFrames::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (offset < 0 || status_ != Ok) {
        if (error_.empty()) {
            error_ = "a negative offset";
        }
        return -1;
    }
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    // Finds the first chunk starting after `offset`, so the one before it is wanted: with chunks
    // starting at 0, 65536 and 131072, offset 70000 leads to the second, 4464 bytes in.
    auto it =
        std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                         [](std::int64_t value, const TChunk& c) { return value < c.Output; });
    if (it == chunks_.begin()) {
        return 0; // no chunks, or nothing at this offset
    }
    std::size_t index = static_cast<std::size_t>(std::prev(it) - chunks_.begin());
    while (done < count && index < chunks_.size()) {
        const TChunk& chunk = chunks_[index];
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        // Chunks follow each other without gaps, so this holds only for an offset at or past the
        // body's end; the loop then runs out and 0 is returned.
        if (at >= chunk.Output + chunk.OutputLength) {
            ++index;
            continue;
        }
        if (!Decode(index)) {
            // Earlier chunks may already have been copied into the buffer; the caller gets no
            // count for them.
            return -1;
        }
        const auto from = static_cast<std::size_t>(at - chunk.Output);
        const std::size_t take = std::min(count - done, output_.size() - from);
        std::memcpy(out + done, output_.data() + from, take);
        done += take;
        // Right in both cases: either this chunk is used up or `count` is reached and the loop
        // ends.
        ++index;
    }
    return static_cast<std::int64_t>(done);
}

} // namespace sonavire
