// The ID3v2 tags TagLib reads, walked as it reads them: at the start of an MPEG or FLAC body,
// anywhere before an MPEG body's first frames, inside a RIFF file's "ID3 " chunk.
#include "inspect/TagBoundsWalks.h"
#include "media/MediaHeaders.h"

#include <limits>

namespace sonavire::tagbounds {
namespace {

constexpr int kMaxId3Frames = 65536;
constexpr int kMaxId3Followers = 16; // tags straight after a tag, which TagLib counts in
// zlib inflates data at most about 1032 times: compressed ID3v2 frames are allowed no more input
// than what could inflate to kMaxTagBytes.
constexpr std::int64_t kMaxCompressedFrameInput = kMaxTagBytes / 1032;

std::uint32_t BigEndian(std::string_view bytes, std::size_t at, std::size_t length) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + length && i < bytes.size(); ++i) {
        value = (value << 8) | At(bytes, i);
    }
    return value;
}

// TagLib's reading of a synch-safe integer: seven bits a byte, or, when a byte has its top bit
// set, the bytes as a plain big-endian number.
std::uint32_t SynchSafe(std::string_view bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
        if ((At(bytes, i) & 0x80) != 0) {
            std::string padded(bytes.substr(0, 4));
            padded.resize(4, '\0');
            return BigEndian(padded, 0, 4);
        }
        sum = (sum << 7) | (At(bytes, i) & 0x7F);
    }
    return sum;
}

bool IsFrameIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsValidFrameId(std::string_view id) {
    return id.size() == 4 && std::all_of(id.begin(), id.end(), IsFrameIdChar);
}

std::string_view Mid(std::string_view bytes, std::uint64_t at, std::size_t length) {
    return at >= bytes.size() ? std::string_view()
                              : bytes.substr(static_cast<std::size_t>(at), length);
}

// Walks an ID3v2 tag's frames as TagLib parses them (`data` is the tag after its header, as
// TagLib reads it): false when there are too many, or when compressed frames could inflate to
// more than kMaxTagBytes.
bool Id3v2FramesFit(std::string data, unsigned major, unsigned flags) {
    const bool unsync = (flags & 0x80) != 0, extended = (flags & 0x40) != 0,
               footer = (flags & 0x10) != 0;
    if (unsync && major <= 3) {
        // Unsynchronisation undone over the whole tag: FF 00 is FF.
        std::size_t out = 0;
        for (std::size_t in = 0; in < data.size(); ++in) {
            data[out++] = data[in];
            if (At(data, in) == 0xFF && in + 1 < data.size() && data[in + 1] == '\0') {
                ++in;
            }
        }
        data.resize(out);
    }
    std::uint64_t position = 0;
    std::uint64_t length = data.size();
    if (extended) {
        const std::uint32_t size = SynchSafe(Mid(data, 0, 4));
        if (size <= data.size()) {
            position += size;
            length -= size;
        }
    }
    if (footer && length >= 10) {
        length -= 10;
    }
    const std::uint64_t headerSize = major <= 2 ? 6 : 10;
    const std::uint64_t idSize = major <= 2 ? 3 : 4;
    // TagLib compares with an unsigned difference, which wraps when the data is shorter than a
    // header: then only the data's end stops it.
    const std::uint64_t stop =
        length >= headerSize ? length - headerSize : std::numeric_limits<std::uint32_t>::max();
    std::int64_t compressedInput = 0;
    for (int frames = 0; position < stop && position < data.size(); ++frames) {
        if (data[position] == '\0') {
            break; // padding
        }
        if (frames >= kMaxId3Frames) {
            return false;
        }
        const std::string_view frame =
            std::string_view(data).substr(static_cast<std::size_t>(position));
        std::string id(Mid(frame, 0, idSize));
        std::uint32_t frameSize = 0;
        bool compressed = false, encrypted = false, unsynchronised = false, lengthIndicator = false;
        if (major <= 2) {
            frameSize = frame.size() >= 6 ? BigEndian(frame, 3, 3) : 0;
        } else if (frame.size() >= 10) {
            const unsigned frameFlags = At(frame, 9);
            if (major == 3) {
                frameSize = BigEndian(frame, 4, 4);
                compressed = (frameFlags & 0x80) != 0;
                encrypted = (frameFlags & 0x40) != 0;
            } else {
                frameSize = SynchSafe(frame.substr(4, 4));
                if (frameSize > 127 &&
                    !IsValidFrameId(Mid(frame, std::uint32_t(frameSize + 10), 4))) {
                    // Frames sized as in version 3, as some encoders write them.
                    const std::uint32_t plain = BigEndian(frame, 4, 4);
                    if (IsValidFrameId(Mid(frame, std::uint32_t(plain + 10), 4))) {
                        frameSize = plain;
                    }
                }
                compressed = (frameFlags & 0x08) != 0;
                encrypted = (frameFlags & 0x04) != 0;
                unsynchronised = (frameFlags & 0x02) != 0;
                lengthIndicator = (frameFlags & 0x01) != 0;
            }
        }
        if (id.size() != idSize || frameSize <= (lengthIndicator ? 4u : 0u) ||
            frameSize > frame.size()) {
            break;
        }
        if (major == 3 && id[3] == '\0') {
            id.resize(3); // version 2 frames inside a version 3 tag
        }
        if (!std::all_of(id.begin(), id.end(), IsFrameIdChar)) {
            break;
        }
        if (compressed && !encrypted) {
            // TagLib inflates from the frame's data to the end of what it was given: the rest of
            // the tag, or the frame alone when its unsynchronisation was undone on its own.
            const bool alone = major > 3 && (unsync || unsynchronised);
            compressedInput +=
                static_cast<std::int64_t>(alone ? frameSize : frame.size() - headerSize);
            if (compressedInput > kMaxCompressedFrameInput) {
                return false;
            }
        }
        position += frameSize + headerSize;
    }
    return true;
}

} // namespace

