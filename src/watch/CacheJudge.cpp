#include "watch/CacheJudge.h"

#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/CacheFolderIndex.h"
#include "cache/CacheLayouts.h"
#include "cache/PieceUrl.h"
#include "inspect/MusicFacts.h"
#include "media/MediaHeaders.h"
#include "stream/CacheStreams.h"
#include "stream/PieceStream.h"
#include "stream/SegmentStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace sonavire {
namespace {

// How long a body file that no record names yet is waited for, after it was last written, before
// it is taken by its first bytes: its record tells its URL and whether it is a piece of a ranged
// download (listed once, by its parent).
constexpr std::chrono::seconds kRecordGrace{10};

// Whether the file was written less than `age` ago (false when that cannot be told).
bool WrittenWithin(const std::string& path, std::chrono::seconds age) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(
        std::filesystem::path(std::u8string(path.begin(), path.end())), error);
    return !error && std::filesystem::file_time_type::clock::now() - written < age;
}

// Whether music is a track in its own right rather than a fragment streams are made of: ADTS
// frames (packed AAC, or the audio of a transport stream), MP3 frames behind the ID3 time stamp
// every packed-audio segment starts with, an MP4 initialization segment (its "moov" box says the
// media follows in fragments) or fragment, a WebM initialization segment. Of the bytes `head`.
bool IsOwnTrack(TAudioFormat format, std::string_view head) {
    switch (format) {
    case TAudioFormat::Aac:
    case TAudioFormat::WebM:
        return false;
    case TAudioFormat::Mp3: {
        const std::int64_t tag = Id3v2TagSize(head);
        return tag <= 0 || head.substr(0, static_cast<std::size_t>(tag))
                                   .find("com.apple.streaming.transportStreamTimestamp") ==
                               std::string_view::npos;
    }
    case TAudioFormat::Mp4: {
        // The boxes at the top, then those of "moov", as far as the head holds them.
        const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
        std::size_t at = 0;
        std::size_t end = head.size();
        bool inMoov = false;
        TMp4BoxHeader box;
        while (at < end && ReadMp4BoxHeader(bytes + at, end - at, box)) {
            if (box.Type == "moof" || (inMoov && box.Type == "mvex")) {
                return false;
            }
            const std::uint64_t size = box.ToEnd ? end - at : box.Size;
            if (!inMoov && box.Type == "moov") {
                inMoov = true;
                end = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, size)) + at;
                at += box.HeaderSize;
                continue;
            }
            if (size < box.HeaderSize || size > end - at) {
                break;
            }
            at += static_cast<std::size_t>(size);
        }
        return true;
    }
    default:
        return true;
    }
}

// Whether a stream described in `folder` makes a resource of this URL a part, no track.
bool ClaimedAsPart(const std::string& folder, const std::string& url, bool ownTrack) {
    const TStreamClaim claim = url.empty() ? TStreamClaim::None : StreamClaim(folder, url);
    return claim == TStreamClaim::Media || (claim == TStreamClaim::Named && !ownTrack);
}

// What judging takes from a body's first bytes (kSniffHeadSize of them, its content coding
// undone), kept in a folder's index between the read and the judgement as a digest.
struct THeadFacts {
    TAudioFormat Format = TAudioFormat::None;
    bool MediaSegment = false;                         // an fMP4 fragment or a WebM cluster
    TStreamContainer Init = TStreamContainer::Unknown; // an initialization segment's container
    bool OwnTrack = false;                             // music, a track in its own right
    bool Playlist = false;                             // a playlist, by its type or its bytes
};

THeadFacts HeadFactsOf(const TCacheEntry& entry, TAudioFormat format, std::string_view head) {
    THeadFacts facts;
    facts.Format = format;
    facts.MediaSegment = IsMediaSegmentHead(head);
    facts.Init = SegmentInitContainer(head);
    facts.OwnTrack = format != TAudioFormat::None && IsOwnTrack(format, head);
    facts.Playlist = EntryPlaylistKind(entry, head) != TStreamKind::None;
    return facts;
}

// The digest: bit 0 set, the format in bits 1-4, the container of an initialization segment in
// bits 5-7, then one bit each for a media segment, a track of its own and a playlist.
std::uint32_t PackHeadFacts(const THeadFacts& facts) {
    return 1u | static_cast<std::uint32_t>(facts.Format) << 1 |
           static_cast<std::uint32_t>(facts.Init) << 5 | (facts.MediaSegment ? 1u << 8 : 0u) |
           (facts.OwnTrack ? 1u << 9 : 0u) | (facts.Playlist ? 1u << 10 : 0u);
}

