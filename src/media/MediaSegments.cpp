#include "media/MediaSegments.h"

#include "cache/ByteOrder.h"
#include "media/MediaHeaders.h"

#include <algorithm>

namespace sonavire {
namespace {

const unsigned char* Bytes(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

// ---------------------------------------------------------------------------------------------
// Boxes

// A full box's version (its first byte); -1 when it is shorter than its version and flags.
int Version(std::string_view fullBox) {
    return fullBox.size() >= 4 ? static_cast<unsigned char>(fullBox[0]) : -1;
}

std::uint32_t Flags(std::string_view fullBox) {
    return fullBox.size() >= 4 ? LoadBE32(Bytes(fullBox)) & 0xFFFFFF : 0;
}

// The 32- or 64-bit number at `at` (by `wide`); false when the box is too short.
bool Number(std::string_view box, std::size_t at, bool wide, std::uint64_t& value) {
    if (box.size() < at + (wide ? 8 : 4)) {
        return false;
    }
    value = wide ? LoadBE64(Bytes(box) + at) : LoadBE32(Bytes(box) + at);
    return true;
}

// The time scale and duration of an mvhd or mdhd box.
bool ScaleAndDuration(std::string_view box, std::uint64_t& scale, std::uint64_t& duration) {
    const int version = Version(box);
    if (version < 0) {
        return false;
    }
    const bool wide = version == 1;
    return Number(box, wide ? 20 : 12, false, scale) && Number(box, wide ? 24 : 16, wide, duration);
}

// The boxes that may stand before a fragment's "moof" in a media segment.
bool IsSegmentPrefixBox(std::string_view type) {
    return type == "styp" || type == "sidx" || type == "prft" || type == "emsg" || type == "free";
}

// ---------------------------------------------------------------------------------------------
// EBML

constexpr std::uint64_t kEbmlHeaderId = 0x1A45DFA3;
constexpr std::uint64_t kSegmentId = 0x18538067;
constexpr std::uint64_t kInfoId = 0x1549A966;
constexpr std::uint64_t kTimecodeScaleId = 0x2AD7B1;
constexpr std::uint64_t kDurationId = 0x4489;
constexpr std::uint64_t kTracksId = 0x1654AE6B;
constexpr std::uint64_t kTrackEntryId = 0xAE;
constexpr std::uint64_t kTrackNumberId = 0xD7;
constexpr std::uint64_t kTrackTypeId = 0x83;
constexpr std::uint64_t kClusterId = 0x1F43B675;
constexpr std::uint64_t kTimecodeId = 0xE7;
constexpr std::uint64_t kSimpleBlockId = 0xA3;
constexpr std::uint64_t kBlockGroupId = 0xA0;
constexpr std::uint64_t kBlockId = 0xA1;
constexpr std::uint64_t kAudioTrackType = 2;

// An element: its id and data; the data is cut to the bytes given (Cut) when its size runs past
// them or is unknown.
struct TElement {
    std::uint64_t Id = 0;
    std::string_view Data;
    bool Cut = false;
};

bool NextElement(std::string_view& data, TElement& element) {
    TEbmlElementHeader header;
    if (!ReadEbmlElementHeader(data, header) || header.Length > data.size()) {
        return false;
    }
    const std::size_t room = data.size() - header.Length;
    element.Id = header.Id;
    element.Cut = header.SizeUnknown || header.Size > room;
    const std::size_t size = element.Cut ? room : static_cast<std::size_t>(header.Size);
    element.Data = data.substr(header.Length, size);
    data.remove_prefix(header.Length + size);
    return true;
}

// A block's track number and time (relative to its cluster's Timecode).
bool BlockHeader(std::string_view block, std::uint64_t& track, std::int64_t& time) {
    if (block.empty()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(block[0]);
    std::size_t length = 1;
    while (length <= 8 && (first & (0x80u >> (length - 1))) == 0) {
        ++length;
    }
    if (length > 8 || block.size() < length + 2) {
        return false;
    }
    track = first & (0xFFu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        track = (track << 8) | static_cast<unsigned char>(block[i]);
    }
    time = static_cast<std::int16_t>(LoadBE16(Bytes(block) + length));
    return true;
}

} // namespace

bool ReadFmp4Init(std::string_view bytes, TFmp4InitInfo& info) {
    info = {};
    if (!HasFtypSignature(bytes)) {
        return false;
    }
    std::string_view moov;
    TMp4Box box;
    std::string_view rest = bytes;
    while (NextMp4Box(rest, box)) {
        if (box.Type == "moof" || box.Type == "mdat") {
            return false; // media in the same resource: a whole file, no init
        }
        if (box.Type == "moov") {
            moov = box.Payload;
        }
    }
    if (!rest.empty() || moov.empty() || FindMp4Box(moov, "mvex").empty()) {
        return false;
    }
    std::string_view trak, walk = moov;
    while (NextMp4Box(walk, box)) {
        if (box.Type != "trak") {
            continue;
        }
        const std::string_view hdlr = FindMp4Box(FindMp4Box(box.Payload, "mdia"), "hdlr");
        if (hdlr.size() >= 12 && hdlr.substr(8, 4) == "soun") {
            trak = box.Payload;
            break;
        }
    }
    const std::string_view tkhd = FindMp4Box(trak, "tkhd");
    const std::string_view mdhd = FindMp4Box(FindMp4Box(trak, "mdia"), "mdhd");
    std::uint64_t trackId = 0, scale = 0, mediaDuration = 0;
    if (!Number(tkhd, Version(tkhd) == 1 ? 20 : 12, false, trackId) || trackId == 0 ||
        !ScaleAndDuration(mdhd, scale, mediaDuration) || scale == 0) {
        return false;
    }
    info.TrackId = static_cast<std::uint32_t>(trackId);
    info.Timescale = static_cast<std::uint32_t>(scale);
    const std::string_view mvex = FindMp4Box(moov, "mvex");
    walk = mvex;
    while (NextMp4Box(walk, box)) {
        std::uint64_t id = 0, duration = 0;
        if (box.Type == "trex" && Number(box.Payload, 4, false, id) && id == trackId &&
            Number(box.Payload, 12, false, duration)) {
            info.DefaultDuration = static_cast<std::uint32_t>(duration);
        }
    }
    // The whole duration: the fragments' (mehd), else the movie's or the track's, where stated.
    std::uint64_t movieScale = 0, movieDuration = 0, fragments = 0;
    ScaleAndDuration(FindMp4Box(moov, "mvhd"), movieScale, movieDuration);
    const std::string_view mehd = FindMp4Box(mvex, "mehd");
    if (movieScale > 0 && Number(mehd, 4, Version(mehd) == 1, fragments) && fragments > 0 &&
        fragments != ~std::uint64_t{0} && fragments != 0xFFFFFFFF) {
        info.Duration = static_cast<double>(fragments) / static_cast<double>(movieScale);
    } else if (movieScale > 0 && movieDuration > 0 && movieDuration != ~std::uint64_t{0} &&
               movieDuration != 0xFFFFFFFF) {
        info.Duration = static_cast<double>(movieDuration) / static_cast<double>(movieScale);
    } else if (mediaDuration > 0 && mediaDuration != ~std::uint64_t{0} &&
               mediaDuration != 0xFFFFFFFF) {
        info.Duration = static_cast<double>(mediaDuration) / static_cast<double>(scale);
    }
    return true;
}

bool IsFmp4MediaSegment(std::string_view head) {
    TMp4Box box;
    while (NextMp4Box(head, box)) {
        if (box.Type == "moof") {
            return true;
        }
        if (!IsSegmentPrefixBox(box.Type)) {
            return false;
        }
    }
    return false;
}

std::size_t Fmp4FragmentHeadSize(std::string_view head) {
    const std::size_t size = head.size();
    TMp4Box box;
    while (NextMp4Box(head, box)) {
        if (box.Type == "moof") {
            return size - head.size();
        }
        if (!IsSegmentPrefixBox(box.Type)) {
            return 0;
        }
    }
    return 0;
}

bool ReadFmp4Fragment(std::string_view head, std::uint32_t trackId, std::uint32_t defaultDuration,
                      TFmp4FragmentInfo& info) {
    info = {};
    std::string_view moof;
    TMp4Box box;
    while (moof.empty() && NextMp4Box(head, box)) {
        if (box.Type == "moof") {
            moof = box.Payload;
        } else if (!IsSegmentPrefixBox(box.Type)) {
            return false;
        } else if (box.Type == "sidx" && info.Timescale == 0) {
            std::uint64_t scale = 0;
            if (Number(box.Payload, 8, false, scale)) {
                info.Timescale = static_cast<std::uint32_t>(scale);
            }
        }
    }
    if (moof.empty()) {
        return false;
    }
    std::uint64_t sequence = 0;
    if (Number(FindMp4Box(moof, "mfhd"), 4, false, sequence)) {
        info.Sequence = static_cast<std::uint32_t>(sequence);
    }
    while (NextMp4Box(moof, box)) {
        if (box.Type != "traf") {
            continue;
        }
        const std::string_view tfhd = FindMp4Box(box.Payload, "tfhd");
        std::uint64_t id = 0;
        if (!Number(tfhd, 4, false, id) || id != trackId) {
            continue;
        }
        const std::string_view tfdt = FindMp4Box(box.Payload, "tfdt");
        if (!Number(tfdt, 4, Version(tfdt) == 1, info.BaseTime)) {
            return false;
        }
        // The default duration the fragment states, past its optional fields before it.
        std::uint64_t fragmentDefault = defaultDuration;
        const std::uint32_t tfhdFlags = Flags(tfhd);
        if ((tfhdFlags & 0x08) != 0) {
            const std::size_t at =
                8 + ((tfhdFlags & 0x01) != 0 ? 8 : 0) + ((tfhdFlags & 0x02) != 0 ? 4 : 0);
            if (!Number(tfhd, at, false, fragmentDefault)) {
                fragmentDefault = defaultDuration;
            }
        }
        std::uint64_t duration = 0;
        bool known = true;
        std::string_view runs = box.Payload;
        TMp4Box run;
        while (NextMp4Box(runs, run)) {
            if (run.Type != "trun") {
                continue;
            }
            const std::uint32_t flags = Flags(run.Payload);
            std::uint64_t count = 0;
            if (!Number(run.Payload, 4, false, count)) {
                known = false;
                break;
            }
            std::size_t at = 8 + ((flags & 0x01) != 0 ? 4 : 0) + ((flags & 0x04) != 0 ? 4 : 0);
            const std::size_t entry =
                4 * (((flags & 0x100) != 0 ? 1 : 0) + ((flags & 0x200) != 0 ? 1 : 0) +
                     ((flags & 0x400) != 0 ? 1 : 0) + ((flags & 0x800) != 0 ? 1 : 0));
            // The count is checked against the run's bytes before any sample is read.
            if (at > run.Payload.size() ||
                (entry > 0 && count > (run.Payload.size() - at) / entry)) {
                known = false;
                break;
            }
            if ((flags & 0x100) == 0) {
                duration += count * fragmentDefault;
                known = known && fragmentDefault > 0 && count <= 0xFFFFFFFF;
                continue;
            }
            for (std::uint64_t i = 0; i < count; ++i, at += entry) {
                duration += LoadBE32(Bytes(run.Payload) + at);
            }
        }
        info.Duration = known ? duration : 0;
        return true;
    }
    return false;
}

bool ReadWebmHeader(std::string_view bytes, TWebmHeaderInfo& info) {
    info = {};
    TElement element;
    if (!NextElement(bytes, element) || element.Id != kEbmlHeaderId || element.Cut ||
        !NextElement(bytes, element) || element.Id != kSegmentId) {
        return false;
    }
    std::string_view segment = element.Data;
    bool tracks = false;
    double duration = 0;
    while (NextElement(segment, element)) {
        if (element.Id == kClusterId) {
            return false; // media in the same resource: a whole file, no header alone
        }
        if (element.Id == kInfoId) {
            std::string_view fields = element.Data;
            TElement field;
            while (NextElement(fields, field)) {
                if (field.Id == kTimecodeScaleId && !field.Cut) {
                    const std::uint64_t scale = EbmlUnsigned(field.Data);
                    if (scale > 0) {
                        info.TimecodeScale = scale;
                    }
                } else if (field.Id == kDurationId && !field.Cut) {
                    duration = EbmlFloat(field.Data);
                }
            }
        } else if (element.Id == kTracksId && !tracks) {
            std::string_view entries = element.Data;
            TElement entry;
            while (!tracks && NextElement(entries, entry)) {
                if (entry.Id != kTrackEntryId || entry.Cut) {
                    continue;
                }
                std::uint64_t number = 0, type = 0;
                std::string_view fields = entry.Data;
                TElement field;
                while (NextElement(fields, field)) {
                    if (field.Id == kTrackNumberId) {
                        number = EbmlUnsigned(field.Data);
                    } else if (field.Id == kTrackTypeId) {
                        type = EbmlUnsigned(field.Data);
                    }
                }
                if (number > 0 && type == kAudioTrackType) {
                    info.AudioTrack = number;
                    tracks = true;
                }
            }
        }
    }
    if (duration > 0 && duration < 1e15) {
        info.Duration = duration * static_cast<double>(info.TimecodeScale) / 1e9;
    }
    return tracks;
}

bool IsWebmCluster(std::string_view head) {
    TEbmlElementHeader header;
    return ReadEbmlElementHeader(head, header) && header.Id == kClusterId;
}

bool ReadWebmCluster(std::string_view head, TWebmClusterInfo& info) {
    info = {};
    TElement cluster;
    if (!NextElement(head, cluster) || cluster.Id != kClusterId) {
        return false;
    }
    bool timecode = false;
    bool whole = !cluster.Cut;
    std::int64_t previous = 0;
    bool any = false;
    const auto block = [&](std::string_view data) {
        std::uint64_t track = 0;
        std::int64_t time = 0;
        if (!BlockHeader(data, track, time)) {
            return;
        }
        if (info.Track == 0) {
            info.Track = track;
        }
        if (track != info.Track) {
            return;
        }
        if (any && time > previous && (info.Step == 0 || time - previous < info.Step)) {
            info.Step = time - previous;
        }
        info.LastBlock = std::max(info.LastBlock, time);
        previous = time;
        any = true;
    };
    std::string_view children = cluster.Data;
    TElement child;
    while (!children.empty()) {
        if (!NextElement(children, child)) {
            whole = false;
            break;
        }
        if (child.Cut) {
            whole = false; // a block that runs past the bytes read: its time is still read
        }
        if (child.Id == kTimecodeId && !child.Cut) {
            info.Timecode = EbmlUnsigned(child.Data);
            timecode = true;
        } else if (child.Id == kSimpleBlockId || child.Id == kBlockGroupId) {
            if (!timecode) {
                return false;
            }
            if (child.Id == kSimpleBlockId) {
                block(child.Data);
            } else {
                std::string_view parts = child.Data;
                TElement part;
                while (NextElement(parts, part)) {
                    if (part.Id == kBlockId) {
                        block(part.Data);
                        break;
                    }
                }
            }
        }
    }
    info.Whole = whole;
    return timecode;
}

} // namespace sonavire
