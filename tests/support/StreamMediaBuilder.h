// Stream media built in code for the stream tests, fuzz seeds and benchmarks: ADTS and MP3
// frames, MPEG transport streams carrying them, ID3 time stamp tags and minimal fMP4
// initialization segments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavire::test {

// One ADTS frame (no CRC) with `payload` bytes after its 7-byte header, each `fill`.
// rateIndex 7 is 22,050 Hz, 4 is 44,100 Hz.
std::string AdtsFrame(std::size_t payload, unsigned char fill, int rateIndex = 7, int channels = 1,
                      int profile = 1);
// `count` ADTS frames whose payload bytes count up from `first` (each frame tells itself apart).
std::string AdtsFrames(int count, int first = 0, int rateIndex = 7);
// One MPEG-1 layer III frame, 128 kbit/s, 44,100 Hz, joint stereo: 417 bytes.
std::string Mp3Frame(unsigned char fill);
// `count` such frames whose payloads are pseudo-random bytes, a different run for each `seed`:
// no stretch of 32 bytes recurs, in one track or across seeds (in practice).
std::string Mp3Frames(int count, unsigned seed);

// An MPEG transport stream: PAT, PMT naming `pid` with `streamType` (0x0F ADTS, 0x03 MP3),
// then `es` in PES packets of at most `pesPayload` bytes. `counter` is where the continuity
// count of the audio PID starts and is left after the last packet.
std::string TransportStream(std::string_view es, int streamType, std::size_t pesPayload = 2000,
                            int pid = 0x101, int* counter = nullptr);
// One 188-byte packet of `pid` carrying `payload` (at most 184 bytes; stuffed to fit).
std::string TsPacket(int pid, bool start, int counter, std::string_view payload);

// An ID3v2.4 tag with the packed-audio time stamp (a PRIV frame).
std::string Id3Timestamp(std::uint64_t pts);

// A minimal fMP4 initialization segment: ftyp, moov/trak with tkhd (track id), mdia/mdhd (time
// scale), hdlr "soun" and stsd with one mp4a entry (channels, sample rate, esds with `config`).
std::string Mp4Init(int trackId, int timescale, int channels, int sampleRate,
                    std::string_view config);

} // namespace sonavire::test