bool UnpackHeadFacts(std::uint32_t digest, THeadFacts& facts) {
    if ((digest & 1u) == 0) {
        return false;
    }
    facts.Format = static_cast<TAudioFormat>(digest >> 1 & 0xFu);
    facts.Init = static_cast<TStreamContainer>(digest >> 5 & 0x7u);
    facts.MediaSegment = (digest & 1u << 8) != 0;
    facts.OwnTrack = (digest & 1u << 9) != 0;
    facts.Playlist = (digest & 1u << 10) != 0;
    return true;
}

static_assert(static_cast<int>(TAudioFormat::Wma) < 16 &&
                  static_cast<int>(TStreamContainer::MpegTs) < 8,
              "the head digest holds every format and container");

// The judgement of a stream listed by `entry` (its playlist or initialization segment): listed
// once its first segment is there; until then it is waited for.
void ListStream(const TCacheEntry& entry, const TStreamDescription& stream,
                TEntryJudgement& judgement) {
    judgement.Verdict = !stream.Segments.empty() && stream.Segments.front().Present
                            ? TEntryVerdict::Music
                            : TEntryVerdict::NotYet;
    judgement.ListPath = entry.Locator;
    judgement.PartUrls = StreamClaimedUrls(stream, &judgement.MediaUrls);
    judgement.Whole =
        stream.State == TStreamState::Complete && stream.Joinable == stream.Segments.size();
}

// A piece named by its URL (PieceUrl.h): its group is listed once, by its first piece, as a
// stream of its pieces that is whole once they all are there. A later piece is a part once the
// group's first piece is cached, and waited for until then.
TEntryJudgement JudgePiece(const TCacheEntry& entry, TAudioFormat format,
                           TEntryJudgement judgement) {
    const std::string folder = ExtractFilePath(entry.FilePath);
    if (ClaimedAsPart(folder, entry.Url, false)) {
        judgement.Verdict = TEntryVerdict::Part; // a playlist names it
        return judgement;
    }
    AddToSharedCacheFolderIndex(entry);
    if (!LeadsItsPieces(entry)) {
        // Asked of the folder's index as it is now (looked at again at most once a second), so
        // that judging each of a group's many pieces costs little.
        const bool led =
            SharedCacheFolderIndex(folder, true)->HasFirstPiece(ParsePieceUrl(entry.Url).GroupKey);
        judgement.Verdict = led ? TEntryVerdict::Part : TEntryVerdict::NotYet;
        return judgement;
    }
    TCacheFolderLookup lookup(folder);
    if (format == TAudioFormat::None) {
        if (entry.State == TEntryState::Writing) {
            judgement.Verdict = TEntryVerdict::NotYet;
        }
        return judgement; // the group's first bytes are no music
    }
    const TStreamDescription stream = DescribePieces(entry, format, lookup);
    NoteStreamMembers(folder, stream);
    judgement.OwnTrack = true;
    judgement.Verdict =
        entry.State == TEntryState::Writing ? TEntryVerdict::Writing : TEntryVerdict::Music;
    judgement.ListPath = entry.Locator;
    judgement.PartUrls = StreamClaimedUrls(stream, &judgement.MediaUrls);
    judgement.Whole =
        stream.State == TStreamState::Complete && stream.Joinable == stream.Segments.size();
    return judgement;
}

} // namespace

