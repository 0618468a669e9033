#include "inspect/AudioFormat.h"

#include "inspect/AsfObjects.h"
#include "media/MediaHeaders.h"

#include <algorithm>
#include <cstdint>

namespace sonavire {
namespace {

unsigned char At(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

const unsigned char* Bytes(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// An MPEG audio layer III frame header at `pos`: its length, or 0 when not valid; `version` gets
// its version bits.
std::size_t MpegFrameLength(std::string_view head, std::size_t pos, int& version) {
    TMpegAudioHeader header;
    if (pos > head.size() || !ReadMpegAudioHeader(Bytes(head) + pos, head.size() - pos, header)) {
        return 0;
    }
    version = header.Version;
    return header.Length;
}

bool MpegFramesAt(std::string_view head, std::size_t pos) {
    int first = 0, second = 0;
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
std::size_t AdtsFrameLength(std::string_view head, std::size_t pos, int& rateIndex) {
    TAdtsHeader header;
    if (pos > head.size() || !ReadAdtsHeader(Bytes(head) + pos, head.size() - pos, header)) {
        return 0;
    }
    rateIndex = header.RateIndex;
    return header.Length;
}

bool AdtsFramesAt(std::string_view head, std::size_t pos) {
    int first = 0, second = 0;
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
    return static_cast<std::size_t>(std::max<std::int64_t>(Id3v2TagSize(head), 0));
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
        int first = 0, next = 0;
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
    return rest.starts_with("\x7F"
                            "FLAC") ||
           rest.starts_with("Speex   ");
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
    if (HasFtypSignature(head)) {
        return TAudioFormat::Mp4;
    }
    if (head.starts_with("OggS")) {
        return SniffOgg(head);
    }
    if (head.size() >= 8 && head.starts_with("fLaC") && (At(head, 4) & 0x7F) == 0 &&
        At(head, 5) == 0 && At(head, 6) == 0 && At(head, 7) == 34) {
        return TAudioFormat::Flac;
    }
    if (HasEbmlSignature(head)) {
        return TAudioFormat::WebM;
    }
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WAVE") {
        return TAudioFormat::Wav;
    }
    const TAsfGuid& asf = AsfGuid(TAsfObjectKind::Header);
    if (head.size() >= asf.size() &&
        std::equal(asf.begin(), asf.end(), head.begin(),
                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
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
