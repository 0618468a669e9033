/*
 * Joins segments into a sink by passing their bytes through a chain: AES decryption when there is
 * a key, then the framing's stage (demuxer, ID3 dropping or nothing), the frame filter for framed
 * audio, and a block buffer in front of the sink. Each segment needs Begin, Write as often as
 * bytes arrive, then End; Finish comes once after the last segment. Decryption, tag and demuxer
 * state start afresh with each segment, while the filter and the block buffer carry on across
 * them. JoinSegment runs this order for one segment, and ProbeSegmentKey uses it with a counting
 * sink to learn a segment's audio key.
 */
#include "stream/StreamJoiner.h"

#include <algorithm>
#include <cstring>

namespace sonavire {

// The callbacks hold `this`, so a joiner must stay where it was built: in a copied or moved one
// they would still reach the old object.
TJoiner::TJoiner(TStreamFraming framing, TByteSink& out)
    : framing_(framing), out_(out),
      filter_(TAudioCodec::Unknown,
              [this](const unsigned char* data, std::size_t size) { return Emit(data, size); }),
      demuxer_(
          [this](const unsigned char* data, std::size_t size) { return filter_.Write(data, size); },
          [this] { filter_.Break(); }) {}

bool TJoiner::Begin(const TAesKey* key, const TAesBlock& iv) {
    aes_ = key != nullptr;
    id3Used_ = 0;
    id3Skip_ = 0;
    atStart_ = true;
    demuxer_.Restart();
    if (aes_ && !decryptor_.Start(*key, iv)) {
        error_ = decryptor_.ErrorText();
        return false;
    }
    return true;
}

bool TJoiner::Write(const void* data, std::size_t size) {
    auto* bytes = static_cast<const unsigned char*>(data);
    // Counts the bytes as they arrive, before decryption, while written_ counts what goes to the
    // sink.
    taken_ += static_cast<std::int64_t>(size);
    if (!aes_) {
        return Stage(bytes, size);
    }
    plain_.clear();
    if (!decryptor_.Update(bytes, size, plain_)) {
        error_ = decryptor_.ErrorText();
        failed_ = true;
        return false;
    }
    return Stage(reinterpret_cast<const unsigned char*>(plain_.data()), plain_.size());
}

bool TJoiner::End() {
    if (aes_) {
        plain_.clear();
        // Finishing the decryption can release last plain bytes. They must pass the stage before
        // the held tag header is looked at below, since they may complete it.
        if (!decryptor_.Finish(plain_)) {
            error_ = decryptor_.ErrorText();
            failed_ = true;
            return false;
        }
        if (!Stage(reinterpret_cast<const unsigned char*>(plain_.data()), plain_.size())) {
            return false;
        }
    }
    if (framing_ == TStreamFraming::AudioFrames && atStart_ && id3Used_ > 0) {
        // A segment shorter than a tag header: its bytes are frames (or nothing).
        atStart_ = false;
        filter_.Write(id3Head_, id3Used_);
    }
    if (framing_ != TStreamFraming::AsIs) {
        filter_.Settle(); // a codec change is then told at the segment that brings it
    }
    return !Stopped();
}

bool TJoiner::Finish() {
    if (framing_ != TStreamFraming::AsIs) {
        // The filter may still hand out frames here, so the block buffer is flushed after it, and
        // not at all once the output has stopped.
        filter_.Finish();
    }
    if (!outStopped_) {
        Flush();
    }
    return !Stopped();
}

// Frames are small (a few hundred bytes): they are gathered into blocks for the sink, which
// may make a system call of each write. Large pieces (fMP4 segments) go straight through.
bool TJoiner::Emit(const unsigned char* data, std::size_t size) {
    // With a limit of 2, the first call that finds Frames() at 1 or more ends the run, and the
    // data at hand is not delivered.
    if (stopAfter_ > 0 && filter_.Frames() + 1 >= stopAfter_) {
        outStopped_ = true;
        return false;
    }
    if (size >= kOutBlock / 4) {
        // The gathered block goes out first, or these bytes would overtake the frames written
        // before them.
        return Flush() && Deliver(data, size);
    }
    // A piece that gets here is below a quarter of a block, so it fits once the block has been
    // emptied.
    if (size > kOutBlock - outUsed_ && !Flush()) {
        return false;
    }
    std::memcpy(outBlock_.data() + outUsed_, data, size);
    outUsed_ += size;
    return true;
}

bool TJoiner::Flush() {
    const std::size_t used = outUsed_;
    // Reset before delivering, so a block the sink refuses is not offered again by a later flush.
    outUsed_ = 0;
    return used == 0 || Deliver(outBlock_.data(), used);
}

bool TJoiner::Deliver(const unsigned char* data, std::size_t size) {
    written_ += static_cast<std::int64_t>(size);
    if (!out_.Write(data, size)) {
        outStopped_ = true;
        return false;
    }
    return true;
}

bool TJoiner::Stage(const unsigned char* data, std::size_t size) {
    switch (framing_) {
    case TStreamFraming::TransportStream:
        return demuxer_.Write(data, size) && !Stopped();
    case TStreamFraming::AudioFrames:
        return Packed(data, size);
    default:
        return Emit(data, size);
    }
}

// Drops the ID3 tags at a segment's start, then hands the frames on.
bool TJoiner::Packed(const unsigned char* data, std::size_t size) {
    // Goes through up to three phases, whose state lasts between calls because a tag may be split
    // anywhere: skip the rest of a known tag, gather the next possible tag header, and, once no
    // tag is found, pass everything to the filter.
    while (size > 0) {
        if (id3Skip_ > 0) {
            const auto drop = static_cast<std::size_t>(
                std::min<std::int64_t>(id3Skip_, static_cast<std::int64_t>(size)));
            id3Skip_ -= static_cast<std::int64_t>(drop);
            data += drop;
            size -= drop;
            continue;
        }
        if (!atStart_) {
            return filter_.Write(data, size);
        }
        const std::size_t take = std::min(size, sizeof(id3Head_) - id3Used_);
        std::memcpy(id3Head_ + id3Used_, data, take);
        id3Used_ += take;
        data += take;
        size -= take;
        const std::int64_t tag = Id3v2TagSize(id3Head_, id3Used_);
        if (tag < 0) {
            continue; // fewer than 10 bytes so far
        }
        if (tag == 0) {
            atStart_ = false;
            // The gathered bytes turned out to be audio, so they go to the filter before the rest
            // of the data.
            const std::size_t used = id3Used_;
            id3Used_ = 0;
            if (!filter_.Write(id3Head_, used)) {
                return false;
            }
        } else {
            // The gathered header is part of the tag: a 73-byte tag with 10 bytes held leaves 63
            // to skip.
            id3Skip_ = tag - static_cast<std::int64_t>(id3Used_);
            id3Used_ = 0; // another tag may follow
        }
    }
    return true;
}

TPartStatus JoinSegment(TResourceLookup& lookup, TKeyStore& keys, const TStreamSegment& segment,
                        TJoiner& joiner, std::string& error) {
    const TAesKey* key = nullptr;
    if (segment.Aes128) {
        key = keys.Get(segment.KeyUrl);
        // Checked before the joiner starts, so a missing key fails the segment without any of its
        // bytes being read.
        if (key == nullptr) {
            error = "the key is not in the cache: " + segment.KeyUrl;
            return TPartStatus::Failed;
        }
    }
    if (!joiner.Begin(key, segment.Iv)) {
        error = joiner.ErrorText();
        return TPartStatus::Failed;
    }
    const TPartStatus status = ReadPart(lookup, segment, joiner, error);
    if (status == TPartStatus::Ok) {
        // End also returns false when the output or the filter has merely stopped; only Failed()
        // makes it an error.
        if (!joiner.End() && joiner.Failed()) {
            error = segment.Url + ": " + joiner.ErrorText();
            return TPartStatus::Failed;
        }
        return joiner.OutStopped() ? TPartStatus::Stopped : TPartStatus::Ok;
    }
    // A failure inside the joiner reaches ReadPart only as a refused write, so the joiner's own
    // text replaces its error.
    if (joiner.Failed()) {
        error = segment.Url + ": " + joiner.ErrorText();
        return TPartStatus::Failed;
    }
    if (status == TPartStatus::Stopped && !joiner.OutStopped()) {
        return TPartStatus::Ok; // the stage stopped: a codec change, told by the joiner
    }
    return status;
}

TAudioKey ProbeSegmentKey(TResourceLookup& lookup, TKeyStore& keys, const TStreamSegment& segment,
                          TStreamFraming framing) {
    TCountingSink nowhere;
    TJoiner joiner(framing, nowhere);
    joiner.StopAfterFrames(2);
    std::string error;
    // The status and error are dropped on purpose of the result: the key is whatever the filter
    // has recognized by then, even if reading ended early.
    JoinSegment(lookup, keys, segment, joiner, error);
    joiner.Finish();
    return joiner.Filter().Key();
}

} // namespace sonavire
