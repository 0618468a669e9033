// The headers of audio and media formats, each read in one place for every room that meets
// them: an ADTS (AAC) frame header, an MPEG audio layer III frame header with its bit-rate and
// sample-rate tables, an ID3v2 tag header and the tag's size, an MP4 box header (and the "ftyp"
// box a file starts with), and EBML elements (and the EBML header's signature). The readers take
// the bytes they are given, read nothing else, allocate nothing and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sonavire {

// ---------------------------------------------------------------------------------------------
// Audio frame headers

// An ADTS frame header (the first 7 bytes of a frame; 9 with a CRC).
struct TAdtsHeader {
    int Profile = 0;   // the AAC profile (the audio object type less one)
    int RateIndex = 0; // the sampling frequency index
    int SampleRate = 0;
    int Channels = 0;       // the channel configuration
    std::size_t Length = 0; // the frame's bytes, header included
};
inline constexpr std::size_t kAdtsHeaderSize = 7;

// Whether `data` starts with a valid ADTS header: the sync word and layer 0, a sampling
// frequency index below 13, and a frame length that holds its header (with the CRC when the
// header says one follows). Needs kAdtsHeaderSize bytes.
bool ReadAdtsHeader(const unsigned char* data, std::size_t size, TAdtsHeader& header);

// An MPEG audio layer III frame header (MPEG-1, MPEG-2 or MPEG-2.5).
struct TMpegAudioHeader {
    int Version = 0; // the header's version bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int Bitrate = 0; // kbit/s
    int SampleRate = 0;
    int Channels = 0;       // 1 for single channel, else 2
    std::size_t Length = 0; // the frame's bytes, header included (its padding byte too)
};
inline constexpr std::size_t kMpegAudioHeaderSize = 4;

// Whether `data` starts with a valid layer III header: the sync, a version that is not the
// reserved one, a bit rate that is neither free nor bad, a sample rate that is not reserved,
// and an emphasis that is not reserved. Needs kMpegAudioHeaderSize bytes.
bool ReadMpegAudioHeader(const unsigned char* data, std::size_t size, TMpegAudioHeader& header);

// ---------------------------------------------------------------------------------------------
// ID3v2

// An ID3v2 tag starts with a 10-byte header: "ID3", the major version and the revision, the
// flags, and the size of the tag after the header (without a footer) as four bytes of seven bits
// each ("synchsafe").
inline constexpr std::size_t kId3v2HeaderSize = 10;

struct TId3v2Header {
    unsigned Major = 0;
    unsigned Revision = 0;
    unsigned Flags = 0;
    std::uint32_t Size = 0; // the synchsafe size, when SizeValid; else the bytes as they are
    bool SizeValid = false; // every size byte below 0x80
};

// Reads the header `data` starts with: false when there are fewer than kId3v2HeaderSize bytes
// or they do not start with "ID3". Whether the header is a valid one is for IsId3v2Tag to say.
bool ReadId3v2Header(const unsigned char* data, std::size_t size, TId3v2Header& header);

// Whether the header is one of an ID3v2 tag by the pattern the ID3v2.3 and ID3v2.4 documents
// give to find a tag: version and revision below 0xFF, size bytes below 0x80. A tag of a version
// the documents do not define (above 2.4) is one all the same: they tell software to ignore such
// a tag, which means not reading its frames, and its bytes are still a tag's, passed over to find
// the audio (nothing here reads frames; TagLib does, by its own rules).
bool IsId3v2Tag(const TId3v2Header& header);
// Whether a 10-byte footer follows the tag: the footer flag (0x10) exists in version 2.4 only.
bool HasId3v2Footer(const TId3v2Header& header);

// The bytes an ID3v2 tag at the start of `data` takes (header, body and footer) by the documents'
// rule: 10 + the synchsafe size, + 10 for a footer. 0 when `data` holds no tag; -1 when the first
// bytes are too few to tell (fewer than 10 that could start one).
std::int64_t Id3v2TagSize(const unsigned char* data, std::size_t size);
std::int64_t Id3v2TagSize(std::string_view data);

// ---------------------------------------------------------------------------------------------
// MP4 (ISO base media) boxes

struct TMp4BoxHeader {
    std::string_view Type;      // the four bytes of its type, within the bytes read
    std::uint64_t Size = 0;     // the box's bytes, header included, as stated
    std::size_t HeaderSize = 8; // 8, or 16 with a 64-bit size
    bool ToEnd = false;         // the 32-bit size is 0: the box runs to the end of what holds it
};

// Reads the box header `data` starts with: a 32-bit size and the type, then a 64-bit size when
// the 32-bit one is 1. False when the bytes are too few for it (8, or 16). The size is not
// checked against anything.
bool ReadMp4BoxHeader(const unsigned char* data, std::size_t size, TMp4BoxHeader& box);

// A whole box within some bytes: its type and its payload (the bytes after its header).
struct TMp4Box {
    std::string_view Type;
    std::string_view Payload;
};
// The box `data` starts with, taken off `data`: false when the bytes hold no whole box (its
// stated size past them, or below its header's).
bool NextMp4Box(std::string_view& data, TMp4Box& box);
// The payload of the first box of `type` among the boxes `data` holds; empty when none is.
std::string_view FindMp4Box(std::string_view data, std::string_view type);

// Whether `head` starts with the header of a box of this type.
bool StartsWithMp4Box(std::string_view head, std::string_view type);
// Whether `head` starts as an MP4 file does: an "ftyp" box, of a size below 16 MiB.
bool HasFtypSignature(std::string_view head);

// ---------------------------------------------------------------------------------------------
// EBML (Matroska, WebM)

// The id of the EBML header element every EBML file starts with, as its first bytes.
inline constexpr std::string_view kEbmlSignature = "\x1A\x45\xDF\xA3";
bool HasEbmlSignature(std::string_view head);

// An element's header: its id (with its length marker kept, as the specifications write ids)
// and its data size (marker removed).
struct TEbmlElementHeader {
    std::uint64_t Id = 0;
    std::uint64_t Size = 0;
    bool SizeUnknown = false; // the size's bits all ones: the element runs to its parent's end
    std::size_t Length = 0;   // the header's bytes
};

// Reads the element header `data` starts with: false when the bytes are too few or a length
// marker is missing. The size is not checked against anything.
bool ReadEbmlElementHeader(std::string_view data, TEbmlElementHeader& header);

// An unsigned integer element's value (its first 8 bytes at most, big-endian).
std::uint64_t EbmlUnsigned(std::string_view data);
// A float element's value (4 or 8 bytes; 0 for other sizes).
double EbmlFloat(std::string_view data);

} // namespace sonavire