TEntryJudgement JudgeCacheFile(const std::string& path) {
    TEntryJudgement judgement;
    if (!HasCacheEntryName(path)) {
        return judgement;
    }
    std::int64_t fileSize = -1;
    TCacheEntry entry;
    TLayoutRead read = ReadCacheEntry(path, entry, &fileSize);
    if (read.Error.Code == TErrorCode::OutOfResources) {
        judgement.Verdict = TEntryVerdict::NotYet;
        judgement.Error = std::move(read.Error);
        return judgement;
    }
    if (!entry.IsEntry()) {
        // A browser creates an entry's file before it writes anything into it.
        if (fileSize == 0 && IsEntryFileToBeFilled(path)) {
            judgement.Verdict = TEntryVerdict::NotYet;
        }
        return judgement;
    }
    if (AwaitsItsRecord(entry) && WrittenWithin(path, kRecordGrace)) {
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    return JudgeEntry(entry);
}

std::uint32_t DigestEntryHead(const TCacheEntry& entry, const std::shared_ptr<TFileStream>& file) {
    if (entry.ContiguousSize() == 0) {
        return 0; // judged without its bytes
    }
    TBodyReader body;
    std::string head;
    const TAudioFormat format = EntryBodyFormat(entry, body, &head, file);
    if (format == TAudioFormat::None && body.ErrorCode() == TErrorCode::OutOfResources) {
        return 0;
    }
    return PackHeadFacts(HeadFactsOf(entry, format, head));
}

TEntryJudgement JudgeEntry(const TCacheEntry& entry, std::uint32_t headDigest) {
    TEntryJudgement judgement;
    judgement.Url = entry.Url;
    if (entry.ContiguousSize() == 0) {
        // No first bytes to judge by yet (a ranged Chromium entry's headers come before the
        // file that holds its body): its type alone would list the wrong file.
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    const std::string folder = ExtractFilePath(entry.FilePath);
    THeadFacts facts;
    if (!UnpackHeadFacts(headDigest, facts)) {
        TBodyReader body;
        std::string head;
        const TAudioFormat format = EntryBodyFormat(entry, body, &head);
        if (format == TAudioFormat::None && body.ErrorCode() == TErrorCode::OutOfResources) {
            judgement.Verdict = TEntryVerdict::NotYet;
            judgement.Error = MakeError(TErrorCode::OutOfResources, TErrorStep::Read, entry.Locator,
                                        body.ErrorText());
            return judgement;
        }
        facts = HeadFactsOf(entry, format, head);
    }
    const TAudioFormat format = facts.Format;
    if (IsPieceEntry(entry)) {
        return JudgePiece(entry, format, std::move(judgement));
    }
    if (facts.MediaSegment) {
        // An fMP4 fragment or a WebM cluster is never a track of its own: it is listed by the
        // playlist or the initialization segment whose stream joins it (which finds it in the
        // folder's index at once).
        if (entry.State == TEntryState::Complete) {
            AddToSharedCacheFolderIndex(entry);
        }
        judgement.Verdict = TEntryVerdict::Part;
        return judgement;
    }
    if ((format == TAudioFormat::Mp4 || format == TAudioFormat::WebM) &&
        facts.Init != TStreamContainer::Unknown) {
        // An initialization segment: the stream of the media segments beside it, unless a
        // playlist's stream takes it.
        if (entry.State != TEntryState::Complete) {
            judgement.Verdict = TEntryVerdict::NotYet;
            return judgement;
        }
        if (ClaimedAsPart(folder, entry.Url, false)) {
            judgement.Verdict = TEntryVerdict::Part;
            return judgement;
        }
        AddToSharedCacheFolderIndex(entry);
        std::string error;
        const TStreamDescription stream = DescribeEntrySegments(entry, error);
        if (stream.IsStream()) {
            NoteStreamMembers(folder, stream);
            ListStream(entry, stream, judgement);
            judgement.MayBePart = true; // a playlist finished later may join it
            return judgement;
        }
    }
    if (format != TAudioFormat::None) {
        // Music, unless it is a part of a stream already known (a segment is no track).
        judgement.OwnTrack = facts.OwnTrack;
        judgement.MayBePart = !facts.OwnTrack;
        const bool part = ClaimedAsPart(folder, entry.Url, judgement.OwnTrack);
        judgement.Verdict = part                                  ? TEntryVerdict::Part
                            : entry.State == TEntryState::Writing ? TEntryVerdict::Writing
                                                                  : TEntryVerdict::Music;
        judgement.ListPath = part ? std::string() : entry.Locator;
        return judgement;
    }
    if (entry.State == TEntryState::Writing) {
        // Not music so far (or no bytes to tell yet): a playlist, say, is described once whole.
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    if (facts.Playlist) {
        if (ClaimedAsPart(folder, entry.Url, false)) {
            judgement.Verdict = TEntryVerdict::Part; // a variant of a master playlist
            return judgement;
        }
        AddToSharedCacheFolderIndex(entry);
        TCacheFolderLookup lookup(folder);
        std::string error;
        const TStreamDescription stream = DescribeEntryStream(entry, lookup, error);
        if (!stream.IsStream()) {
            return judgement;
        }
        NoteStreamMembers(folder, stream);
        ListStream(entry, stream, judgement);
    }
    return judgement;
}

bool IsPartOfStream(const TEntryJudgement& judgement) {
    return !judgement.ListPath.empty() &&
           ClaimedAsPart(ExtractFilePath(judgement.ListPath), judgement.Url, judgement.OwnTrack);
}

} // namespace sonavire
