#include "stream/StreamAssembler.h"

#include "cache/BodyReader.h"
#include "stream/DashManifest.h"
#include "stream/DashStream.h"
#include "stream/HlsStream.h"
#include "stream/StreamJoiner.h"
#include "stream/StreamParts.h"

#include <algorithm>

namespace sonavire {

std::string_view StreamKindName(TStreamKind kind) {
    switch (kind) {
    case TStreamKind::Hls:
        return "hls";
    case TStreamKind::Dash:
        return "dash";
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
    return ContainerRow(Container).Format(Audio);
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
    const TStreamContainerRow& container = ContainerRow(stream.Container);
    TJoiner joiner(container.Framing, sink);
    TKeyStore keys(lookup);
    const int firstInit = stream.Segments[0].Init;
    if (firstInit >= 0 && container.InitSegment) {
        // The initialization segment goes first, as it is.
        class TRawSink final : public TByteSink {
        public:
            explicit TRawSink(TJoiner& joiner) : joiner_(joiner) {}
            bool Write(const void* data, std::size_t size) override {
                return joiner_.WriteRaw(data, size);
            }

        private:
            TJoiner& joiner_;
        } raw(joiner);
        TError initError;
        const TPartStatus status =
            ReadPart(lookup, stream.Inits[static_cast<std::size_t>(firstInit)], raw, initError);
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
        std::string error;
        const TPartStatus status = JoinSegment(lookup, keys, stream.Segments[i], joiner, error);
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
    if (container.Framing != TStreamFraming::AsIs && joiner.Filter().Frames() == 0) {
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
    } else {
        result.Status = TAssembleStatus::Complete;
    }
    return result;
}

std::int64_t AssembledSize(const TStreamDescription& stream, TResourceLookup& lookup) {
    if (stream.Encrypted || stream.Joinable == 0 || stream.Container == TStreamContainer::Unknown) {
        return -1; // nothing joins
    }
    const TStreamContainerRow& container = ContainerRow(stream.Container);
    if (container.Framing == TStreamFraming::AsIs) {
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