std::int64_t ReaderId3v2Size(const TId3v2Header& header, std::int64_t& size) {
    size = header.SizeValid ? header.Size : 0;
    return static_cast<std::int64_t>(kId3v2HeaderSize) + size +
           ((header.Flags & 0x10) != 0 ? 10 : 0);
}

bool Id3v2TagFits(const TViewReader& view, std::int64_t at, std::int64_t& end) {
    end = at;
    unsigned char h[kId3v2HeaderSize];
    TId3v2Header header;
    if (!view.Read(at, h, sizeof h) || !ReadId3v2Header(h, sizeof h, header)) {
        return true;
    }
    std::int64_t size = 0;
    const std::int64_t complete = ReaderId3v2Size(header, size);
    if (size > kMaxTagBytes ||
        (size > 0 && !Id3v2FramesFit(view.ReadUpTo(at + 10, size), header.Major, header.Flags))) {
        return false;
    }
    end = at + complete;
    for (int followers = 0;; ++followers) {
        unsigned char next[kId3v2HeaderSize];
        TId3v2Header nextHeader;
        if (!view.Read(end, next, sizeof next) || !ReadId3v2Header(next, sizeof next, nextHeader)) {
            return true;
        }
        if (followers >= kMaxId3Followers) {
            return false;
        }
        end += ReaderId3v2Size(nextHeader, size);
    }
}

bool MpegTagsFit(const TViewReader& view) {
    const std::string head = view.ReadUpTo(0, std::min<std::int64_t>(view.Length(), kTagScanReach));
    const std::size_t frames = MpegFrameRunStart(head);
    for (std::size_t at = head.find("ID3");
         at != std::string::npos && (frames == std::string::npos || at < frames);
         at = head.find("ID3", at + 1)) {
        std::int64_t end = 0;
        if (!Id3v2TagFits(view, static_cast<std::int64_t>(at), end)) {
            return false;
        }
    }
    return true;
}

} // namespace sonavire::tagbounds
