/*
 * Checks how audio formats are recognised from the first bytes of a stream, with and without a
 * declared media type. Small builders assemble MP3, ADTS, ID3v2 and Ogg headers in memory,
 * followed by as many bytes as the headers state, and two tables of cases pass them to
 * SniffAudioFormat and DetectAudioFormat. The former judges bytes alone; the latter also takes the
 * type, and can find MP3 frames that start after padding. MpegFrameRunStart is checked last, for
 * the offset it returns.
 */
#include "inspect/AudioFormat.h"

#include <gtest/gtest.h>
#include <string>

namespace sonavire {
namespace {

using namespace std::string_literals;

// An MPEG-1 layer III frame: 128 kbit/s at 44.1 kHz, 417 bytes.
std::string Mp3Frame() {
    // 0x90 holds bitrate index 9 (128 kbit/s), rate index 0 (44.1 kHz) and a clear padding bit, so
    // the length is 144 * 128000 / 44100 = 417.96, rounded down to 417. A following frame has to
    // start exactly there.
    std::string frame = "\xFF\xFB\x90\x64"s;
    frame.resize(417, '\0');
    return frame;
}

// An AAC ADTS frame of `length` bytes (LC, 44.1 kHz, stereo, no CRC).
std::string AdtsFrame(std::size_t length = 100) {
    std::string frame = "\xFF\xF1\x50"s;
    // The 13-bit frame length is spread over three bytes as 2, 8 and 3 bits. For 100 these are 0,
    // 12 and 4, giving 0x80, 0x0C and 0x9F; the 0x80 itself belongs to the channel configuration.
    frame.push_back(static_cast<char>(0x80 | ((length >> 11) & 3)));
    frame.push_back(static_cast<char>((length >> 3) & 0xFF));
    frame.push_back(static_cast<char>(((length & 7) << 5) | 0x1F));
    frame.push_back('\xFC');
    // The length includes the 7 header bytes, so AdtsFrame(5) cuts into the header itself, which
    // the adts-too-short case relies on.
    frame.resize(length, '\0');
    return frame;
}

// An ID3v2.3 tag of `size` bytes after its header.
std::string Id3v2(std::size_t size) {
    std::string tag = "ID3\x03\x00\x00"s;
    // ID3v2 sizes keep the top bit of each byte clear and store 7 bits in each, highest first:
    // 200000 becomes 00 0C 1A 40. The id3v2-bad-size case breaks this with a byte of 0x80.
    for (int shift = 21; shift >= 0; shift -= 7) {
        tag.push_back(static_cast<char>((size >> shift) & 0x7F));
    }
    tag.resize(10 + size, '\0');
    return tag;
}

// The first page of an Ogg stream whose first packet starts with `packet`.
std::string OggPage(const std::string& packet, char flags = '\x02') {
    std::string page = "OggS\0"s;
    // 0x02 marks the first page of a stream; the ogg-not-first-page case differs from a good page
    // in this byte alone.
    page.push_back(flags);
    page += std::string(20, '\0'); // granule position, serial number, sequence, checksum
    page.push_back('\x01');        // one segment
    // The segment length is one byte, and 255 would mean that the packet goes on, so `packet` must
    // stay below 244 bytes. The header before it takes 28 bytes, so the 30 bytes of ogg-cut hold
    // just "Op" of "OpusHead".
    page.push_back(static_cast<char>(packet.size() + 11));
    return page + packet + std::string(11, '\0');
}

// The marker, then a metadata block header: type 0 (STREAMINFO) and the 24-bit length 0x22 = 34,
// matched by the 34 bytes after it.
const std::string kFlac = "fLaC\x00\x00\x00\x22"s + std::string(34, '\0');

// One MP3 frame is enough when the head ends before the next would start; once the head reaches
// that point, a matching header must be there. Some literals are split because a letter such as
// the 'f' of "ftyp" would otherwise be read as part of the hex escape before it.
TEST(AudioFormat, SniffsTheFirstBytes) {
    struct TCase {
        const char* Name;
        std::string Head;
        TAudioFormat Format;
    } const cases[] = {
        {"mp3-frames", Mp3Frame() + Mp3Frame(), TAudioFormat::Mp3},
        {"mp3-one-frame-read", Mp3Frame().substr(0, 100), TAudioFormat::Mp3},
        {"mp3-second-frame-wrong", Mp3Frame() + "\xFF\xFB\xF0\x64"s, TAudioFormat::None},
        {"mp3-second-frame-other-layer", Mp3Frame() + "\xFF\xFD\x90\x64"s, TAudioFormat::None},
        {"mp3-bad-bitrate", "\xFF\xFB\xF0\x64"s, TAudioFormat::None},
        {"mp3-free-format", "\xFF\xFB\x00\x64"s, TAudioFormat::None},
        {"mp3-bad-rate", "\xFF\xFB\x9C\x64"s, TAudioFormat::None},
        {"mp3-reserved-version", "\xFF\xEB\x90\x64"s, TAudioFormat::None},
        {"mpeg-layer-ii", "\xFF\xFD\x90\x64"s, TAudioFormat::None},
        {"mpeg2-layer-iii", "\xFF\xF3\x90\x64"s, TAudioFormat::Mp3},
        {"id3v2-then-mp3", Id3v2(20) + Mp3Frame(), TAudioFormat::Mp3},
        {"id3v2-padded-then-mp3", Id3v2(20) + std::string(50, '\0') + Mp3Frame(),
         TAudioFormat::Mp3},
        {"id3v2-beyond-head", Id3v2(20).substr(0, 15), TAudioFormat::Mp3},
        {"id3v2-then-flac", Id3v2(20) + kFlac, TAudioFormat::Flac},
        {"id3v2-then-adts", Id3v2(20) + AdtsFrame() + AdtsFrame(), TAudioFormat::Aac},
        {"id3v2-bad-size", "ID3\x03\x00\x00\x80\x00\x00\x00"s + Mp3Frame(), TAudioFormat::None},
        {"adts", AdtsFrame() + AdtsFrame(), TAudioFormat::Aac},
        {"adts-too-short", AdtsFrame(5), TAudioFormat::None},
        {"mp4",
         "\0\0\0\x20"
         "ftypM4A \0\0\0\0"s,
         TAudioFormat::Mp4},
        {"ogg-vorbis", OggPage("\x01vorbis"), TAudioFormat::OggVorbis},
        {"ogg-opus", OggPage("OpusHead"), TAudioFormat::OggOpus},
        {"ogg-flac",
         OggPage("\x7F"
                 "FLAC"),
         TAudioFormat::None},
        {"ogg-not-first-page", OggPage("OpusHead", '\0'), TAudioFormat::None},
        {"ogg-cut", OggPage("OpusHead").substr(0, 30), TAudioFormat::None},
        {"flac", kFlac, TAudioFormat::Flac},
        {"flac-no-streaminfo", "fLaC\x04\x00\x00\x22"s, TAudioFormat::None},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, TAudioFormat::WebM},
        {"wav", "RIFF\x24\0\0\0WAVEfmt "s, TAudioFormat::Wav},
        {"avi", "RIFF\x24\0\0\0AVI LIST"s, TAudioFormat::None},
        {"wma", "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s,
         TAudioFormat::Wma},
        {"html", "<!DOCTYPE html><html>", TAudioFormat::None},
        {"empty", "", TAudioFormat::None},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(SniffAudioFormat(c.Head), c.Format) << c.Name;
    }
}

TEST(AudioFormat, TheTypeNamesTheFormatAndTheBytesMustShowIt) {
    const std::string opus = OggPage("OpusHead");
    const std::string mp3 = Mp3Frame() + Mp3Frame() + Mp3Frame();
    const std::string wma = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s;
    std::string garbage(4000, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        // The remainder is at most 250, so no byte is 0xFF and no MPEG or ADTS sync can turn up by
        // chance. The values start 7, 138, 18.
        garbage[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    struct TCase {
        const char* Type;
        std::string Head;
        TAudioFormat Format;
    } const cases[] = {
        // The bytes agree with the type.
        {"audio/mpeg", mp3, TAudioFormat::Mp3},
        {"audio/mpeg", Id3v2(20) + Mp3Frame(), TAudioFormat::Mp3},
        {"audio/mpeg", Id3v2(200000).substr(0, 1000), TAudioFormat::Mp3}, // a tag past the head
        {"audio/mpeg", std::string(3000, '\0') + mp3, TAudioFormat::Mp3}, // padding first
        {"Audio/MP4; codecs=\"mp4a.40.2\"",
         "\0\0\0\x20"
         "ftypM4A \0\0\0\0"s,
         TAudioFormat::Mp4},
        {"audio/ogg", OggPage("\x01vorbis"), TAudioFormat::OggVorbis},
        {"audio/ogg", opus, TAudioFormat::OggOpus},
        {"audio/ogg; codecs=opus", opus, TAudioFormat::OggOpus},
        {"audio/ogg",
         OggPage("\x7F"
                 "FLAC"),
         TAudioFormat::OggVorbis}, // another Ogg codec
        {"audio/x-flac", kFlac, TAudioFormat::Flac},
        {"audio/wav", "RIFF\x24\0\0\0WAVEfmt "s, TAudioFormat::Wav},
        {"audio/webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, TAudioFormat::WebM},
        {"audio/x-ms-wma", wma, TAudioFormat::Wma},
        {"audio/aac", AdtsFrame() + AdtsFrame(), TAudioFormat::Aac},
        // Bytes of another format are taken for what they are.
        {"audio/mpeg", kFlac, TAudioFormat::Flac},
        {"audio/mpeg", AdtsFrame() + AdtsFrame(), TAudioFormat::Aac},
        {"audio/aac",
         "\0\0\0\x20"
         "ftypM4A \0\0\0\0"s,
         TAudioFormat::Mp4},
        // Bytes of no format are not music, whatever the type says.
        {"audio/mpeg", "<!DOCTYPE html><html><body>404</body></html>", TAudioFormat::None},
        {"audio/mpeg", std::string(100 * 1024, '\0'), TAudioFormat::None},
        {"audio/mpeg", std::string(20000, '\0') + mp3, TAudioFormat::None}, // frames start too late
        {"audio/mpeg", Mp3Frame() + garbage, TAudioFormat::None},           // one frame alone
        {"audio/mpeg", "", TAudioFormat::None},
        {"audio/x-ms-wma", garbage, TAudioFormat::None},
        {"audio/ogg", "OggS" + garbage, TAudioFormat::None},
        {"audio/ogg", "", TAudioFormat::None},
        {"audio/mp4", "", TAudioFormat::None},
        {"audio/x-flac", "fLaC", TAudioFormat::None},
        {"audio/wav", "RIFF\x24\0\0\0AVI LIST"s, TAudioFormat::None},
        // Without an audio type the first bytes alone decide.
        {"application/octet-stream", kFlac, TAudioFormat::Flac},
        {"video/webm", "\x1A\x45\xDF\xA3"s, TAudioFormat::WebM},
        {"audio/x-mpegurl", "#EXTM3U\n", TAudioFormat::None}, // a playlist, not audio
        {"", opus, TAudioFormat::OggOpus},
        {"text/html", "<html>", TAudioFormat::None},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(DetectAudioFormat(c.Type, c.Head), c.Format)
            << c.Type << " / " << c.Head.size() << " bytes";
    }
    // The result is the offset of the run's first frame, so the 123 bytes in front are counted.
    // Two frames satisfy SniffAudioFormat at the very start of the head, but a run searched for at
    // any offset needs stronger proof.
    EXPECT_EQ(MpegFrameRunStart(std::string(123, 'x') + mp3), 123u);
    EXPECT_EQ(MpegFrameRunStart(Mp3Frame() + Mp3Frame()), std::string::npos); // a third is needed
}

} // namespace
} // namespace sonavire
