#include "inspect/TagBounds.h"

#include "cache/BodyReader.h"
#include "cache/ByteOrder.h"
#include "inspect/AsfObjects.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace sonavire {
namespace {

// How many structures of each kind a walk passes before it calls the body unfit: far more than
// any real file holds, few enough that what TagLib builds for them stays small.
constexpr int kMaxMp4Atoms = 65536;
constexpr int kMaxMp4Depth = 16; // real files nest some 8 deep; TagLib recurses without a limit
constexpr int kMaxRiffChunks = 4096;
constexpr int kMaxId3Frames = 65536;
constexpr int kMaxId3Followers = 16; // tags straight after a tag, which TagLib counts in
constexpr int kMaxFlacBlocks = 1024;
constexpr int kMaxOggPages = 4096;
constexpr std::uint64_t kMaxAsfObjects = 4096;
// zlib inflates data at most about 1032 times: compressed ID3v2 frames are allowed no more input
// than what could inflate to kMaxTagBytes.
constexpr std::int64_t kMaxCompressedFrameInput = kMaxTagBytes / 1032;
// How far after an ID3v2 tag (and its zero padding) a FLAC stream's "fLaC" may start.
constexpr std::int64_t kFlacMarkerReach = 64 * 1024;

// Reads the view as TagLib will see it.
class TViewReader {
public:
    TViewReader(TBodyReader& body, const TTagView& view) : reader_(body, view) {}
    std::int64_t Length() const { return reader_.Length(); }
    // Exactly `count` bytes at `offset`; false when they are not all there.
    bool Read(std::int64_t offset, void* buffer, std::size_t count) const {
        return reader_.ReadAt(offset, buffer, count) == static_cast<std::int64_t>(count);
    }
    // Up to `count` bytes at `offset` (fewer at the end of the view).
    std::string ReadUpTo(std::int64_t offset, std::int64_t count) const {
        std::string bytes(static_cast<std::size_t>(std::clamp<std::int64_t>(
                              std::min(count, Length() - offset), 0, count)),
                          '\0');
        const std::int64_t got = reader_.ReadAt(offset, bytes.data(), bytes.size());
        bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
        return bytes;
    }

private:
    mutable TTagViewReader reader_;
};

unsigned char At(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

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

// Checks an ID3v2 tag at view offset `at` as TagLib reads it: its size, its frames, and the tags
// that follow it straight away (counted into it). `end` gets where they end (`at` when there is
// no tag). False when they do not fit.
bool Id3v2TagFits(const TViewReader& view, std::int64_t at, std::int64_t& end) {
    end = at;
    unsigned char h[10];
    if (!view.Read(at, h, sizeof h) || std::memcmp(h, "ID3", 3) != 0) {
        return true;
    }
    const auto completeSize = [](const unsigned char* header) {
        std::int64_t size = 0;
        for (int i = 6; i < 10; ++i) {
            if ((header[i] & 0x80) != 0) {
                size = 0; // TagLib takes such a tag as empty
                break;
            }
            size = (size << 7) | header[i];
        }
        return std::pair{size, 10 + size + ((header[5] & 0x10) != 0 ? 10 : 0)};
    };
    const auto [size, complete] = completeSize(h);
    if (size > kMaxTagBytes ||
        (size > 0 && !Id3v2FramesFit(view.ReadUpTo(at + 10, size), h[3], h[5]))) {
        return false;
    }
    end = at + complete;
    for (int followers = 0;; ++followers) {
        unsigned char next[10];
        if (!view.Read(end, next, sizeof next) || std::memcmp(next, "ID3", 3) != 0) {
            return true;
        }
        if (followers >= kMaxId3Followers) {
            return false;
        }
        end += completeSize(next).second;
    }
}

// MPEG audio without a tag at the start: TagLib scans the bytes before the first frame for a
// tag, so every "ID3" before the first run of frames (or in the view's head when it has none)
// is checked as a tag.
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

// FLAC: "fLaC" where TagLib looks for it (after the ID3v2 tag), then metadata blocks up to the
// last one. `end` gets where the blocks end.
bool FlacBlocksFit(const TViewReader& view, std::int64_t tagEnd, std::int64_t& end) {
    const std::string near = view.ReadUpTo(tagEnd, kFlacMarkerReach);
    const std::size_t marker = near.find("fLaC");
    if (marker == std::string::npos) {
        return false; // TagLib would scan the whole body for it
    }
    std::int64_t at = tagEnd + static_cast<std::int64_t>(marker) + 4;
    std::int64_t total = 0;
    for (int blocks = 0; blocks < kMaxFlacBlocks; ++blocks) {
        unsigned char h[4];
        if (!view.Read(at, h, sizeof h)) {
            return false;
        }
        const std::int64_t length = (h[1] << 16) | (h[2] << 8) | h[3];
        total += length;
        at += 4 + length;
        if (total > kMaxTagBytes) {
            return false;
        }
        if ((h[0] & 0x80) != 0) {
            end = at;
            return true;
        }
    }
    return false;
}

// The MP4 containers TagLib reads the children of, and which of them lead to the tags.
bool IsMp4Container(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kContainers = {
        "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"};
    return std::find(kContainers.begin(), kContainers.end(), name) != kContainers.end();
}

class TMp4Walk {
public:
    explicit TMp4Walk(const TViewReader& view) : view_(view) {}

    // Walks the atoms as TagLib does (top level to the end of the view, containers' children to
    // their stated ends): false when they do not fit.
    bool Run() {
        std::int64_t position = 0;
        while (position + 8 <= view_.Length()) {
            std::int64_t length = 0;
            if (!Atom(position, 0, 0, length)) {
                return false;
            }
            if (length == 0) {
                break;
            }
        }
        return true;
    }

private:
    // The atom at `position`, which then moves on to where TagLib's reading of the atom (and of
    // a container's children) leaves off. `path` is how far along moov/udta/meta/ilst the atom
    // lies (0 at the top, 4: an item of the tags; -1: off the path). `length` gets its length
    // as TagLib takes it (0: TagLib found it invalid and went to the end).
    bool Atom(std::int64_t& position, int depth, int path, std::int64_t& length) {
        const std::int64_t at = position;
        length = 0;
        if (++atoms_ > kMaxMp4Atoms || depth > kMaxMp4Depth) {
            return false;
        }
        position = view_.Length(); // where TagLib goes on an invalid atom
        unsigned char h[16];
        if (!view_.Read(at, h, 8)) {
            return true;
        }
        std::int64_t stated = LoadBE32(h);
        std::int64_t headerEnd = at + 8;
        if (stated == 0) {
            stated = view_.Length() - at; // to the end
        } else if (stated == 1) {
            const std::uint64_t large = view_.Read(at + 8, h + 8, 8) ? LoadBE64(h + 8) : 0;
            if (large > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return true;
            }
            stated = static_cast<std::int64_t>(large);
            headerEnd += 8;
        }
        if (stated < 8) {
            return true;
        }
        length = stated;
        const std::string_view name(reinterpret_cast<const char*>(h + 4), 4);
        // The path to the tags: TagLib takes the first of each on the way.
        static constexpr std::array<std::string_view, 4> kPath = {"moov", "udta", "meta", "ilst"};
        int childPath = -1;
        if (path >= 0 && path < 4 && name == kPath[static_cast<std::size_t>(path)] &&
            !taken_[static_cast<std::size_t>(path)]) {
            taken_[static_cast<std::size_t>(path)] = true;
            childPath = path + 1;
            if (length > kMaxTagBytes) {
                return false;
            }
        } else if (path == 4) {
            // An item of the tags: TagLib reads each whole.
            items_ += length;
            if (items_ > kMaxTagBytes) {
                return false;
            }
        }
        if (!IsMp4Container(name)) {
            position = at + length;
            return true;
        }
        position = headerEnd;
        if (name == "meta") {
            // A full atom (version and flags first) unless a child's name follows at once.
            unsigned char peek[8];
            const bool read = view_.Read(headerEnd, peek, sizeof peek);
            const std::string_view first(reinterpret_cast<const char*>(peek + 4), 4);
            const bool bare = read && (first == "hdlr" || first == "ilst" || first == "mhdr" ||
                                       first == "ctry" || first == "lang");
            position += bare ? 0 : 4;
        } else if (name == "stsd") {
            position += 8;
        }
        while (position < at + length) {
            std::int64_t childLength = 0;
            if (!Atom(position, depth + 1, childPath, childLength)) {
                return false;
            }
            if (childLength == 0) {
                break;
            }
        }
        return true;
    }

    const TViewReader& view_;
    int atoms_ = 0;
    std::array<bool, 4> taken_{};
    std::int64_t items_ = 0;
};

// RIFF chunks as TagLib walks them: the LIST chunks (read whole) and the ID3v2 tag of the
// first "ID3 " chunk.
bool RiffChunksFit(const TViewReader& view) {
    const auto validName = [](const unsigned char* name) {
        return std::all_of(name, name + 4, [](unsigned char c) { return c >= 32 && c <= 127; });
    };
    std::int64_t offset = 12;
    std::int64_t lists = 0;
    bool id3Seen = false;
    for (int chunks = 0; offset + 8 <= view.Length(); ++chunks) {
        unsigned char h[8];
        if (chunks >= kMaxRiffChunks) {
            return false;
        }
        if (!view.Read(offset, h, sizeof h) || !validName(h)) {
            break;
        }
        const std::int64_t size = LoadLE32(h + 4);
        if (offset + 8 + size > view.Length()) {
            break;
        }
        const std::string_view name(reinterpret_cast<const char*>(h), 4);
        if (name == "LIST") {
            lists += size;
            if (lists > kMaxTagBytes) {
                return false;
            }
        } else if ((name == "ID3 " || name == "id3 ") && !id3Seen) {
            id3Seen = true;
            std::int64_t end = 0;
            if (!Id3v2TagFits(view, offset + 8, end)) {
                return false;
            }
        }
        offset += 8 + size;
        if ((offset & 1) != 0) {
            // A padding byte: zero, or followed by a valid chunk name.
            unsigned char pad[5];
            const std::string bytes = view.ReadUpTo(offset, 5);
            std::memcpy(pad, bytes.data(), bytes.size());
            if (!bytes.empty() && (pad[0] == 0 || (bytes.size() == 5 && validName(pad + 1)))) {
                ++offset;
            }
        }
    }
    return true;
}

// Ogg: pages from the start up to the end of the second packet (the comment header).
bool OggHeadersFit(const TViewReader& view) {
    std::int64_t at = 0;
    int packetsDone = 0;
    std::int64_t total = 0;
    for (int pages = 0; pages < kMaxOggPages; ++pages) {
        unsigned char h[27];
        if (!view.Read(at, h, sizeof h) || std::memcmp(h, "OggS", 4) != 0) {
            return pages > 0; // TagLib scans for the first page; it stops at a damaged one
        }
        const std::string lacing = view.ReadUpTo(at + 27, h[26]);
        if (h[26] == 0 || lacing.size() != h[26]) {
            return true;
        }
        std::int64_t data = 0;
        for (char value : lacing) {
            data += static_cast<unsigned char>(value);
            if (static_cast<unsigned char>(value) < 255) {
                ++packetsDone;
            }
        }
        total += data;
        if (total > kMaxTagBytes) {
            return false;
        }
        if (packetsDone >= 2 || (h[5] & 0x04) != 0) {
            return true;
        }
        at += 27 + h[26] + data;
    }
    return false;
}

// Whether the ASF objects in [begin, end) each fit in it, and the counted ones state no more
// records than their size can hold; `count` gets how many were walked. Header extension objects
// are looked into once.
// Records take at least 6 bytes in the extended content description and 12 in the two metadata
// objects; 0: not a counted object.
std::int64_t MinAsfRecord(TAsfObjectKind kind) {
    switch (kind) {
    case TAsfObjectKind::ExtendedContentDescription:
        return 6;
    case TAsfObjectKind::Metadata:
    case TAsfObjectKind::MetadataLibrary:
        return 12;
    default:
        return 0;
    }
}

bool AsfObjectsFit(TBodyReader& body, std::int64_t begin, std::int64_t end, bool nested,
                   std::uint64_t& count) {
    const TAsfReadAt read = [&body](std::int64_t offset, void* buffer, std::size_t size) {
        return body.ReadAt(offset, buffer, size) == static_cast<std::int64_t>(size);
    };
    count = 0;
    const auto fits = [&](const TAsfObject& object) {
        ++count;
        if (object.Size > end - object.Start) {
            return false;
        }
        unsigned char b[22];
        if (const std::int64_t minRecord = MinAsfRecord(object.Kind); minRecord > 0) {
            if (object.Size < 26 || !read(object.Start + 24, b, 2) ||
                static_cast<std::int64_t>(LoadLE16(b)) * minRecord > object.Size - 26) {
                return false;
            }
        }
        if (!nested && object.Kind == TAsfObjectKind::HeaderExtension) {
            // A reserved GUID and u16, the size of the objects inside, then those objects.
            if (object.Size < 46 || !read(object.Start + 24, b, 22)) {
                return false;
            }
            const auto inside = static_cast<std::int64_t>(LoadLE32(b + 18));
            const std::int64_t first = object.Start + 46;
            std::uint64_t insideCount = 0;
            if (inside > object.Size - 46 ||
                !AsfObjectsFit(body, first, first + inside, true, insideCount)) {
                return false;
            }
        }
        return true;
    };
    return WalkAsfObjects(read, begin, end, kMaxAsfObjects, fits) == TAsfWalkEnd::Done &&
           count < kMaxAsfObjects;
}

} // namespace

std::int64_t TTagView::ReadAt(TBodyReader& body, std::int64_t offset, void* buffer,
                              std::size_t count) const {
    if (offset < 0) {
        return -1;
    }
    if (offset >= Length()) {
        return 0;
    }
    count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(count), Length() - offset));
    auto* out = static_cast<unsigned char*>(buffer);
    std::int64_t done = 0;
    if (offset < Head) {
        const auto first = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), Head - offset));
        const std::int64_t got = body.ReadAt(offset, out, first);
        if (got < 0) {
            return -1;
        }
        done = got;
        if (got < static_cast<std::int64_t>(first)) {
            return done;
        }
    }
    if (static_cast<std::size_t>(done) < count) {
        // View offset Head is body offset Size() - Tail.
        const std::int64_t from = body.Size() - Tail + (offset + done - Head);
        const std::int64_t got =
            body.ReadAt(from, out + done, count - static_cast<std::size_t>(done));
        if (got < 0) {
            return done > 0 ? done : -1;
        }
        done += got;
    }
    return done;
}

