#include "media/MediaHeaders.h"

#include "cache/ByteOrder.h"

#include <cstring>

namespace sonavire {
namespace {

constexpr int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

constexpr int kMp3Rates[3][3] = {{44100, 48000, 32000}, // MPEG-1
                                 {22050, 24000, 16000}, // MPEG-2
                                 {11025, 12000, 8000}}; // MPEG-2.5
constexpr int kMp3Bitrates[2][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, // MPEG-1 layer III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};    // MPEG-2/2.5 layer III

const unsigned char* Bytes(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

// An EBML variable-length integer: an element id (its length marker kept) or a size (marker
// removed; all ones: unknown). `length` gets its bytes.
bool EbmlVint(std::string_view data, std::uint64_t& value, bool keepMarker, bool& unknown,
              std::size_t& length) {
    if (data.empty()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(data[0]);
    std::size_t bytes = 1;
    while (bytes <= 8 && (first & (0x80 >> (bytes - 1))) == 0) {
        ++bytes;
    }
    if (bytes > 8 || data.size() < bytes) {
        return false;
    }
    value = keepMarker ? first : first & (0xFF >> bytes);
    bool allOnes = (value == (0xFFu >> bytes));
    for (std::size_t i = 1; i < bytes; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        allOnes = allOnes && byte == 0xFF;
        value = (value << 8) | byte;
    }
    unknown = !keepMarker && allOnes;
    length = bytes;
    return true;
}

} // namespace

bool ReadAdtsHeader(const unsigned char* data, std::size_t size, TAdtsHeader& header) {
    if (size < kAdtsHeaderSize || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        return false; // sync, layer 00
    }
    const int rateIndex = (data[2] >> 2) & 15;
    const std::size_t frameLength = (static_cast<std::size_t>(data[3] & 3) << 11) |
                                    (static_cast<std::size_t>(data[4]) << 3) | (data[5] >> 5);
    const bool crc = (data[1] & 1) == 0;
    if (rateIndex >= 13 || frameLength < (crc ? 9u : 7u)) {
        return false;
    }
    header.Profile = data[2] >> 6;
    header.RateIndex = rateIndex;
    header.SampleRate = kAdtsRates[rateIndex];
    header.Channels = ((data[2] & 1) << 2) | (data[3] >> 6);
    header.Length = frameLength;
    return true;
}

bool ReadMpegAudioHeader(const unsigned char* data, std::size_t size, TMpegAudioHeader& header) {
    if (size < kMpegAudioHeaderSize || data[0] != 0xFF || (data[1] & 0xE0) != 0xE0) {
        return false;
    }
    const int version = (data[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layer = (data[1] >> 1) & 3;   // 1: layer III
    const int bitrateIndex = data[2] >> 4;
    const int rateIndex = (data[2] >> 2) & 3;
    const int padding = (data[2] >> 1) & 1;
    const int mode = data[3] >> 6;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 ||
        (data[3] & 3) == 2) {
        return false;
    }
    const int row = version == 3 ? 0 : version == 2 ? 1 : 2;
    header.Version = version;
    header.Bitrate = kMp3Bitrates[version == 3 ? 0 : 1][bitrateIndex];
    header.SampleRate = kMp3Rates[row][rateIndex];
    header.Channels = mode == 3 ? 1 : 2;
    // A frame's bytes: its samples (1152; 576 in MPEG-2 and 2.5) / 8 * bit rate / sample rate.
    const int samplesOver8 = version == 3 ? 144 : 72;
    const int bitrate = header.Bitrate * 1000;
    header.Length = static_cast<std::size_t>(samplesOver8 * bitrate / header.SampleRate + padding);
    return true;
}

bool ReadId3v2Header(const unsigned char* data, std::size_t size, TId3v2Header& header) {
    if (size < kId3v2HeaderSize || std::memcmp(data, "ID3", 3) != 0) {
        return false;
    }
    header.Major = data[3];
    header.Revision = data[4];
    header.Flags = data[5];
    header.SizeValid = ((data[6] | data[7] | data[8] | data[9]) & 0x80) == 0;
    header.Size = header.SizeValid ? (static_cast<std::uint32_t>(data[6]) << 21) |
                                         (static_cast<std::uint32_t>(data[7]) << 14) |
                                         (static_cast<std::uint32_t>(data[8]) << 7) | data[9]
                                   : LoadBE32(data + 6);
    return true;
}

bool IsId3v2Tag(const TId3v2Header& header) {
    return header.Major != 0xFF && header.Revision != 0xFF && header.SizeValid;
}

bool HasId3v2Footer(const TId3v2Header& header) {
    return header.Major == 4 && (header.Flags & 0x10) != 0;
}

std::int64_t Id3v2TagSize(const unsigned char* data, std::size_t size) {
    if (size < kId3v2HeaderSize) {
        return size >= 3 && std::memcmp(data, "ID3", 3) != 0 ? 0 : -1;
    }
    TId3v2Header header;
    if (!ReadId3v2Header(data, size, header) || !IsId3v2Tag(header)) {
        return 0;
    }
    return static_cast<std::int64_t>(kId3v2HeaderSize) + header.Size +
           (HasId3v2Footer(header) ? 10 : 0);
}

std::int64_t Id3v2TagSize(std::string_view data) {
    return Id3v2TagSize(Bytes(data), data.size());
}

bool ReadMp4BoxHeader(const unsigned char* data, std::size_t size, TMp4BoxHeader& box) {
    if (size < 8) {
        return false;
    }
    box.Type = std::string_view(reinterpret_cast<const char*>(data + 4), 4);
    box.Size = LoadBE32(data);
    box.HeaderSize = 8;
    box.ToEnd = box.Size == 0;
    if (box.Size == 1) {
        if (size < 16) {
            return false;
        }
        box.Size = LoadBE64(data + 8);
        box.HeaderSize = 16;
    }
    return true;
}

bool NextMp4Box(std::string_view& data, TMp4Box& box) {
    TMp4BoxHeader header;
    if (!ReadMp4BoxHeader(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                          header)) {
        return false;
    }
    const std::uint64_t size = header.ToEnd ? data.size() : header.Size;
    if (size < header.HeaderSize || size > data.size()) {
        return false;
    }
    box.Type = data.substr(4, 4);
    box.Payload =
        data.substr(header.HeaderSize, static_cast<std::size_t>(size) - header.HeaderSize);
    data.remove_prefix(static_cast<std::size_t>(size));
    return true;
}

std::string_view FindMp4Box(std::string_view data, std::string_view type) {
    TMp4Box box;
    while (NextMp4Box(data, box)) {
        if (box.Type == type) {
            return box.Payload;
        }
    }
    return {};
}

bool StartsWithMp4Box(std::string_view head, std::string_view type) {
    return head.size() >= 8 && head.substr(4, 4) == type;
}

bool HasFtypSignature(std::string_view head) {
    return StartsWithMp4Box(head, "ftyp") && head[0] == '\0';
}

bool HasEbmlSignature(std::string_view head) {
    return head.starts_with(kEbmlSignature);
}

bool ReadEbmlElementHeader(std::string_view data, TEbmlElementHeader& header) {
    bool unknown = false;
    std::size_t idLength = 0, sizeLength = 0;
    if (!EbmlVint(data, header.Id, true, unknown, idLength) ||
        !EbmlVint(data.substr(idLength), header.Size, false, unknown, sizeLength)) {
        return false;
    }
    header.SizeUnknown = unknown;
    header.Length = idLength + sizeLength;
    return true;
}

std::uint64_t EbmlUnsigned(std::string_view data) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    return value;
}

double EbmlFloat(std::string_view data) {
    const std::uint64_t bits = EbmlUnsigned(data);
    if (data.size() == 4) {
        float f;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        return f;
    }
    if (data.size() == 8) {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    return 0;
}

} // namespace sonavire
