#include "inspect/AudioFormat.h"
#include "inspect/TagBoundsWalks.h"
#include "media/MediaHeaders.h"

#include <gtest/gtest.h>
#include <string>

namespace sonavire {
namespace {

using namespace std::string_literals;

const unsigned char* Bytes(const std::string& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// A frame whose header is `header` (in hex), filled with zeros to `length` bytes.
std::string Frame(const std::string& header, std::size_t length) {
    std::string frame;
    for (std::size_t i = 0; i + 1 < header.size(); i += 2) {
        frame.push_back(static_cast<char>(std::stoi(header.substr(i, 2), nullptr, 16)));
    }
    frame.resize(length, '\0');
    return frame;
}

// Frame headers as the encoders of the test files wrote them (tests/data: bare.mp3, tagged.mp3,
// served/long.mp3; the AAC segments of data/browser/chromium-streams), and MPEG-1 ones.
TEST(MediaHeaders, FrameHeadersOfRealFiles) {
    struct TMpegCase {
        const char* Header;
        int Version, Bitrate, SampleRate, Channels;
        std::size_t Length;
    };
    const TMpegCase mpeg[] = {
        {"ffe318c4", 0, 8, 8000, 1, 72},     // bare.mp3: MPEG-2.5, 8 kbit/s
        {"ffe338c0", 0, 24, 8000, 1, 216},   // tagged.mp3
        {"fff370c0", 2, 56, 22050, 1, 182},  // long.mp3: MPEG-2, its first frame...
        {"fff340c4", 2, 32, 22050, 1, 104},  // ...and its second (a variable bit rate)
        {"fffb9064", 3, 128, 44100, 2, 417}, // MPEG-1, joint stereo
        {"fffb9264", 3, 128, 44100, 2, 418}, // padded
        {"fffbe0c4", 3, 320, 44100, 1, 1044}, {"fffbd800", 3, 256, 32000, 2, 1152},
    };
    for (const TMpegCase& c : mpeg) {
        SCOPED_TRACE(c.Header);
        const std::string bytes = Frame(c.Header, 4);
        TMpegAudioHeader header;
        ASSERT_TRUE(ReadMpegAudioHeader(Bytes(bytes), bytes.size(), header));
        EXPECT_EQ(header.Version, c.Version);
        EXPECT_EQ(header.Bitrate, c.Bitrate);
        EXPECT_EQ(header.SampleRate, c.SampleRate);
        EXPECT_EQ(header.Channels, c.Channels);
        EXPECT_EQ(header.Length, c.Length);
        EXPECT_FALSE(ReadMpegAudioHeader(Bytes(bytes), 3, header));
    }

    struct TAdtsCase {
        const char* Header;
        int Profile, SampleRate, Channels;
        std::size_t Length;
    };
    const TAdtsCase adts[] = {
        {"fff15c40101ffc", 1, 22050, 1, 128}, // a Chromium-cached HLS segment's frames
        {"fff15c40019ffc", 1, 22050, 1, 12},  // a frame of silence
        {"fff15080101ffc", 1, 44100, 2, 128},
        {"fff04c80101ffc", 1, 48000, 2, 128}, // with a CRC
    };
    for (const TAdtsCase& c : adts) {
        SCOPED_TRACE(c.Header);
        const std::string bytes = Frame(c.Header, 7);
        TAdtsHeader header;
        ASSERT_TRUE(ReadAdtsHeader(Bytes(bytes), bytes.size(), header));
        EXPECT_EQ(header.Profile, c.Profile);
        EXPECT_EQ(header.SampleRate, c.SampleRate);
        EXPECT_EQ(header.Channels, c.Channels);
        EXPECT_EQ(header.Length, c.Length);
        EXPECT_FALSE(ReadAdtsHeader(Bytes(bytes), 6, header));
    }
    // An ADTS header is no MPEG audio one, nor the other way round; a CRC needs 9 bytes.
    TAdtsHeader adtsHeader;
    TMpegAudioHeader mpegHeader;
    EXPECT_FALSE(ReadMpegAudioHeader(Bytes(Frame("fff15c40101ffc", 7)), 7, mpegHeader));
    EXPECT_FALSE(ReadAdtsHeader(Bytes(Frame("fffb9064000000", 7)), 7, adtsHeader));
    EXPECT_FALSE(ReadAdtsHeader(Bytes(Frame("fff04c80011ffc", 7)), 7, adtsHeader)); // length 8
}

// An ID3v2 header: "ID3", version, revision, flags, then the four size bytes given.
std::string Id3Header(int major, int revision, int flags, const std::string& size = "\0\0\x02\0"s) {
    return "ID3"s + static_cast<char>(major) + static_cast<char>(revision) +
           static_cast<char>(flags) + size;
}

// The size of an ID3v2 tag, as the ID3v2.3 and ID3v2.4 documents have it (the stream room and
// the sniffing of formats go by it) and as the tag reader takes it (the tag bounds go by that),
// where the two disagree. The sizes below hold 256 bytes.
TEST(MediaHeaders, Id3v2TagSizeByTheDocumentsAndByTheTagReader) {
    const std::string bad = "\0\0\x82\0"s; // a size byte with its top bit set
    struct TCase {
        const char* Name;
        std::string Header;
        std::int64_t Documents; // Id3v2TagSize: 0 no tag, -1 too few bytes to tell
        std::int64_t Reader;    // ReaderId3v2Size; 0: no header at all
        TAudioFormat Sniffed;   // the header, 256 zero bytes, a v2.4 footer, then ADTS frames
    };
    const TCase cases[] = {
        {"v2.2", Id3Header(2, 0, 0x00), 266, 266, TAudioFormat::Aac},
        {"v2.2-flag-0x10", Id3Header(2, 0, 0x10), 266, 276, TAudioFormat::Aac},
        {"v2.3", Id3Header(3, 0, 0x00), 266, 266, TAudioFormat::Aac},
        // 0x10 is no flag of v2.3: no footer follows, and 10 bytes more would cut into the audio
        {"v2.3-flag-0x10", Id3Header(3, 0, 0x10), 266, 276, TAudioFormat::Aac},
        {"v2.3-all-flags", Id3Header(3, 0, 0xF0), 266, 276, TAudioFormat::Aac},
        {"v2.4", Id3Header(4, 0, 0x00), 266, 266, TAudioFormat::Aac},
        {"v2.4-footer", Id3Header(4, 0, 0x10), 276, 276, TAudioFormat::Aac},
        {"v2.4-other-flags", Id3Header(4, 0, 0xE0), 266, 266, TAudioFormat::Aac},
        {"v2.4.1", Id3Header(4, 1, 0x00), 266, 266, TAudioFormat::Aac},
        // Versions the documents do not define: their frames are not read, their bytes are still
        // passed over to find the audio
        {"v2.5", Id3Header(5, 0, 0x00), 266, 266, TAudioFormat::Aac},
        {"v2.5-flag-0x10", Id3Header(5, 0, 0x10), 266, 276, TAudioFormat::Aac},
        {"v2.254", Id3Header(0xFE, 0, 0x00), 266, 266, TAudioFormat::Aac},
        {"v2.1", Id3Header(1, 0, 0x00), 266, 266, TAudioFormat::Aac},
        // Not a tag by the documents' pattern; the reader takes each for one
        {"major-0xFF", Id3Header(0xFF, 0, 0x00), 0, 266, TAudioFormat::None},
        {"revision-0xFF", Id3Header(4, 0xFF, 0x00), 0, 266, TAudioFormat::None},
        {"bad-size-v2.3", Id3Header(3, 0, 0x00, bad), 0, 10, TAudioFormat::None},
        {"bad-size-v2.4-footer", Id3Header(4, 0, 0x10, bad), 0, 20, TAudioFormat::None},
        {"bad-size-low-byte", Id3Header(3, 0, 0x00, "\0\0\0\x80"s), 0, 10, TAudioFormat::None},
        // Too few bytes, or none of a tag
        {"short", "ID3\x04\x00"s, -1, 0, TAudioFormat::None},
        {"not-id3", "ID4\x04\x00\x00\x00\x00\x02\x00"s, 0, 0, TAudioFormat::None},
    };
    const std::string adts = Frame("fff15c40101ffc", 128) + Frame("fff15c40101ffc", 128);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Id3v2TagSize(Bytes(c.Header), c.Header.size()), c.Documents);
        TId3v2Header header;
        const bool read = ReadId3v2Header(Bytes(c.Header), c.Header.size(), header);
        std::int64_t readerBody = 0;
        EXPECT_EQ(read ? tagbounds::ReaderId3v2Size(header, readerBody) : 0, c.Reader);
        if (!read) {
            continue;
        }
        const std::string footer = HasId3v2Footer(header) ? "3DI" + c.Header.substr(3) : "";
        EXPECT_EQ(SniffAudioFormat(c.Header + std::string(256, '\0') + footer + adts), c.Sniffed);
    }
    EXPECT_EQ(Id3v2TagSize(Bytes("RIFF"s), 4), 0);
    EXPECT_EQ(Id3v2TagSize(Bytes(""s), 0), -1);
}

} // namespace
} // namespace sonavire