std::int64_t TTagViewReader::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (offset < 0) {
        return -1;
    }
    if (count >= kBlock) {
        return view_.ReadAt(body_, offset, buffer, count);
    }
    if (offset < blockStart_ || offset + static_cast<std::int64_t>(count) > blockEnd_) {
        // A block from here, or, near the end, the view's last block (a trailer and the footer
        // in front of it come from one read).
        const std::int64_t start = std::max<std::int64_t>(
            0, std::min(offset, Length() - static_cast<std::int64_t>(kBlock)));
        const std::int64_t got = view_.ReadAt(body_, start, block_, kBlock);
        if (got < 0) {
            blockStart_ = blockEnd_ = 0;
            return -1;
        }
        blockStart_ = start;
        blockEnd_ = start + got;
    }
    const std::int64_t available =
        std::clamp<std::int64_t>(blockEnd_ - offset, 0, static_cast<std::int64_t>(count));
    if (available > 0) {
        std::memcpy(buffer, block_ + (offset - blockStart_), static_cast<std::size_t>(available));
    }
    return available;
}

bool AsfHeaderFits(TBodyReader& body) {
    unsigned char b[kAsfHeaderObjectSize];
    if (body.ReadAt(0, b, sizeof b) != static_cast<std::int64_t>(sizeof b) ||
        !std::equal(b, b + 16, AsfGuid(TAsfObjectKind::Header).begin())) {
        return false;
    }
    const std::uint64_t size = LoadLE64(b + 16);
    const std::uint32_t stated = LoadLE32(b + 24);
    std::uint64_t count = 0;
    return size >= kAsfHeaderObjectSize && size <= static_cast<std::uint64_t>(body.Size()) &&
           size <= static_cast<std::uint64_t>(kMaxTagBytes) &&
           AsfObjectsFit(body, kAsfHeaderObjectSize, static_cast<std::int64_t>(size), false,
                         count) &&
           stated <= count;
}

