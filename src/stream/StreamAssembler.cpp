#include "stream/StreamAssembler.h"

#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "stream/DashManifest.h"
#include "stream/DashStream.h"
#include "stream/HlsStream.h"
#include "stream/StreamJoiner.h"
#include "stream/StreamParts.h"
#include "stream/StreamSlots.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace sonavire {
namespace {

// The parts of a join as they are taken: each may be taken once, and the bytes taken may not
// pass kMaxJoinRatio times the bytes the cache holds of them (each resource counted as far as
// its parts reach into it: the largest end of its ranges, or the whole body).
class TJoinTally {
public:
    // False when the part was taken before.
    bool Take(const TStreamPart& part) {
        return seen_.insert({part.Url, part.Range.Offset, part.Range.Length}).second;
    }
    // The part gave `bytes`.
    void Count(const TStreamPart& part, std::int64_t bytes) {
        joined_ += bytes;
        const std::int64_t end = part.Range.Whole() ? bytes : part.Range.Offset + bytes;
        std::int64_t& extent = extents_[part.Url];
        if (end > extent) {
            held_ += end - extent;
            extent = end;
        }
    }
    bool Over() const { return joined_ > kMaxJoinRatio * held_; }
    TError OverError() const {
        return ReaderError(TErrorCode::TooLarge, "the stream's parts would join to more than " +
                                                     std::to_string(kMaxJoinRatio) + " times the " +
                                                     std::to_string(held_) +
                                                     " bytes the cache holds of them");
    }
    static TError Again(std::size_t slot) {
        return ReaderError(TErrorCode::TooLarge, "segment " + std::to_string(slot + 1) +
                                                     " is a part joined before: a stream joins "
                                                     "each part once");
    }

private:
    struct TKey {
        std::string_view Url;
        std::int64_t Offset, Length;
        friend bool operator==(const TKey&, const TKey&) = default;
    };
    struct THash {
        std::size_t operator()(const TKey& k) const {
            return std::hash<std::string_view>()(k.Url) ^
                   (std::hash<std::int64_t>()(k.Offset) * 31 + std::hash<std::int64_t>()(k.Length));
        }
    };
    std::unordered_set<TKey, THash> seen_;
    std::unordered_map<std::string_view, std::int64_t> extents_;
    std::int64_t joined_ = 0, held_ = 0;
};

// The first initialization segment when the joined file starts with it; else null.
const TStreamPart* JoinedInit(const TStreamDescription& stream) {
    const int init = stream.Segments.empty() ? -1 : stream.Segments[0].Init;
    return init >= 0 && static_cast<std::size_t>(init) < stream.Inits.size() &&
                   ContainerRow(stream.Container).InitSegment
               ? &stream.Inits[static_cast<std::size_t>(init)]
               : nullptr;
}

// Whether the join stays within kMaxJoinRatio, as far as the parts' sizes tell without reading
// them (a part stored with a content coding is counted by AssembleStream as it is read).
TError JoinBound(const TStreamDescription& stream, TResourceLookup& lookup) {
    TJoinTally tally;
    const auto count = [&](const TStreamPart& part) {
        TCacheEntry entry;
        if (!part.Range.Whole()) {
            tally.Count(part, part.Range.Length);
        } else if (lookup.Find(part.Url, entry) && !HasCoding(entry)) {
            tally.Count(part, std::max<std::int64_t>(entry.ContiguousSize(), 0));
        }
    };
    if (const TStreamPart* init = JoinedInit(stream)) {
        tally.Take(*init);
        count(*init);
    }
    for (std::size_t i = 0; i < stream.Joinable && i < stream.Segments.size(); ++i) {
        if (!tally.Take(stream.Segments[i])) {
            return TJoinTally::Again(i);
        }
        count(stream.Segments[i]);
    }
    return tally.Over() ? tally.OverError() : TError{};
}

} // namespace

std::string_view StreamKindName(TStreamKind kind) {
    switch (kind) {
    case TStreamKind::Hls:
        return "hls";
    case TStreamKind::Dash:
        return "dash";
    case TStreamKind::Segments:
        return "segments";
    case TStreamKind::Pieces:
        return "pieces";
    default:
        return {};
    }
}

std::string_view StreamStateName(TStreamState state) {
    switch (state) {
    case TStreamState::Complete:
        return "complete";
    case TStreamState::Live:
        return "live";
    default:
        return "partial";
    }
}

TAudioFormat TStreamDescription::Format() const {
    return Kind == TStreamKind::Pieces ? PiecesFormat : ContainerRow(Container).Format(Audio);
}

TStreamFraming TStreamDescription::Framing() const {
    return Kind == TStreamKind::Pieces ? TStreamFraming::AsIs : ContainerRow(Container).Framing;
}

bool TStreamDescription::KnownFormat() const {
    return Kind == TStreamKind::Pieces ? PiecesFormat != TAudioFormat::None
                                       : Container != TStreamContainer::Unknown;
}

