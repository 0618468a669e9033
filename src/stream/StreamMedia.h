// The media inside stream segments, as far as joining them needs: the audio frames of AAC
// (ADTS) and MP3 elementary streams, the audio stream of an MPEG transport stream, the ID3 tag
// in front of a packed-audio segment, and the codec an fMP4 or WebM initialization segment
// declares. Everything works on bytes handed in pieces, with fixed buffers: no size read from
// the data decides an allocation.
#pragma once

#include "media/Codecs.h"
#include "media/MediaHeaders.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sonavire {

// What must agree for two segments to be joined: the codec, its sample rate and channels, and
// whatever else the container carries per stream (an MP4 track's id, time scale and decoder
// configuration; a WebM track's codec private data).
struct TAudioKey {
    TAudioCodec Audio = TAudioCodec::Unknown;
    int SampleRate = 0;
    int Channels = 0;
    int Profile = 0;    // the AAC profile of ADTS frames
    std::string Detail; // container-specific bytes that must match too

    bool Known() const { return Audio != TAudioCodec::Unknown; }
    friend bool operator==(const TAudioKey&, const TAudioKey&) = default;
};

// A frame header at the start of `data` (at least 4 bytes; ADTS needs 7): its length and key.
// False when `data` does not start with a valid ADTS or MPEG-1/2/2.5 layer III header
// (ReadAdtsHeader, ReadMpegAudioHeader).
bool ParseAdtsHeader(const unsigned char* data, std::size_t size, std::size_t& length,
                     TAudioKey& key);
bool ParseMp3Header(const unsigned char* data, std::size_t size, std::size_t& length,
                    TAudioKey& key);

// Takes an elementary stream of ADTS or MP3 frames in pieces and hands on whole frames only:
// a frame is passed on once all of it is there and the bytes after it start another valid
// header (or the stream ends). Bytes that are no frame are skipped (counted in Skipped). The
// first frame fixes the key; a frame of another key (another codec among them) stops the stream
// (KeyChanged).
class TAudioFrameFilter {
public:
    using TEmit = std::function<bool(const unsigned char* data, std::size_t size)>;
    // `expected` Aac or Mp3; Unknown takes whichever comes first.
    TAudioFrameFilter(TAudioCodec expected, TEmit onFrames)
        : expected_(expected), emit_(std::move(onFrames)) {}

    // False once the stream stopped: the sink refused a frame or the key changed.
    bool Write(const unsigned char* data, std::size_t size);
    // The bytes before were cut off (a transport error): a frame begun is dropped.
    void Break();
    // Passes on every frame that can be judged so far (frames are otherwise judged a few
    // kilobytes at a time). False when the stream stopped.
    bool Settle();
    // The end: a last whole frame is passed on. False when the stream stopped.
    bool Finish();

    const TAudioKey& Key() const { return key_; }
    bool KeyChanged() const { return keyChanged_; }
    bool Stopped() const { return stopped_; }
    std::int64_t Frames() const { return frames_; }
    std::int64_t Skipped() const { return skipped_; }

private:
    bool Header(const unsigned char* data, std::size_t size, std::size_t& length,
                TAudioKey& key) const;
    bool Drain(bool final);

    static constexpr std::size_t kBuffer = 3 * 8192; // more than a frame (8191) and its next header
    static constexpr std::size_t kDrainAt = 8192;
    TAudioCodec expected_;
    TEmit emit_;
    unsigned char buffer_[kBuffer];
    std::size_t used_ = 0;
    TAudioKey key_;
    bool keyChanged_ = false;
    bool stopped_ = false;
    std::int64_t frames_ = 0;
    std::int64_t skipped_ = 0;
};

// Takes an MPEG transport stream in pieces and hands on the payload of the PES packets of its
// first audio stream (stream type 0x0F: AAC in ADTS; 0x03, 0x04: MPEG audio), found from the
// PAT and the PMT. Packets that lose their sync, break the continuity count or are damaged
// are skipped; the PES packet they belong to is cut off (Break is called).
class TTsDemuxer {
public:
    using TEmit = std::function<bool(const unsigned char* data, std::size_t size)>;
    TTsDemuxer(TEmit onAudio, std::function<void()> cut)
        : emit_(std::move(onAudio)), cut_(std::move(cut)) {}

    // False once the receiver stopped the stream.
    bool Write(const unsigned char* data, std::size_t size);
    // A new segment begins: a packet part left over is dropped, continuity starts anew.
    void Restart();

    TAudioCodec Audio() const { return audio_; } // from the PMT; Unknown before it
    std::int64_t Packets() const { return packets_; }
    std::int64_t Errors() const { return errors_; } // continuity errors and damaged packets
    std::int64_t SkippedBytes() const { return skippedBytes_; }

private:
    bool Packet(const unsigned char* packet);
    void Section(int pid, const unsigned char* payload, std::size_t size, bool start);
    void Table(const unsigned char* section, std::size_t size, bool pat);
    bool Pes(const unsigned char* payload, std::size_t size, bool start);

    TEmit emit_;
    std::function<void()> cut_;
    unsigned char packet_[188];
    std::size_t have_ = 0;
    int pmtPid_ = -1;
    int audioPid_ = -1;
    TAudioCodec audio_ = TAudioCodec::Unknown;
    int audioCounter_ = -1;
    bool inPes_ = false;             // inside a PES packet of the audio PID
    unsigned char pesHead_[9 + 255]; // its header while it is read (it may span packets)
    std::size_t pesHeadUsed_ = 0;
    bool pesHeadDone_ = false;
    unsigned char section_[1024 + 3];
    std::size_t sectionUsed_ = 0;
    int sectionPid_ = -1;
    std::int64_t packets_ = 0, errors_ = 0, skippedBytes_ = 0;
};

// The key of the audio track an fMP4 initialization segment declares (moov/trak with a sound
// handler: its stsd entry's codec, channels and sample rate, with the track id, time scale and
// decoder configuration as Detail); Unknown when there is none.
TAudioKey Mp4InitKey(std::string_view init);
// The key of the audio track a WebM initialization segment declares (Tracks/TrackEntry of type
// audio: CodecID, Channels, SamplingFrequency, with the track number and CodecPrivate as
// Detail); Unknown when there is none.
TAudioKey WebmInitKey(std::string_view init);

} // namespace sonavire
