// Joining: the bytes of each segment, decrypted, through the stage of the container's framing
// (as they are; ID3 tags dropped and whole frames; the audio out of a transport stream), to the
// sink, gathered into large writes. Internal to the stream room.
#pragma once

#include "cache/BodyCopy.h"
#include "stream/AesCbc.h"
#include "stream/StreamContainers.h"
#include "stream/StreamMedia.h"
#include "stream/StreamParts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sonavire {

class TJoiner final : public TByteSink {
public:
    TJoiner(TStreamFraming framing, TByteSink& out);

    // Starts a segment; `key` set: AES-128 with this key and IV.
    bool Begin(const TAesKey* key, const TAesBlock& iv);
    bool Write(const void* data, std::size_t size) override;
    // Ends a segment; false when it failed (decryption) or the stream stopped.
    bool End();
    // The end of the stream: a last frame is passed on, and what is held back for the sink.
    bool Finish();

    // The raw bytes of an initialization segment.
    bool WriteRaw(const void* data, std::size_t size) {
        return Emit(static_cast<const unsigned char*>(data), size);
    }

    bool Stopped() const { return outStopped_ || failed_ || filter_.KeyChanged(); }
    bool OutStopped() const { return outStopped_; }
    bool KeyChanged() const { return filter_.KeyChanged(); }
    bool Failed() const { return failed_; }
    const std::string& ErrorText() const { return error_; }
    std::int64_t Written() const { return written_; }
    // The segments' bytes taken in (as stored: before decryption).
    std::int64_t Taken() const { return taken_; }
    const TAudioFrameFilter& Filter() const { return filter_; }
    const TTsDemuxer& Demuxer() const { return demuxer_; }
    // For probes: stop after this many frames (0: never).
    void StopAfterFrames(std::int64_t frames) { stopAfter_ = frames; }

private:
    bool Emit(const unsigned char* data, std::size_t size);
    bool Flush();
    bool Deliver(const unsigned char* data, std::size_t size);
    bool Stage(const unsigned char* data, std::size_t size);
    bool Packed(const unsigned char* data, std::size_t size);

    static constexpr std::size_t kOutBlock = 256 * 1024;
    TStreamFraming framing_;
    TByteSink& out_;
    std::vector<unsigned char> outBlock_ = std::vector<unsigned char>(kOutBlock);
    std::size_t outUsed_ = 0;
    TAudioFrameFilter filter_;
    TTsDemuxer demuxer_;
    TAes128CbcDecryptor decryptor_;
    bool aes_ = false;
    std::string plain_;
    unsigned char id3Head_[10];
    std::size_t id3Used_ = 0;
    std::int64_t id3Skip_ = 0;
    bool atStart_ = true;
    bool outStopped_ = false;
    bool failed_ = false;
    std::int64_t written_ = 0;
    std::int64_t taken_ = 0;
    std::int64_t stopAfter_ = 0;
    std::string error_;
};

// Runs one segment through the joiner. Missing: not cached; Failed: unreadable or undecryptable.
TPartStatus JoinSegment(TResourceLookup& lookup, TKeyStore& keys, const TStreamSegment& segment,
                        TJoiner& joiner, std::string& error);

// The audio key of the first frames of a segment of this framing (AudioFrames or
// TransportStream); Unknown when none is found.
TAudioKey ProbeSegmentKey(TResourceLookup& lookup, TKeyStore& keys, const TStreamSegment& segment,
                          TStreamFraming framing);

} // namespace sonavire
