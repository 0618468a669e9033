#include "inspect/AudioFormat.h"

#include "inspect/AsfObjects.h"
#include "util/zepText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace sonavire {
namespace {

unsigned char At(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// An MPEG audio layer III frame header at `pos`: its length, or 0 when not valid.
std::size_t MpegFrameLength(std::string_view head, std::size_t pos, unsigned& versionLayer) {
    if (pos + 4 > head.size()) {
        return 0;
    }
    const unsigned char b1 = At(head, pos + 1), b2 = At(head, pos + 2), b3 = At(head, pos + 3);
    const unsigned version = (b1 >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layer = (b1 >> 1) & 3;   // 1: layer III
    const unsigned bitrateIndex = b2 >> 4;
    const unsigned rateIndex = (b2 >> 2) & 3;
    if (At(head, pos) != 0xFF || (b1 & 0xE0) != 0xE0 || version == 1 || layer != 1 ||
        bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 || (b3 & 3) == 2) {
        return 0;
    }
    static constexpr std::array<unsigned, 15> kRateV1 = {0,   32,  40,  48,  56,  64,  80, 96,
                                                         112, 128, 160, 192, 224, 256, 320};
    static constexpr std::array<unsigned, 15> kRateV2 = {0,  8,  16, 24,  32,  40,  48, 56,
                                                         64, 80, 96, 112, 128, 144, 160};
    static constexpr std::array<unsigned, 3> kSampleRate = {44100, 48000, 32000};
    const unsigned sampleRate = kSampleRate[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const unsigned kbps = version == 3 ? kRateV1[bitrateIndex] : kRateV2[bitrateIndex];
    const unsigned samples = version == 3 ? 144 : 72;
    versionLayer = b1 & 0x1E;
    return samples * kbps * 1000 / sampleRate + ((b2 >> 1) & 1);
}

bool MpegFramesAt(std::string_view head, std::size_t pos) {
    unsigned first = 0, second = 0;
    const std::size_t length = MpegFrameLength(head, pos, first);
    if (length < 4) {
        return false;
    }
    if (pos + length + 4 > head.size()) {
        return true; // the next frame lies beyond what was read
    }
    return MpegFrameLength(head, pos + length, second) != 0 && first == second;
}

// An ADTS (AAC) frame header at `pos`: its length, or 0 when not valid.
std::size_t AdtsFrameLength(std::string_view head, std::size_t pos, unsigned& rateIndex) {
    if (pos + 7 > head.size() || At(head, pos) != 0xFF || (At(head, pos + 1) & 0xF6) != 0xF0) {
        return 0;
    }
    rateIndex = (At(head, pos + 2) >> 2) & 0x0F;
    const std::size_t length = ((At(head, pos + 3) & 3u) << 11) | (At(head, pos + 4) << 3) |
                               (At(head, pos + 5) >> 5);
    const std::size_t headerLength = (At(head, pos + 1) & 1) != 0 ? 7 : 9;
    return rateIndex < 13 && length >= headerLength ? length : 0;
}

bool AdtsFramesAt(std::string_view head, std::size_t pos) {
    unsigned first = 0, second = 0;
    const std::size_t length = AdtsFrameLength(head, pos, first);
    if (length == 0) {
        return false;
    }
    if (pos + length + 7 > head.size()) {
        return true;
    }
    return AdtsFrameLength(head, pos + length, second) != 0 && first == second;
}

// The size of an ID3v2 tag at the start (header, body and footer), or 0 when there is none.
std::size_t Id3v2Size(std::string_view head) {
    if (head.size() < 10 || head.substr(0, 3) != "ID3" || At(head, 3) < 2 || At(head, 3) > 4 ||
        At(head, 4) == 0xFF) {
        return 0;
    }
    std::size_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if ((At(head, i) & 0x80) != 0) {
            return 0;
        }
        size = (size << 7) | At(head, i);
    }
    const bool footer = At(head, 3) == 4 && (At(head, 5) & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

TAudioFormat SniffOgg(std::string_view head) {
    // The first page: "OggS", version 0, the beginning-of-stream flag, then its segment table.
    if (head.size() < 27 || head.substr(0, 4) != "OggS" || At(head, 4) != 0 ||
        (At(head, 5) & 0x02) == 0) {
        return TAudioFormat::None;
    }
    const std::size_t packet = 27 + At(head, 26);
    const std::string_view rest = packet <= head.size() ? head.substr(packet) : std::string_view{};
    if (rest.starts_with("\x01vorbis")) {
        return TAudioFormat::OggVorbis;
    }
    if (rest.starts_with("OpusHead")) {
        return TAudioFormat::OggOpus;
    }
    return TAudioFormat::None;
}

} // namespace

std::size_t MpegFrameRunStart(std::string_view head) {
    for (std::size_t pos = head.find('\xFF'); pos != std::string_view::npos;
         pos = head.find('\xFF', pos + 1)) {
        unsigned first = 0, next = 0;
        std::size_t at = pos;
        int frames = 0;
        for (std::size_t length = MpegFrameLength(head, at, first); length >= 4 && frames < 3;
             length = MpegFrameLength(head, at, next)) {
            if (frames > 0 && next != first) {
                break;
            }
            ++frames;
            at += length;
        }
        if (frames == 3) {
            return pos;
        }
    }
    return std::string_view::npos;
}

namespace {

// Whether an Ogg stream's first page starts the head, holding the header of an audio codec.
bool OggAudioStart(std::string_view head) {
    if (SniffOgg(head) != TAudioFormat::None) {
        return true;
    }
    if (head.size() < 27 || head.substr(0, 4) != "OggS" || At(head, 4) != 0 ||
        (At(head, 5) & 0x02) == 0) {
        return false;
    }
    const std::size_t packet = 27 + At(head, 26);
    const std::string_view rest = packet <= head.size() ? head.substr(packet) : std::string_view{};
    return rest.starts_with("\x7F" "FLAC") || rest.starts_with("Speex   ");
}

TAudioFormat SniffFrames(std::string_view head) {
    if (MpegFramesAt(head, 0)) {
        return TAudioFormat::Mp3;
    }
    if (AdtsFramesAt(head, 0)) {
        return TAudioFormat::Aac;
    }
    return TAudioFormat::None;
}

} // namespace

std::string_view FormatExtension(TAudioFormat format) {
    switch (format) {
    case TAudioFormat::Mp3: return ".mp3";
    case TAudioFormat::Aac: return ".aac";
    case TAudioFormat::Mp4: return ".m4a";
    case TAudioFormat::OggVorbis: return ".ogg";
    case TAudioFormat::OggOpus: return ".opus";
    case TAudioFormat::Flac: return ".flac";
    case TAudioFormat::WebM: return ".webm";
    case TAudioFormat::Wav: return ".wav";
    case TAudioFormat::Wma: return ".wma";
    case TAudioFormat::None: break;
    }
    return {};
}

std::string_view FormatName(TAudioFormat format) {
    switch (format) {
    case TAudioFormat::Mp3: return "mp3";
    case TAudioFormat::Aac: return "aac";
    case TAudioFormat::Mp4: return "m4a";
    case TAudioFormat::OggVorbis: return "ogg-vorbis";
    case TAudioFormat::OggOpus: return "ogg-opus";
    case TAudioFormat::Flac: return "flac";
    case TAudioFormat::WebM: return "webm";
    case TAudioFormat::Wav: return "wav";
    case TAudioFormat::Wma: return "wma";
    case TAudioFormat::None: break;
    }
    return {};
}

TAudioFormat FormatFromContentType(std::string_view contentType) {
    const std::size_t semicolon = contentType.find(';');
    const std::string type = LowerCase(Trim(contentType.substr(0, semicolon)));
    const std::string parameters =
        semicolon == std::string_view::npos ? std::string() : LowerCase(contentType.substr(semicolon));
    struct TType {
        std::string_view Name;
        TAudioFormat Format;
    };
    static constexpr std::array<TType, 26> kTypes = {{
        {"audio/mpeg", TAudioFormat::Mp3},       {"audio/mp3", TAudioFormat::Mp3},
        {"audio/mpeg3", TAudioFormat::Mp3},      {"audio/x-mpeg", TAudioFormat::Mp3},
        {"audio/x-mp3", TAudioFormat::Mp3},      {"audio/x-mpeg-3", TAudioFormat::Mp3},
        {"audio/aac", TAudioFormat::Aac},        {"audio/aacp", TAudioFormat::Aac},
        {"audio/x-aac", TAudioFormat::Aac},      {"audio/mp4", TAudioFormat::Mp4},
        {"audio/m4a", TAudioFormat::Mp4},        {"audio/x-m4a", TAudioFormat::Mp4},
        {"audio/ogg", TAudioFormat::OggVorbis},  {"audio/x-ogg", TAudioFormat::OggVorbis},
        {"audio/vorbis", TAudioFormat::OggVorbis}, {"audio/opus", TAudioFormat::OggOpus},
        {"audio/flac", TAudioFormat::Flac},      {"audio/x-flac", TAudioFormat::Flac},
        {"audio/webm", TAudioFormat::WebM},      {"audio/x-matroska", TAudioFormat::WebM},
        {"audio/wav", TAudioFormat::Wav},        {"audio/x-wav", TAudioFormat::Wav},
        {"audio/wave", TAudioFormat::Wav},       {"audio/vnd.wave", TAudioFormat::Wav},
        {"audio/x-pn-wav", TAudioFormat::Wav},   {"audio/x-ms-wma", TAudioFormat::Wma},
    }};
    for (const TType& t : kTypes) {
        if (type == t.Name) {
            if (t.Format == TAudioFormat::OggVorbis && parameters.find("opus") != std::string::npos) {
                return TAudioFormat::OggOpus;
            }
            return t.Format;
        }
    }
    return TAudioFormat::None;
}

TAudioFormat SniffAudioFormat(std::string_view head) {
    if (const std::size_t tag = Id3v2Size(head); tag > 0) {
        // What follows the tag, past any zero padding, when it was read.
        std::size_t pos = tag;
        while (pos < head.size() && head[pos] == '\0') {
            ++pos;
        }
        if (pos >= head.size()) {
            return TAudioFormat::Mp3;
        }
        const std::string_view rest = head.substr(pos);
        if (rest.starts_with("fLaC")) {
            return TAudioFormat::Flac;
        }
        return AdtsFramesAt(rest, 0) ? TAudioFormat::Aac : TAudioFormat::Mp3;
    }
    if (head.size() >= 8 && head.substr(4, 4) == "ftyp" && head[0] == '\0') {
        return TAudioFormat::Mp4;
    }
    if (head.starts_with("OggS")) {
        return SniffOgg(head);
    }
    if (head.size() >= 8 && head.starts_with("fLaC") && (At(head, 4) & 0x7F) == 0 &&
        At(head, 5) == 0 && At(head, 6) == 0 && At(head, 7) == 34) {
        return TAudioFormat::Flac;
    }
    if (head.starts_with("\x1A\x45\xDF\xA3")) {
        return TAudioFormat::WebM;
    }
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WAVE") {
        return TAudioFormat::Wav;
    }
    const TAsfGuid& asf = AsfGuid(TAsfObjectKind::Header);
    if (head.size() >= asf.size() && std::equal(asf.begin(), asf.end(), head.begin(),
                                                [](unsigned char a, char b) {
                                                    return a == static_cast<unsigned char>(b);
                                                })) {
        return TAudioFormat::Wma;
    }
    return SniffFrames(head);
}

TAudioFormat DetectAudioFormat(std::string_view contentType, std::string_view head) {
    const TAudioFormat stated = FormatFromContentType(contentType);
    const TAudioFormat sniffed = SniffAudioFormat(head);
    // The type names the format to look for; the bytes must show it.
    bool agrees = sniffed == stated;
    switch (stated) {
    case TAudioFormat::Mp3:
        agrees = agrees || MpegFrameRunStart(head.substr(0, kFrameSearchReach + kMaxFrameSpan)) <
                               kFrameSearchReach;
        break;
    case TAudioFormat::OggVorbis:
    case TAudioFormat::OggOpus:
        if (sniffed == TAudioFormat::OggVorbis || sniffed == TAudioFormat::OggOpus) {
            return sniffed; // the codec header tells Vorbis from Opus
        }
        agrees = OggAudioStart(head);
        break;
    default:
        break;
    }
    // Bytes of another audio format than the type says are taken for what they are; bytes of
    // none (a page, zeros, nothing at all) are not music whatever the type says.
    return agrees ? stated : sniffed;
}

} // namespace sonavire
