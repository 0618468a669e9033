// The audio track an fMP4 or WebM initialization segment declares (Mp4InitKey, WebmInitKey).
#include "cache/ByteOrder.h"
#include "stream/StreamMedia.h"

#include <algorithm>
#include <cstring>

namespace sonavire {
namespace {

// An MPEG-4 descriptor's length (1 to 4 bytes of 7 bits each).
bool DescriptorLength(std::string_view& data, std::size_t& length) {
    // Each byte adds 7 bits, high ones first, and its top bit says that another follows: 0x81 0x00
    // gives (1 << 7) | 0 = 128. It fails when the data ends early, when the fourth byte still
    // announces another, or when the length is more than what is left, so after success a caller
    // may cut `length` bytes without a further check.
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (data.empty()) {
            return false;
        }
        const auto byte = static_cast<unsigned char>(data.front());
        data.remove_prefix(1);
        length = (length << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            return length <= data.size();
        }
    }
    return false;
}

// The object type and decoder-specific bytes of an esds payload (without version/flags).
bool EsdsConfig(std::string_view data, int& objectType, std::string_view& config) {
    std::size_t length = 0;
    if (data.empty() || data.front() != 0x03) {
        return false;
    }
    data.remove_prefix(1);
    if (!DescriptorLength(data, length) || length < 3) {
        return false;
    }
    data = data.substr(0, length);
    const auto flags = static_cast<unsigned char>(data[2]);
    // The 2-byte stream id and the flags byte make 3; flags 0x80 and 0x20 each announce an
    // optional 2-byte field. Flags 0 leave skip at 3, flags 0x80 make it 5.
    std::size_t skip = 3 + ((flags & 0x80) != 0 ? 2 : 0) + ((flags & 0x20) != 0 ? 2 : 0);
    if ((flags & 0x40) != 0) {
        if (data.size() <= skip) {
            return false;
        }
        skip += 1 + static_cast<unsigned char>(data[skip]);
    }
    if (data.size() <= skip || data[skip] != 0x04) {
        return false;
    }
    data.remove_prefix(skip + 1);
    // The decoder configuration has 13 fixed bytes: the object type, then stream type, buffer size
    // and bit rates. Only the first is returned, so differing bit rates do not make two tracks
    // look different.
    if (!DescriptorLength(data, length) || length < 13) {
        return false;
    }
    data = data.substr(0, length);
    objectType = static_cast<unsigned char>(data[0]);
    data.remove_prefix(13);
    // The decoder-specific part is optional: when it is absent or its length is bad, the config
    // stays empty and the object type is still reported.
    config = {};
    if (!data.empty() && data.front() == 0x05) {
        data.remove_prefix(1);
        if (DescriptorLength(data, length)) {
            config = data.substr(0, length);
        }
    }
    return true;
}

// Builds the key of one sound track. Detail gathers what a decoder depends on (track id, time
// scale, sample entry, codec configuration) as raw bytes copied from the boxes, so it is meant for
// comparing and is not printable text. A track that is not sound, or has no usable sample entry,
// gives an empty key.
TAudioKey Mp4TrackKey(std::string_view trak) {
    const std::string_view mdia = FindMp4Box(trak, "mdia");
    const std::string_view hdlr = FindMp4Box(mdia, "hdlr");
    // The handler type follows 4 bytes of version and flags and 4 reserved ones, so it takes bytes
    // 8 to 11 and the payload needs at least 12.
    if (hdlr.size() < 12 || hdlr.substr(8, 4) != "soun") {
        return {};
    }
    std::string detail;
    const std::string_view tkhd = FindMp4Box(trak, "tkhd");
    // Version 1 stores the two times in front of the id as 64-bit values: 4 + 8 + 8 = 20. Version
    // 0 has 32-bit ones: 4 + 4 + 4 = 12. The time scale in mdhd below moves in the same way.
    const std::size_t idAt = !tkhd.empty() && tkhd[0] == 1 ? 20 : 12;
    if (tkhd.size() >= idAt + 4) {
        detail.append("track ").append(tkhd.substr(idAt, 4));
    }
    const std::string_view mdhd = FindMp4Box(mdia, "mdhd");
    const std::size_t scaleAt = !mdhd.empty() && mdhd[0] == 1 ? 20 : 12;
    if (mdhd.size() >= scaleAt + 4) {
        // Media segments count their times in this scale, so tracks that differ only here must not
        // get the same detail.
        detail.append(" scale ").append(mdhd.substr(scaleAt, 4));
    }
    const std::string_view stsd = FindMp4Box(FindMp4Box(FindMp4Box(mdia, "minf"), "stbl"), "stsd");
    if (stsd.size() < 8) {
        return {};
    }
    // The first 8 bytes are version, flags and the entry count. Only the first sample entry is
    // read.
    std::string_view entries = stsd.substr(8);
    TMp4Box entry;
    // 28 bytes are the fixed part of an audio sample entry; the check covers the loads at 16 and
    // 24 and the cut at 28 below.
    if (!NextMp4Box(entries, entry) || entry.Payload.size() < 28) {
        return {};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(entry.Payload.data());
    TAudioKey key;
    key.Channels = LoadBE16(p + 16);
    // The rate is a 16.16 fixed-point number: 48000 Hz is stored as 0xBB800000, and the shift
    // leaves 0xBB80 = 48000.
    key.SampleRate = static_cast<int>(LoadBE32(p + 24) >> 16);
    detail.append(" entry ").append(entry.Type);
    std::string_view children = entry.Payload.substr(28);
    TMp4Box child;
    // Stays in force for an mp4a entry whose esds is missing or cannot be parsed.
    key.Audio = TAudioCodec::Other;
    if (entry.Type == "mp4a") {
        int objectType = 0;
        std::string_view config;
        const std::string_view esds = FindMp4Box(children, "esds");
        if (esds.size() > 4 && EsdsConfig(esds.substr(4), objectType, config)) {
            key.Audio = objectType == 0x40 || (objectType >= 0x66 && objectType <= 0x68)
                            ? TAudioCodec::Aac
                        : objectType == 0x69 || objectType == 0x6B ? TAudioCodec::Mp3
                                                                   : TAudioCodec::Other;
            // Several object types map to one codec, so the number itself goes into the detail:
            // 0x40 and 0x67 are both Aac but give different keys.
            detail.append(" object ")
                .append(std::to_string(objectType))
                .append(" config ")
                .append(config);
        }
    } else {
        key.Audio = entry.Type == "Opus"   ? TAudioCodec::Opus
                    : entry.Type == "fLaC" ? TAudioCodec::Flac
                                           : TAudioCodec::Other;
        while (NextMp4Box(children, child)) {
            if (child.Type != "btrt") { // bit rates differ between variants that join
                detail.append(" ").append(child.Type).append(" ").append(child.Payload);
            }
        }
    }
    key.Detail = std::move(detail);
    return key;
}

// An EBML element: its id (length marker kept) and its data.
struct TEbml {
    std::uint64_t Id = 0;
    // A view into the initialization segment's bytes, which must outlive it.
    std::string_view Payload;
};

// The next element of `data`, which moves past it.
bool NextEbml(std::string_view& data, TEbml& element) {
    TEbmlElementHeader header;
    if (!ReadEbmlElementHeader(data, header)) {
        return false;
    }
    data.remove_prefix(header.Length);
    element.Id = header.Id;
    std::uint64_t size = header.Size;
    // A segment element declares the size of all its media, of which the initialization segment
    // holds only the start: with 5000000 declared and 400 bytes here, the payload is those 400. An
    // element of unknown size likewise takes all that is left; any other that overruns ends the
    // walk.
    if (header.SizeUnknown || size > data.size()) {
        if (!header.SizeUnknown && element.Id != 0x18538067) {
            return false; // only the segment may run past what the init holds
        }
        size = data.size();
    }
    element.Payload = data.substr(0, static_cast<std::size_t>(size));
    data.remove_prefix(static_cast<std::size_t>(size));
    return true;
}

} // namespace

// The first track with a known key decides; later tracks are not looked at.
TAudioKey Mp4InitKey(std::string_view init) {
    std::string_view moov = FindMp4Box(init, "moov");
    TMp4Box box;
    while (NextMp4Box(moov, box)) {
        if (box.Type == "trak") {
            TAudioKey key = Mp4TrackKey(box.Payload);
            if (key.Known()) {
                return key;
            }
        }
    }
    return {};
}

// Narrows in three walks: the segment among the top elements, the tracks inside it, then the track
// entries. A level that is not found leaves the next view empty, and the result is an empty key.
TAudioKey WebmInitKey(std::string_view init) {
    TEbml element;
    std::string_view segment;
    while (NextEbml(init, element)) {
        if (element.Id == 0x18538067) {
            segment = element.Payload;
            break;
        }
    }
    std::string_view tracks;
    while (NextEbml(segment, element)) {
        if (element.Id == 0x1654AE6B) {
            tracks = element.Payload;
            break;
        }
        if (element.Id == 0x1F43B675) {
            break; // a cluster: no tracks before the media
        }
    }
    while (NextEbml(tracks, element)) {
        if (element.Id != 0xAE) {
            continue;
        }
        std::string_view entry = element.Payload;
        TEbml field;
        // The fields of an entry may come in any order, so they are collected first and the type
        // is judged after the loop. It starts at 0, so an entry that states no type is not taken
        // for audio.
        std::uint64_t type = 0;
        std::string codec, detail;
        TAudioKey key;
        while (NextEbml(entry, field)) {
            switch (field.Id) {
            case 0x83:
                type = EbmlUnsigned(field.Payload);
                break;
            case 0xD7:
                detail.append("track ").append(std::to_string(EbmlUnsigned(field.Payload)));
                break;
            case 0x86:
                // Caps the codec name at 64 bytes, however long the element is.
                codec = std::string(field.Payload.substr(0, 64));
                break;
            case 0x63A2:
                detail.append(" private ").append(field.Payload);
                break;
            case 0xE1: {
                std::string_view audio = field.Payload;
                TEbml item;
                while (NextEbml(audio, item)) {
                    if (item.Id == 0xB5) {
                        const double rate = EbmlFloat(item.Payload);
                        // The range is tested before the cast because converting a double that
                        // does not fit an int is undefined. A NaN fails both comparisons and also
                        // gives 0.
                        key.SampleRate = rate > 0 && rate < 1e7 ? static_cast<int>(rate) : 0;
                    } else if (item.Id == 0x9F) {
                        // Capped while still 64 bits wide, so a huge value becomes 255 and cannot
                        // wrap in the cast to int.
                        key.Channels = static_cast<int>(
                            std::min<std::uint64_t>(EbmlUnsigned(item.Payload), 255));
                    }
                }
                break;
            }
            default:
                break;
            }
        }
        if (type != 2) {
            continue;
        }
        key.Audio = codec == "A_OPUS"     ? TAudioCodec::Opus
                    : codec == "A_VORBIS" ? TAudioCodec::Vorbis
                    : codec == "A_AAC"    ? TAudioCodec::Aac
                                          : TAudioCodec::Other;
        // The codec name is part of the detail, so two codecs that both map to Other still have
        // different keys.
        key.Detail = codec + " " + detail;
        return key;
    }
    return {};
}

} // namespace sonavire