std::string TStreamDescription::Extension() const {
    return std::string(FormatExtension(Format()));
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
    const TStreamKind kind =
        PlaylistKind(playlist.ContentType, std::string_view(playlist.Body).substr(0, 1024));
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
    out.MemberUrls.erase(std::unique(out.MemberUrls.begin(), out.MemberUrls.end()),
                         out.MemberUrls.end());
    if (const TError bound = JoinBound(out, lookup)) {
        out.TooLarge = true;
        AddStreamNote(out.Note, "not joined: " + bound.Text());
    }
    if (out.State != TStreamState::Live) {
        out.State = !out.Segments.empty() && out.Joinable == out.Segments.size() && !out.Cut &&
                            !out.TooLarge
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
    if (!stream.KnownFormat()) {
        result.Error =
            ReaderError(TErrorCode::Unsupported, "the segments hold no format this program joins");
        return result;
    }
    if (TError bound = JoinBound(stream, lookup)) {
        result.Error = std::move(bound);
        return result;
    }
    // The parts kept in one file (an SQL cache's shard) are read through one connection to it.
    const TContainerReadScope oneJoin(TReadScopeKind::OneCopy);
    const TStreamFraming framing = stream.Framing();
    TJoiner joiner(framing, sink);
    TKeyStore keys(lookup);
    TJoinTally tally; // the bound again, by the bytes read
    if (const TStreamPart* init = JoinedInit(stream)) {
        // The initialization segment goes first, as it is.
        class TRawSink final : public TByteSink {
        public:
            explicit TRawSink(TJoiner& joiner) : joiner_(joiner) {}
            bool Write(const void* data, std::size_t size) override {
                Bytes += static_cast<std::int64_t>(size);
                return joiner_.WriteRaw(data, size);
            }
            std::int64_t Bytes = 0;

        private:
            TJoiner& joiner_;
        } raw(joiner);
        TError initError;
        tally.Take(*init);
        const TPartStatus status = ReadPart(lookup, *init, raw, initError);
        tally.Count(*init, raw.Bytes);
        if (status != TPartStatus::Ok) {
            result.Status =
                status == TPartStatus::Stopped ? TAssembleStatus::Stopped : TAssembleStatus::Failed;
            result.Error = initError;
            result.BytesWritten = joiner.Written();
            return result;
        }
    }
    std::string stopReason;
    bool stopped = false;
    for (std::size_t i = 0; i < stream.Joinable && i < stream.Segments.size(); ++i) {
        if (!tally.Take(stream.Segments[i])) {
            result.Error = TJoinTally::Again(i);
            result.BytesWritten = joiner.Written();
            return result;
        }
        std::string error;
        const std::int64_t before = joiner.Taken();
        const TPartStatus status = JoinSegment(lookup, keys, stream.Segments[i], joiner, error);
        tally.Count(stream.Segments[i], joiner.Taken() - before);
        if (tally.Over()) {
            result.Error = tally.OverError();
            result.BytesWritten = joiner.Written();
            return result;
        }
        if (status == TPartStatus::Stopped) {
            stopped = true;
            break;
        }
        if (joiner.KeyChanged()) {
            stopReason = "the codec changes in segment " + std::to_string(i + 1);
            break;
        }
        if (status != TPartStatus::Ok) {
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
    if (result.Audio == TAudioCodec::Unknown) {
        result.Audio = stream.Audio;
    }
    result.SkippedBytes = joiner.Filter().Skipped() + joiner.Demuxer().SkippedBytes() +
                          joiner.Demuxer().Errors() * 188;
    if (stopped) {
        result.Status = TAssembleStatus::Stopped;
        return result;
    }
    if (framing != TStreamFraming::AsIs && joiner.Filter().Frames() == 0) {
        result.Status = TAssembleStatus::Failed;
        result.Error =
            ReaderError(TErrorCode::Other,
                        stopReason.empty() ? "the segments hold no audio frame" : stopReason);
        return result;
    }
    if (!stopReason.empty()) {
        result.Status = TAssembleStatus::Partial;
        result.Error = ReaderError(TErrorCode::Other, stopReason);
    } else if (result.SegmentsJoined < stream.Segments.size()) {
        result.Status = TAssembleStatus::Partial;
        result.Error = ReaderError(TErrorCode::Other,
                                   "joined " + std::to_string(result.SegmentsJoined) + " of " +
                                       std::to_string(stream.Segments.size()) + " segments" +
                                       (stream.Note.empty() ? std::string() : ": " + stream.Note));
    } else if (stream.State == TStreamState::Live) {
        result.Status = TAssembleStatus::Partial;
        result.Error = ReaderError(TErrorCode::Other, "a live stream: more segments may come");
    } else if (stream.Kind == TStreamKind::Segments && stream.State != TStreamState::Complete) {
        // Segments without a playlist: the cache may lack some before the first or after the
        // last, which no count of slots shows.
        result.Status = TAssembleStatus::Partial;
        result.Error = ReaderError(TErrorCode::Other,
                                   "joined " + std::to_string(result.SegmentsJoined) + " segments" +
                                       (stream.Note.empty() ? std::string() : ": " + stream.Note));
    } else {
        result.Status = TAssembleStatus::Complete;
    }
    return result;
}

std::int64_t AssembledSize(const TStreamDescription& stream, TResourceLookup& lookup) {
    if (stream.Encrypted || stream.TooLarge || stream.Joinable == 0 || !stream.KnownFormat() ||
        JoinBound(stream, lookup)) {
        return -1; // nothing joins
    }
    const TStreamContainerRow& container = ContainerRow(stream.Container);
    if (stream.Framing() == TStreamFraming::AsIs) {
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
        if (container.InitSegment && stream.Segments[0].Init >= 0) {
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
