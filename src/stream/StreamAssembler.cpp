#include "stream/StreamAssembler.h"

#include "cache/BodyReader.h"
#include "cache/HttpHeaders.h"
#include "stream/AesCbc.h"
#include "stream/DashManifest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace sonavire {
namespace {

constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kProbeBytes = 256 * 1024; // what a probe reads of a segment at most

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void AddNote(std::string& note, std::string_view what) {
    if (what.empty() || note.size() > 2000) {
        return;
    }
    if (!note.empty()) {
        note += "; ";
    }
    note += what;
}

// ---------------------------------------------------------------------------------------------
// Reading parts

// Passes on bytes [offset, offset + length) of what it is given (length -1: to the end).
class TWindowSink final : public TByteSink {
public:
    TWindowSink(TByteSink& out, std::int64_t offset, std::int64_t length)
        : out_(out), skip_(offset), left_(length) {}
    bool Write(const void* data, std::size_t size) override {
        auto* bytes = static_cast<const unsigned char*>(data);
        if (skip_ > 0) {
            const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(size)));
            skip_ -= static_cast<std::int64_t>(drop);
            bytes += drop;
            size -= drop;
        }
        if (size == 0) {
            return true;
        }
        if (left_ >= 0) {
            const auto take = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(size)));
            left_ -= static_cast<std::int64_t>(take);
            if (!out_.Write(bytes, take)) {
                outStopped_ = true;
                return false;
            }
            return left_ > 0;
        }
        if (!out_.Write(bytes, size)) {
            outStopped_ = true;
            return false;
        }
        return true;
    }
    bool Filled() const { return left_ == 0; }
    bool OutStopped() const { return outStopped_; }

private:
    TByteSink& out_;
    std::int64_t skip_;
    std::int64_t left_;
    bool outStopped_ = false;
};

class TCountingSink final : public TByteSink {
public:
    bool Write(const void*, std::size_t size) override {
        Bytes += static_cast<std::int64_t>(size);
        return true;
    }
    std::int64_t Bytes = 0;
};

enum class TReadStatus { Ok, Missing, Stopped, Failed };

bool HasCoding(const TCacheEntry& entry) { return !ContentCodings(entry.ContentEncoding).empty(); }

// Whether the cache holds all of the part.
bool PartPresent(TResourceLookup& lookup, const TStreamPart& part, TCacheEntry* found = nullptr) {
    TCacheEntry entry;
    if (part.Url.empty() || !lookup.Find(part.Url, entry)) {
        return false;
    }
    bool present;
    if (HasCoding(entry)) {
        present = entry.State == TEntryState::Complete && CanDecode(entry.ContentEncoding);
    } else if (part.Range.Whole()) {
        present = entry.State == TEntryState::Complete;
    } else {
        present = entry.ContiguousSize() >= part.Range.Offset + part.Range.Length;
    }
    if (present && found != nullptr) {
        *found = std::move(entry);
    }
    return present;
}

// Hands the part's bytes (its content coding undone, its range cut out) to `sink`.
TReadStatus ReadPart(TResourceLookup& lookup, const TStreamPart& part, TByteSink& sink,
                     std::string& error) {
    TCacheEntry entry;
    if (!PartPresent(lookup, part, &entry)) {
        error = "not in the cache: " + part.Url;
        return TReadStatus::Missing;
    }
    TBodyReader reader;
    if (!reader.Open(entry)) {
        error = "cannot read " + part.Url + ": " + reader.ErrorText();
        return TReadStatus::Failed;
    }
    if (HasCoding(entry)) {
        TWindowSink window(sink, part.Range.Whole() ? 0 : part.Range.Offset, part.Range.Length);
        const TCopyResult copy = CopyBody(reader, entry.ContentEncoding, window);
        if (window.OutStopped()) {
            return TReadStatus::Stopped;
        }
        if (copy.Status == TCopyStatus::Complete || (copy.Status == TCopyStatus::Stopped && window.Filled())) {
            if (!part.Range.Whole() && !window.Filled()) {
                error = "the decoded body of " + part.Url + " ends before the range does";
                return TReadStatus::Failed;
            }
            return TReadStatus::Ok;
        }
        error = "cannot decode " + part.Url + ": " + copy.Error.Text();
        return TReadStatus::Failed;
    }
    const std::int64_t begin = part.Range.Whole() ? 0 : part.Range.Offset;
    const std::int64_t end = part.Range.Whole() ? reader.Size() : begin + part.Range.Length;
    // One block for all the parts of a join (thread-local: the room keeps no other state),
    // not zeroed: each read fills what it hands on.
    thread_local std::unique_ptr<unsigned char[]> block;
    if (block == nullptr) {
        block.reset(new unsigned char[kReadBlock]);
    }
    for (std::int64_t at = begin; at < end;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(end - at, static_cast<std::int64_t>(kReadBlock)));
        const std::int64_t got = reader.ReadAt(at, block.get(), want);
        if (got <= 0) {
            error = "cannot read " + part.Url + (got < 0 ? ": " + reader.ErrorText()
                                                         : ": the file is shorter than its entry");
            return TReadStatus::Failed;
        }
        at += got;
        if (!sink.Write(block.get(), static_cast<std::size_t>(got))) {
            return at >= end ? TReadStatus::Ok : TReadStatus::Stopped;
        }
    }
    return TReadStatus::Ok;
}