TTagView PlanTagRead(TBodyReader& body, TAudioFormat format) {
    TTagView view;
    const std::int64_t size = body.Size();
    // TagLib's offsets are longs: a body past their range is shown as far as they reach.
    const std::int64_t most = std::numeric_limits<long>::max();
    view.Head = std::min(size, most);
    TViewReader whole(body, view);
    switch (format) {
    case TAudioFormat::Mp3:
    case TAudioFormat::Flac: {
        // Their readers scan: shown the tag at the start and what follows it as far as a scan
        // needs, and the end of the body for the trailing tags.
        std::int64_t tagEnd = 0;
        if (!Id3v2TagFits(whole, 0, tagEnd)) {
            return view;
        }
        std::int64_t reach = tagEnd + kTagScanReach;
        if (format == TAudioFormat::Flac) {
            std::int64_t blocksEnd = 0;
            if (!FlacBlocksFit(whole, tagEnd, blocksEnd)) {
                return view;
            }
            reach = blocksEnd + kTagTrailerReach;
        }
        if (size > reach + kTagTrailerReach) {
            view.Head = reach;
            view.Tail = kTagTrailerReach;
        }
        if (format == TAudioFormat::Mp3 && tagEnd == 0 && !MpegTagsFit(TViewReader(body, view))) {
            return view;
        }
        break;
    }
    case TAudioFormat::Mp4: {
        TMp4Walk walk(whole);
        if (!walk.Run()) {
            return view;
        }
        break;
    }
    case TAudioFormat::Wav:
        if (!RiffChunksFit(whole)) {
            return view;
        }
        break;
    case TAudioFormat::OggVorbis:
    case TAudioFormat::OggOpus:
        if (!OggHeadersFit(whole)) {
            return view;
        }
        break;
    case TAudioFormat::Wma:
        if (!AsfHeaderFits(body)) {
            return view;
        }
        break;
    case TAudioFormat::Aac:
    case TAudioFormat::WebM:
    case TAudioFormat::None:
        return view;
    }
    view.Readable = true;
    return view;
}

} // namespace sonavire
