// The tag structures of FLAC, MP4, RIFF and Ogg bodies, walked as TagLib reads them.
#include "inspect/TagBoundsWalks.h"

#include "cache/ByteOrder.h"
#include "media/MediaHeaders.h"

#include <array>
#include <cstring>
#include <limits>

namespace sonavire::tagbounds {
namespace {

// How many structures of each kind a walk passes before it calls the body unfit: far more than
// any real file holds, few enough that what TagLib builds for them stays small.
constexpr int kMaxMp4Atoms = 65536;
constexpr int kMaxMp4Depth = 16; // real files nest some 8 deep; TagLib recurses without a limit
constexpr int kMaxRiffChunks = 4096;
constexpr int kMaxFlacBlocks = 1024;
constexpr int kMaxOggPages = 4096;
// How far after an ID3v2 tag (and its zero padding) a FLAC stream's "fLaC" may start.
constexpr std::int64_t kFlacMarkerReach = 64 * 1024;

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
        TMp4BoxHeader box;
        if (!ReadMp4BoxHeader(h, view_.ReadSome(at, h, sizeof h), box) ||
            box.Size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return true;
        }
        const std::int64_t stated =
            box.ToEnd ? view_.Length() - at : static_cast<std::int64_t>(box.Size);
        const std::int64_t headerEnd = at + static_cast<std::int64_t>(box.HeaderSize);
        if (stated < 8) {
            return true;
        }
        length = stated;
        const std::string_view name = box.Type;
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

} // namespace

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

bool Mp4AtomsFit(const TViewReader& view) {
    TMp4Walk walk(view);
    return walk.Run();
}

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

} // namespace sonavire::tagbounds