// The part's bytes as a string, up to `limit`. False when missing, unreadable or larger.
bool ReadSmallPart(TResourceLookup& lookup, const TStreamPart& part, std::size_t limit,
                   std::string& bytes, std::string& error) {
    bytes.clear();
    TStringSink sink(bytes, limit + 1);
    const TReadStatus status = ReadPart(lookup, part, sink, error);
    if (status == TReadStatus::Ok && bytes.size() <= limit) {
        return true;
    }
    if (status == TReadStatus::Ok || (status == TReadStatus::Stopped && bytes.size() > limit)) {
        error = part.Url + " is larger than " + std::to_string(limit) + " bytes";
    }
    bytes.clear();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Joining: the bytes of each segment, decrypted, through the container's stage, to the sink.

class TJoiner final : public TByteSink {
public:
    TJoiner(TStreamContainer container, TByteSink& out)
        : container_(container), out_(out),
          filter_(TStreamAudio::Unknown,
                  [this](const unsigned char* data, std::size_t size) { return Emit(data, size); }),
          demuxer_([this](const unsigned char* data, std::size_t size) {
                       return filter_.Write(data, size);
                   },
                   [this] { filter_.Break(); }) {}

    // Starts a segment; `key` set: AES-128 with this key and IV.
    bool Begin(const TAesKey* key, const TAesBlock& iv) {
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

    bool Write(const void* data, std::size_t size) override {
        auto* bytes = static_cast<const unsigned char*>(data);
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

    // Ends a segment; false when it failed (decryption) or the stream stopped.
    bool End() {
        if (aes_) {
            plain_.clear();
            if (!decryptor_.Finish(plain_)) {
                error_ = decryptor_.ErrorText();
                failed_ = true;
                return false;
            }
            if (!Stage(reinterpret_cast<const unsigned char*>(plain_.data()), plain_.size())) {
                return false;
            }
        }
        if (container_ == TStreamContainer::PackedAudio && atStart_ && id3Used_ > 0) {
            // A segment shorter than a tag header: its bytes are frames (or nothing).
            atStart_ = false;
            filter_.Write(id3Head_, id3Used_);
        }
        if (container_ == TStreamContainer::PackedAudio || container_ == TStreamContainer::MpegTs) {
            filter_.Settle(); // a codec change is then told at the segment that brings it
        }
        return !Stopped();
    }

    // The end of the stream: a last frame is passed on, and what is held back for the sink.
    bool Finish() {
        if (container_ == TStreamContainer::PackedAudio || container_ == TStreamContainer::MpegTs) {
            filter_.Finish();
        }
        if (!outStopped_) {
            Flush();
        }
        return !Stopped();
    }

    // The raw bytes of an initialization segment.
    bool WriteRaw(const void* data, std::size_t size) { return Emit(static_cast<const unsigned char*>(data), size); }

    bool Stopped() const { return outStopped_ || failed_ || filter_.KeyChanged(); }
    bool OutStopped() const { return outStopped_; }
    bool KeyChanged() const { return filter_.KeyChanged(); }
    bool Failed() const { return failed_; }
    const std::string& ErrorText() const { return error_; }
    std::int64_t Written() const { return written_; }
    const TAudioFrameFilter& Filter() const { return filter_; }
    const TTsDemuxer& Demuxer() const { return demuxer_; }
    // For probes: stop after this many frames (0: never).
    void StopAfterFrames(std::int64_t frames) { stopAfter_ = frames; }

private:
    // Frames are small (a few hundred bytes): they are gathered into blocks for the sink, which
    // may make a system call of each write. Large pieces (fMP4 segments) go straight through.
    bool Emit(const unsigned char* data, std::size_t size) {
        if (stopAfter_ > 0 && filter_.Frames() + 1 >= stopAfter_) {
            outStopped_ = true;
            return false;
        }
        if (size >= kOutBlock / 4) {
            return Flush() && Deliver(data, size);
        }
        if (size > kOutBlock - outUsed_ && !Flush()) {
            return false;
        }
        std::memcpy(outBlock_.data() + outUsed_, data, size);
        outUsed_ += size;
        return true;
    }

    bool Flush() {
        const std::size_t used = outUsed_;
        outUsed_ = 0;
        return used == 0 || Deliver(outBlock_.data(), used);
    }

    bool Deliver(const unsigned char* data, std::size_t size) {
        written_ += static_cast<std::int64_t>(size);
        if (!out_.Write(data, size)) {
            outStopped_ = true;
            return false;
        }
        return true;
    }

    bool Stage(const unsigned char* data, std::size_t size) {
        switch (container_) {
        case TStreamContainer::MpegTs:
            return demuxer_.Write(data, size) && !Stopped();
        case TStreamContainer::PackedAudio:
            return Packed(data, size);
        default:
            return Emit(data, size);
        }
    }

    // Drops the ID3 tags at a segment's start, then hands the frames on.
    bool Packed(const unsigned char* data, std::size_t size) {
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
            const std::int64_t tag = Id3TagSize(id3Head_, id3Used_);
            if (tag < 0) {
                continue; // fewer than 10 bytes so far
            }
            if (tag == 0) {
                atStart_ = false;
                const std::size_t used = id3Used_;
                id3Used_ = 0;
                if (!filter_.Write(id3Head_, used)) {
                    return false;
                }
            } else {
                id3Skip_ = tag - static_cast<std::int64_t>(id3Used_);
                id3Used_ = 0; // another tag may follow
            }
        }
        return true;
    }

    static constexpr std::size_t kOutBlock = 256 * 1024;
    TStreamContainer container_;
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
    std::int64_t stopAfter_ = 0;
    std::string error_;
};

// Keys by URL, read once.
class TKeyStore {
public:
    explicit TKeyStore(TResourceLookup& lookup) : lookup_(lookup) {}
    const TAesKey* Get(const std::string& url) {
        auto it = keys_.find(url);
        if (it == keys_.end()) {
            std::optional<TAesKey> key;
            std::string bytes, error;
            if (ReadSmallPart(lookup_, {url, {}, true}, 16, bytes, error) && bytes.size() == 16) {
                key.emplace();
                std::memcpy(key->data(), bytes.data(), 16);
            }
            it = keys_.emplace(url, key).first;
        }
        return it->second ? &*it->second : nullptr;
    }

private:
    TResourceLookup& lookup_;
    std::map<std::string, std::optional<TAesKey>> keys_;
};

// Runs one segment through the joiner. Missing: not cached; Failed: unreadable or undecryptable.
TReadStatus JoinSegment(TResourceLookup& lookup, TKeyStore& keys, const TStreamSegment& segment,
                        TJoiner& joiner, std::string& error) {
    const TAesKey* key = nullptr;
    if (segment.Aes128) {
        key = keys.Get(segment.KeyUrl);
        if (key == nullptr) {
            error = "the key is not in the cache: " + segment.KeyUrl;
            return TReadStatus::Failed;
        }
    }
    if (!joiner.Begin(key, segment.Iv)) {
        error = joiner.ErrorText();
        return TReadStatus::Failed;
    }
    const TReadStatus status = ReadPart(lookup, segment, joiner, error);
    if (status == TReadStatus::Ok) {
        if (!joiner.End() && joiner.Failed()) {
            error = segment.Url + ": " + joiner.ErrorText();
            return TReadStatus::Failed;
        }
        return joiner.OutStopped() ? TReadStatus::Stopped : TReadStatus::Ok;
    }
    if (joiner.Failed()) {
        error = segment.Url + ": " + joiner.ErrorText();
        return TReadStatus::Failed;
    }
    if (status == TReadStatus::Stopped && !joiner.OutStopped()) {
        return TReadStatus::Ok; // the stage stopped: a codec change, told by the joiner
    }
    return status;
}

// The audio key of a packed or MPEG-TS segment's first frames; Unknown when none is found.
TAudioKey ProbeSegmentKey(TResourceLookup& lookup, TKeyStore& keys, const TStreamSegment& segment,
                          TStreamContainer container) {
    TCountingSink nowhere;
    TJoiner joiner(container, nowhere);
    joiner.StopAfterFrames(2);
    std::string error;
    JoinSegment(lookup, keys, segment, joiner, error);
    joiner.Finish();
    return joiner.Filter().Key();
}

// The container a segment's first bytes show.
TStreamContainer SniffContainer(std::string_view head) {
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    if (head.size() >= 189 && p[0] == 0x47 && p[188] == 0x47) {
        return TStreamContainer::MpegTs;
    }
    if (head.size() >= 8 && (head.substr(4, 4) == "ftyp" || head.substr(4, 4) == "styp" ||
                             head.substr(4, 4) == "moof" || head.substr(4, 4) == "sidx")) {
        return TStreamContainer::Fmp4;
    }
    if (head.size() >= 4 && head.substr(0, 4) == "\x1A\x45\xDF\xA3") {
        return TStreamContainer::WebM;
    }
    std::size_t at = 0;
    const std::int64_t tag = Id3TagSize(p, head.size());
    if (tag > 0) {
        at = static_cast<std::size_t>(std::min<std::int64_t>(tag, static_cast<std::int64_t>(head.size())));
    }
    std::size_t length = 0;
    TAudioKey key;
    if (at < head.size() && (ParseAdtsHeader(p + at, head.size() - at, length, key) ||
                             ParseMp3Header(p + at, head.size() - at, length, key))) {
        return TStreamContainer::PackedAudio;
    }
    if (head.size() >= 1 && p[0] == 0x47) {
        return TStreamContainer::MpegTs;
    }
    return tag > 0 ? TStreamContainer::PackedAudio : TStreamContainer::Unknown;
}

// A guess from the URL alone, for a stream none of whose segments is cached.
TStreamContainer ContainerFromUrl(std::string_view url) {
    url = url.substr(0, url.find('?'));
    if (EndsWith(url, ".ts")) {
        return TStreamContainer::MpegTs;
    }
    if (EndsWith(url, ".aac") || EndsWith(url, ".mp3")) {
        return TStreamContainer::PackedAudio;
    }
    if (EndsWith(url, ".m4s") || EndsWith(url, ".mp4") || EndsWith(url, ".m4a")) {
        return TStreamContainer::Fmp4;
    }
    if (EndsWith(url, ".webm")) {
        return TStreamContainer::WebM;
    }
    return TStreamContainer::Unknown;
}

bool IsAudioOnlyCodecs(std::string_view codecs) {
    if (codecs.empty()) {
        return true; // not said: taken as a candidate
    }
    for (const std::string_view video : {"avc", "hvc", "hev", "vp0", "vp8", "vp9", "av01", "dvh"}) {
        if (codecs.find(video) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Describing

struct TCandidate {
    int Track = 0;
    std::vector<TStreamSegment> Segments; // in time order, Start from the group's start
};

class TDescriber {
public:
    TDescriber(TResourceLookup& lookup, TStreamDescription& out) : lookup_(lookup), keys_(lookup), out_(out) {}

    int AddInit(const std::string& url, const TByteRange& range) {
        for (std::size_t i = 0; i < out_.Inits.size(); ++i) {
            if (out_.Inits[i].Url == url && out_.Inits[i].Range == range) {
                return static_cast<int>(i);
            }
        }
        TStreamPart part{url, range, false};
        part.Present = PartPresent(lookup_, part);
        out_.Inits.push_back(part);
        return static_cast<int>(out_.Inits.size()) - 1;
    }

    // Adds the segments of an HLS media playlist as a candidate of `track`.
    void AddHls(const THlsPlaylist& playlist, int track, std::vector<TCandidate>& group) {
        TCandidate candidate;
        candidate.Track = track;
        std::vector<int> mapIndex;
        for (const THlsMap& map : playlist.Maps) {
            mapIndex.push_back(AddInit(map.Url, map.Range));
        }
        for (const THlsSegment& s : playlist.Segments) {
            TStreamSegment segment;
            segment.Url = s.Url;
            segment.Range = s.Range;
            segment.Start = s.Start;
            segment.Duration = s.Duration;
            segment.Track = track;
            segment.Init = s.Map >= 0 && static_cast<std::size_t>(s.Map) < mapIndex.size()
                               ? mapIndex[static_cast<std::size_t>(s.Map)]
                               : -1;
            segment.Discontinuity = s.Discontinuity;
            switch (s.Key.Method) {
            case THlsKeyMethod::None: break;
            case THlsKeyMethod::Aes128:
                if (!s.Key.IdentityFormat || s.Key.Url.empty() || keys_.Get(s.Key.Url) == nullptr) {
                    segment.Locked = true;
                } else {
                    segment.Aes128 = true;
                    segment.KeyUrl = s.Key.Url;
                    if (s.Key.HasIv) {
                        segment.Iv = s.Key.Iv;
                    } else {
                        // The media sequence number as a 128-bit big-endian number.
                        segment.Iv.fill(0);
                        for (int i = 0; i < 8; ++i) {
                            segment.Iv[15 - static_cast<std::size_t>(i)] =
                                static_cast<unsigned char>(static_cast<std::uint64_t>(s.Sequence) >> (8 * i));
                        }
                    }
                }
                break;
            default: segment.Locked = true; break;
            }
            if (!s.Key.Url.empty()) {
                out_.MemberUrls.push_back(s.Key.Url);
            }
            segment.Present = !s.Gap; // looked up when the slot is chosen
            candidate.Segments.push_back(std::move(segment));
        }
        group.push_back(std::move(candidate));
    }

    // Chooses each time slot of a group of candidates (alternatives of one track) and appends
    // the slots to the description, their starts moved by `offset`.
    void Slots(std::vector<TCandidate>& group, double offset) {
        if (group.empty()) {
            return;
        }
        // The highest bandwidth first; its timeline sets the slots.
        std::stable_sort(group.begin(), group.end(), [&](const TCandidate& a, const TCandidate& b) {
            return Bandwidth(a) > Bandwidth(b);
        });
        std::size_t reference = 0;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (group[i].Segments.size() > group[reference].Segments.size() * 2) {
                reference = i; // a variant much shorter than another is not the timeline
            }
        }
        for (TCandidate& candidate : group) {
            for (TStreamSegment& segment : candidate.Segments) {
                out_.MemberUrls.push_back(segment.Url);
            }
        }
        std::vector<std::size_t> cursor(group.size(), 0);
        const bool firstGroup = out_.Segments.empty();
        for (std::size_t slotIndex = 0; slotIndex < group[reference].Segments.size(); ++slotIndex) {
            const TStreamSegment& slot = group[reference].Segments[slotIndex];
            const double tolerance = std::max(0.1, slot.Duration * 0.25);
            const TStreamSegment* chosen = nullptr;
            const TStreamSegment* firstPresent = nullptr;
            for (std::size_t c = 0; c < group.size(); ++c) {
                auto& segments = group[c].Segments;
                std::size_t& at = cursor[c];
                while (at < segments.size() && segments[at].Start < slot.Start - tolerance) {
                    ++at;
                }
                if (at >= segments.size() || std::fabs(segments[at].Start - slot.Start) > tolerance) {
                    continue;
                }
                TStreamSegment& candidate = segments[at];
                if (!candidate.Present || !PartPresent(lookup_, candidate) ||
                    (candidate.Init >= 0 && !out_.Inits[static_cast<std::size_t>(candidate.Init)].Present)) {
                    candidate.Present = false;
                    continue;
                }
                if (firstPresent == nullptr) {
                    firstPresent = &candidate;
                }
                if (!joining_ || Follows(candidate)) {
                    chosen = &candidate;
                    break;
                }
            }
            TStreamSegment taken = chosen != nullptr        ? *chosen
                                   : firstPresent != nullptr ? *firstPresent
                                                             : slot;
            taken.Present = chosen != nullptr || firstPresent != nullptr;
            taken.Start = slot.Start + offset;
            if (!firstGroup && slotIndex == 0) {
                taken.Discontinuity = true; // a new period
            }
            if (taken.Present) {
                ++out_.SegmentsPresent;
            }
            const bool startsJoin = out_.Segments.empty();
            if (joining_) {
                const bool joins = chosen != nullptr && (startsJoin || !taken.Discontinuity);
                if (joins) {
                    ++out_.Joinable;
                    previous_ = taken;
                } else {
                    joining_ = false;
                    if (taken.Present && chosen == nullptr) {
                        AddNote(out_.Note, "slot " + std::to_string(out_.Segments.size() + 1) +
                                               " cannot follow the one before (another codec)");
                    } else if (taken.Present) {
                        AddNote(out_.Note, "a discontinuity at slot " +
                                               std::to_string(out_.Segments.size() + 1));
                    }
                }
            }
            out_.Duration += slot.Duration;
            out_.Segments.push_back(std::move(taken));
        }
    }

    TStreamContainer Container = TStreamContainer::Unknown;

private:
    std::int64_t Bandwidth(const TCandidate& c) const {
        return out_.Tracks[static_cast<std::size_t>(c.Track)].Bandwidth;
    }

    // Whether `next` can follow the slot chosen before it.
    bool Follows(const TStreamSegment& next) {
        if (out_.Segments.empty()) {
            return true;
        }
        const TStreamSegment& before = previous_;
        if (next.Track == before.Track && next.Init == before.Init) {
            return true;
        }
        if (Container == TStreamContainer::Fmp4 || Container == TStreamContainer::WebM) {
            if (next.Init == before.Init) {
                return true;
            }
            const TAudioKey a = InitKey(before.Init);
            const TAudioKey b = InitKey(next.Init);
            return a.Known() && a == b;
        }
        const TAudioKey a = SegmentKey(before);
        const TAudioKey b = SegmentKey(next);
        return a.Known() && a == b;
    }

    TAudioKey InitKey(int init) {
        if (init < 0) {
            return {};
        }
        auto it = initKeys_.find(init);
        if (it == initKeys_.end()) {
            std::string bytes, error;
            TAudioKey key;
            if (ReadSmallPart(lookup_, out_.Inits[static_cast<std::size_t>(init)], kMaxInitBytes, bytes, error)) {
                key = Container == TStreamContainer::WebM ? WebmInitKey(bytes) : Mp4InitKey(bytes);
            }
            it = initKeys_.emplace(init, key).first;
        }
        return it->second;
    }

public:
    TAudioKey SegmentKey(const TStreamSegment& segment) {
        const std::string id = segment.Url + "#" + std::to_string(segment.Range.Offset);
        auto it = segmentKeys_.find(id);
        if (it == segmentKeys_.end()) {
            it = segmentKeys_.emplace(id, ProbeSegmentKey(lookup_, keys_, segment, Container)).first;
        }
        return it->second;
    }
    TAudioKey InitKeyOf(int init) { return InitKey(init); }
    TKeyStore& Keys() { return keys_; }

private:
    TResourceLookup& lookup_;
    TKeyStore keys_;
    TStreamDescription& out_;
    bool joining_ = true;
    TStreamSegment previous_;
    std::map<int, TAudioKey> initKeys_;
    std::map<std::string, TAudioKey> segmentKeys_;
};

// The first bytes of the first cached segment of the candidates, for sniffing.
bool FirstSegmentHead(TResourceLookup& lookup, TKeyStore& keys,
                      const std::vector<TCandidate>& group, std::string& head) {
    for (const TCandidate& candidate : group) {
        for (const TStreamSegment& segment : candidate.Segments) {
            if (!segment.Present || segment.Locked || !PartPresent(lookup, segment)) {
                continue;
            }
            TStringSink sink(head, kProbeBytes);
            TJoiner joiner(TStreamContainer::Unknown, sink);
            std::string error;
            const TAesKey* key = segment.Aes128 ? keys.Get(segment.KeyUrl) : nullptr;
            if (segment.Aes128 && key == nullptr) {
                continue;
            }
            if (!joiner.Begin(key, segment.Iv)) {
                continue;
            }
            if (ReadPart(lookup, segment, joiner, error) == TReadStatus::Ok && segment.Aes128) {
                joiner.End(); // the last block, held back for its padding
            }
            joiner.Finish();
            return !head.empty();
        }
    }
    return false;
}

bool LoadHls(const TPlaylistResource& playlist, TResourceLookup& lookup, TStreamDescription& out,
             std::string& error) {
    THlsPlaylist parsed;
    if (!ParseHlsPlaylist(playlist.Body, playlist.Url, parsed, error)) {
        return false;
    }
    AddNote(out.Note, parsed.Warning);
    TDescriber describer(lookup, out);
    std::vector<TCandidate> group;
    bool live = false;
    if (!parsed.Master) {
        out.Tracks.push_back({playlist.Url, 0, {}});
        describer.AddHls(parsed, 0, group);
        live = !parsed.EndList && parsed.PlaylistType != "VOD";
    } else {
        // The candidates: audio renditions of their own when there are any (the variants then
        // carry the picture), those of one language and name (the default one's), each as
        // fast as the fastest variant using its group; else the audio-only variants, or all
        // variants when none is (the audio is taken out of their transport streams).
        struct TSource {
            std::string Url;
            std::int64_t Bandwidth;
            std::string Codecs;
        };
        std::vector<TSource> sources;
        const THlsRendition* chosen = nullptr;
        for (const THlsRendition& rendition : parsed.Renditions) {
            if (rendition.Type == "AUDIO" && !rendition.Url.empty() &&
                (chosen == nullptr || (rendition.Default && !chosen->Default))) {
                chosen = &rendition;
            }
        }
        if (chosen != nullptr) {
            for (const THlsRendition& rendition : parsed.Renditions) {
                if (rendition.Type != "AUDIO" || rendition.Url.empty() ||
                    rendition.Name != chosen->Name || rendition.Language != chosen->Language) {
                    continue;
                }
                std::int64_t bandwidth = 0;
                for (const THlsVariant& variant : parsed.Variants) {
                    if (variant.AudioGroup == rendition.GroupId) {
                        bandwidth = std::max(bandwidth, variant.Bandwidth);
                    }
                }
                sources.push_back({rendition.Url, bandwidth, {}});
            }
        } else {
            bool anyAudioOnly = false;
            for (const THlsVariant& variant : parsed.Variants) {
                anyAudioOnly = anyAudioOnly || IsAudioOnlyCodecs(variant.Codecs);
            }
            for (const THlsVariant& variant : parsed.Variants) {
                if (!anyAudioOnly || IsAudioOnlyCodecs(variant.Codecs)) {
                    sources.push_back({variant.Url, variant.Bandwidth, variant.Codecs});
                }
            }
        }
        bool anyLoaded = false;
        for (const TSource& source : sources) {
            out.MemberUrls.push_back(source.Url);
            TCacheEntry entry;
            std::string body, why;
            THlsPlaylist media;
            if (!lookup.Find(source.Url, entry) || !ReadPlaylistBody(entry, body, why) ||
                !ParseHlsPlaylist(body, source.Url, media, why) || media.Master) {
                continue;
            }
            const int track = static_cast<int>(out.Tracks.size());
            out.Tracks.push_back({source.Url, source.Bandwidth, source.Codecs});
            describer.AddHls(media, track, group);
            live = live || (!media.EndList && media.PlaylistType != "VOD");
            anyLoaded = true;
        }
        if (!anyLoaded) {
            AddNote(out.Note, "no variant playlist is in the cache");
        }
    }
    // The container: fMP4 when the segments have an initialization segment, else their bytes.
    bool anyMap = false;
    for (const TCandidate& c : group) {
        for (const TStreamSegment& s : c.Segments) {
            anyMap = anyMap || s.Init >= 0;
        }
    }
    std::string head;
    if (anyMap) {
        describer.Container = TStreamContainer::Fmp4;
    } else if (FirstSegmentHead(lookup, describer.Keys(), group, head)) {
        describer.Container = SniffContainer(head);
    }
    if (describer.Container == TStreamContainer::Unknown && !group.empty() && !group[0].Segments.empty()) {
        describer.Container = ContainerFromUrl(group[0].Segments[0].Url);
    }
    out.Container = describer.Container;
    describer.Slots(group, 0);
    if (live) {
        out.State = TStreamState::Live;
    }
    // The codec, as far as the first joinable part tells.
    if (!out.Segments.empty() && out.Segments[0].Present) {
        if (out.Container == TStreamContainer::Fmp4) {
            out.Audio = describer.InitKeyOf(out.Segments[0].Init).Audio;
        } else if (out.Container == TStreamContainer::PackedAudio ||
                   out.Container == TStreamContainer::MpegTs) {
            out.Audio = describer.SegmentKey(out.Segments[0]).Audio;
        }
    }
    return true;
}

bool LoadDash(const TPlaylistResource& playlist, TResourceLookup& lookup, TStreamDescription& out,
              std::string& error) {
    TDashManifest manifest;
    if (!ParseDashManifest(playlist.Body, playlist.Url, manifest, error)) {
        return false;
    }
    AddNote(out.Note, manifest.Warning);
    TDescriber describer(lookup, out);
    bool webm = false, mp4 = false;
    std::vector<std::vector<TCandidate>> groups;
    std::vector<double> offsets;
    for (const TDashPeriod& period : manifest.Periods) {
        if (period.AudioSets.empty()) {
            continue;
        }
        // The adaptation set whose first segments the cache holds most of; the first on a tie.
        const TDashAdaptationSet* best = &period.AudioSets[0];
        std::size_t bestCount = 0;
        if (period.AudioSets.size() > 1) {
            for (const TDashAdaptationSet& set : period.AudioSets) {
                std::size_t count = 0;
                for (const TDashRepresentation& rep : set.Representations) {
                    for (std::size_t i = 0; i < rep.Segments.size() && i < 3; ++i) {
                        count += PartPresent(lookup, {rep.Segments[i].Url, rep.Segments[i].Range, false}) ? 1 : 0;
                    }
                }
                if (count > bestCount) {
                    best = &set;
                    bestCount = count;
                }
            }
        }
        std::vector<TCandidate> group;
        for (const TDashRepresentation& rep : best->Representations) {
            const int track = static_cast<int>(out.Tracks.size());
            out.Tracks.push_back({playlist.Url, rep.Bandwidth, rep.Codecs});
            webm = webm || rep.MimeType == "audio/webm";
            mp4 = mp4 || rep.MimeType != "audio/webm";
            TCandidate candidate;
            candidate.Track = track;
            const int init = rep.HasInit ? describer.AddInit(rep.Init.Url, rep.Init.Range) : -1;
            if (rep.HasInit) {
                out.MemberUrls.push_back(rep.Init.Url);
            }
            for (const TDashSegment& s : rep.Segments) {
                TStreamSegment segment;
                segment.Url = s.Url;
                segment.Range = s.Range;
                segment.Start = s.Start;
                segment.Duration = s.Duration;
                segment.Track = track;
                segment.Init = init;
                segment.Locked = rep.Protected;
                segment.Present = true;
                candidate.Segments.push_back(std::move(segment));
            }
            group.push_back(std::move(candidate));
        }
        groups.push_back(std::move(group));
        offsets.push_back(period.Start);
    }
    describer.Container = webm && !mp4 ? TStreamContainer::WebM : TStreamContainer::Fmp4;
    out.Container = describer.Container;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        describer.Slots(groups[g], offsets[g]);
    }
    if (manifest.Dynamic) {
        out.State = TStreamState::Live;
    }
    if (!out.Segments.empty() && out.Segments[0].Present) {
        out.Audio = describer.InitKeyOf(out.Segments[0].Init).Audio;
    }
    if (manifest.Periods.empty() || groups.empty()) {
        AddNote(out.Note, "the manifest has no audio representation");
    }
    return true;
}

} // namespace

std::string_view StreamKindName(TStreamKind kind) {
    switch (kind) {
    case TStreamKind::Hls: return "hls";
    case TStreamKind::Dash: return "dash";
    default: return {};
    }
}

std::string_view StreamContainerName(TStreamContainer container) {
    switch (container) {
    case TStreamContainer::Fmp4: return "fmp4";
    case TStreamContainer::WebM: return "webm";
    case TStreamContainer::PackedAudio: return "packed-audio";
    case TStreamContainer::MpegTs: return "mpeg-ts";
    default: return "unknown";
    }
}

std::string_view StreamStateName(TStreamState state) {
    switch (state) {
    case TStreamState::Complete: return "complete";
    case TStreamState::Live: return "live";
    default: return "partial";
    }
}

std::string TStreamDescription::Extension() const {
    switch (Container) {
    case TStreamContainer::Fmp4: return ".m4a";
    case TStreamContainer::WebM: return ".webm";
    case TStreamContainer::PackedAudio:
    case TStreamContainer::MpegTs:
        return Audio == TStreamAudio::Aac ? ".aac" : Audio == TStreamAudio::Mp3 ? ".mp3" : "";
    default: return {};
    }
}

const TStreamPart* TStreamDescription::TagPart() const {
    if (Segments.empty()) {
        return nullptr;
    }
    const int init = Segments[0].Init;
    if (init >= 0 && static_cast<std::size_t>(init) < Inits.size()) {
        return &Inits[static_cast<std::size_t>(init)];
    }
    return &Segments[0];
}

TStreamKind PlaylistKind(std::string_view contentType, std::string_view head) {
    if (IsHlsPlaylist(contentType, head)) {
        return TStreamKind::Hls;
    }
    if (IsDashManifest(contentType, head)) {
        return TStreamKind::Dash;
    }
    return TStreamKind::None;
}

bool ReadPlaylistBody(const TCacheEntry& entry, std::string& body, std::string& error) {
    body.clear();
    if (entry.State != TEntryState::Complete) {
        error = "the playlist is not all in the cache";
        return false;
    }
    TBodyReader reader;
    if (!reader.Open(entry)) {
        error = reader.ErrorText();
        return false;
    }
    TStringSink sink(body, kMaxPlaylistBytes + 1);
    const TCopyResult copy = CopyBody(reader, entry.ContentEncoding, sink);
    if (body.size() > kMaxPlaylistBytes) {
        body.clear();
        error = "the playlist is larger than " + std::to_string(kMaxPlaylistBytes) + " bytes";
        return false;
    }
    if (copy.Status != TCopyStatus::Complete) {
        body.clear();
        error = "cannot read the playlist: " + copy.Error.Text();
        return false;
    }
    return true;
}

TStreamDescription DescribeStream(const TPlaylistResource& playlist, TResourceLookup& lookup,
                                  std::string& error) {
    TStreamDescription out;
    error.clear();
    out.Url = playlist.Url;
    const TStreamKind kind = PlaylistKind(playlist.ContentType, std::string_view(playlist.Body).substr(0, 1024));
    if (kind == TStreamKind::None) {
        error = "not a playlist";
        return out;
    }
    const bool loaded = kind == TStreamKind::Hls ? LoadHls(playlist, lookup, out, error)
                                                 : LoadDash(playlist, lookup, out, error);
    if (!loaded) {
        TStreamDescription none;
        none.Url = playlist.Url;
        return none;
    }
    out.Kind = kind;
    for (const TStreamSegment& segment : out.Segments) {
        out.Encrypted = out.Encrypted || (segment.Present && segment.Locked);
    }
    for (const TStreamPart& init : out.Inits) {
        out.MemberUrls.push_back(init.Url);
    }
    std::sort(out.MemberUrls.begin(), out.MemberUrls.end());
    out.MemberUrls.erase(std::unique(out.MemberUrls.begin(), out.MemberUrls.end()), out.MemberUrls.end());
    if (out.State != TStreamState::Live) {
        out.State = !out.Segments.empty() && out.Joinable == out.Segments.size()
                        ? TStreamState::Complete
                        : TStreamState::Partial;
    }
    return out;
}

TAssembleResult AssembleStream(const TStreamDescription& stream, TResourceLookup& lookup,
                               TByteSink& sink) {
    TAssembleResult result;
    if (stream.Encrypted) {
        result.Status = TAssembleStatus::Encrypted;
        result.Error = ReaderError(TErrorCode::Encrypted,
                                   "the stream is encrypted in a way that cannot be undone here");
        return result;
    }
    if (stream.Joinable == 0) {
        result.Error = stream.Segments.empty()
                           ? ReaderError(TErrorCode::Other, "the stream has no segment")
                           : ReaderError(TErrorCode::NotFound,
                                         "the stream's first segment is not in the cache");
        return result;
    }
    if (stream.Container == TStreamContainer::Unknown) {
        result.Error =
            ReaderError(TErrorCode::Unsupported, "the segments hold no format this program joins");
        return result;
    }
    TJoiner joiner(stream.Container, sink);
    TKeyStore keys(lookup);
    const int firstInit = stream.Segments[0].Init;
    if (firstInit >= 0 && (stream.Container == TStreamContainer::Fmp4 || stream.Container == TStreamContainer::WebM)) {
        std::string error;
        // The initialization segment goes first, as it is.
        class TRawSink final : public TByteSink {
        public:
            explicit TRawSink(TJoiner& joiner) : joiner_(joiner) {}
            bool Write(const void* data, std::size_t size) override { return joiner_.WriteRaw(data, size); }

        private:
            TJoiner& joiner_;
        } raw(joiner);
        const TReadStatus status =
            ReadPart(lookup, stream.Inits[static_cast<std::size_t>(firstInit)], raw, error);
        if (status != TReadStatus::Ok) {
            result.Status = status == TReadStatus::Stopped ? TAssembleStatus::Stopped : TAssembleStatus::Failed;
            result.Error = ReaderError(TErrorCode::Other, error);
            result.BytesWritten = joiner.Written();
            return result;
        }
    }
    std::string stopReason;
    bool stopped = false;
    for (std::size_t i = 0; i < stream.Joinable && i < stream.Segments.size(); ++i) {
        std::string error;
        const TReadStatus status = JoinSegment(lookup, keys, stream.Segments[i], joiner, error);
        if (status == TReadStatus::Stopped) {
            stopped = true;
            break;
        }
        if (joiner.KeyChanged()) {
            stopReason = "the codec changes in segment " + std::to_string(i + 1);
            break;
        }
        if (status != TReadStatus::Ok) {
            stopReason = "segment " + std::to_string(i + 1) + ": " + error;
            break;
        }
        ++result.SegmentsJoined;
    }
    if (!stopped && !joiner.Finish() && joiner.OutStopped()) {
        stopped = true;
    }
    result.BytesWritten = joiner.Written();
    result.Audio = joiner.Filter().Key().Audio;
    if (result.Audio == TStreamAudio::Unknown) {
        result.Audio = stream.Audio;
    }
    result.SkippedBytes = joiner.Filter().Skipped() + joiner.Demuxer().SkippedBytes() +
                          joiner.Demuxer().Errors() * 188;
    if (stopped) {
        result.Status = TAssembleStatus::Stopped;
        return result;
    }
    const bool audioStream = stream.Container == TStreamContainer::PackedAudio ||
                             stream.Container == TStreamContainer::MpegTs;
    if (audioStream && joiner.Filter().Frames() == 0) {
        result.Status = TAssembleStatus::Failed;
        result.Error = ReaderError(TErrorCode::Other, stopReason.empty()
                                                          ? "the segments hold no audio frame"
                                                          : stopReason);
        return result;
    }
    if (!stopReason.empty()) {
        result.Status = TAssembleStatus::Partial;
        result.Error = ReaderError(TErrorCode::Other, stopReason);
    } else if (result.SegmentsJoined < stream.Segments.size()) {
        result.Status = TAssembleStatus::Partial;
        result.Error = ReaderError(
            TErrorCode::Other, "joined " + std::to_string(result.SegmentsJoined) + " of " +
                                   std::to_string(stream.Segments.size()) + " segments" +
                                   (stream.Note.empty() ? std::string() : ": " + stream.Note));
    } else if (stream.State == TStreamState::Live) {
        result.Status = TAssembleStatus::Partial;
        result.Error = ReaderError(TErrorCode::Other, "a live stream: more segments may come");
    } else {
        result.Status = TAssembleStatus::Complete;
    }
    return result;
}

std::int64_t AssembledSize(const TStreamDescription& stream, TResourceLookup& lookup) {
    if (stream.Encrypted || stream.Joinable == 0) {
        return -1;
    }
    if (stream.Container == TStreamContainer::Fmp4 || stream.Container == TStreamContainer::WebM) {
        // The parts as they are, when none needs decoding or decrypting.
        std::int64_t total = 0;
        bool simple = true;
        auto add = [&](const TStreamPart& part) {
            TCacheEntry entry;
            if (!simple || !PartPresent(lookup, part, &entry) || HasCoding(entry)) {
                simple = false;
                return;
            }
            if (part.Range.Whole()) {
                const std::int64_t size = entry.ContiguousSize();
                simple = size >= 0;
                total += size;
            } else {
                total += part.Range.Length;
            }
        };
        if (stream.Segments[0].Init >= 0) {
            add(stream.Inits[static_cast<std::size_t>(stream.Segments[0].Init)]);
        }
        for (std::size_t i = 0; i < stream.Joinable && simple; ++i) {
            simple = !stream.Segments[i].Aes128;
            add(stream.Segments[i]);
        }
        if (simple) {
            return total;
        }
    }
    TCountingSink counter;
    const TAssembleResult result = AssembleStream(stream, lookup, counter);
    return result.Status == TAssembleStatus::Failed || result.Status == TAssembleStatus::Encrypted
               ? -1
               : counter.Bytes;
}

} // namespace sonavire
