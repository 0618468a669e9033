#include "inspect/MusicFacts.h"

#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/DecodedBody.h"
#include "cache/PieceUrl.h"
#include "cache/UrlFileName.h"
#include "inspect/BodyTags.h"
#include "stream/CacheStreams.h"
#include "stream/PieceStream.h"
#include "stream/SegmentStream.h"
#include "util/zepFile.h"
#include "util/zepText.h"

#include <algorithm>

namespace sonavire {

TAudioFormat EntryBodyFormat(const TCacheEntry& entry, TBodyReader& body, std::string* head,
                             std::shared_ptr<TFileStream> opened) {
    std::string read;
    std::string& bytes = head != nullptr ? *head : read;
    bytes.clear();
    if (!body.Open(entry, std::move(opened)) ||
        !ReadBodyHead(body, entry.ContentEncoding, kSniffHeadSize, bytes)) {
        return TAudioFormat::None; // no bytes to show what the type says
    }
    return DetectAudioFormat(entry.ContentType, bytes);
}

namespace {

// The facts of a playlist entry's stream (or of an initialization segment's, `segments`): false
// when the entry names no stream.
bool ReadStreamFacts(TMusicFacts& facts, bool segments = false) {
    TCacheFolderLookup lookup(ExtractFilePath(facts.Entry.FilePath));
    std::string error;
    facts.Stream = segments ? DescribeEntrySegments(facts.Entry, error)
                            : DescribeEntryStream(facts.Entry, lookup, error);
    if (!facts.IsStream()) {
        return false;
    }
    NoteStreamMembers(ExtractFilePath(facts.Entry.FilePath), facts.Stream);
    facts.Format = facts.Stream.Format();
    facts.Size = std::max<std::int64_t>(AssembledSize(facts.Stream, lookup), 0);
    // Tags where the stream's container keeps them: an MP4 initialization segment's metadata,
    // or the ID3 tag in front of the first packed-audio segment (read as an MP3's).
    const TAudioFormat tagFormat = ContainerRow(facts.Stream.Container).Tags;
    TCacheEntry part;
    if (const TStreamPart* tagPart = facts.Stream.TagPart();
        tagPart != nullptr && tagFormat != TAudioFormat::None && lookup.Find(tagPart->Url, part)) {
        TBodyReader body;
        if (OpenDecodedBody(part, body)) {
            ReadBodyTags(body, tagFormat, facts.Tags);
        }
    }
    return true;
}

} // namespace

bool ReadEntryFacts(const std::string& path, TMusicFacts& facts) {
    facts = {};
    facts.Entry = ReadCacheEntry(path);
    if (!facts.IsEntry()) {
        return false;
    }
    facts.Size = facts.Entry.ContiguousSize();
    TBodyReader body;
    std::string head;
    facts.Format = EntryBodyFormat(facts.Entry, body, &head);
    const bool piece = IsPieceEntry(facts.Entry);
    if (!piece) {
        // A URL that states a length its body falls short of names a part of a resource.
        const std::int64_t stated = UrlStatedLength(facts.Entry.Url);
        facts.Piece = stated >= 0 && facts.Entry.ContiguousSize() < stated;
    } else if (!LeadsItsPieces(facts.Entry) || facts.Format == TAudioFormat::None) {
        facts.Piece = true;
    } else {
        // The group's first piece: the pieces joined are the music.
        const std::string folder = ExtractFilePath(facts.Entry.FilePath);
        AddToSharedCacheFolderIndex(facts.Entry);
        TCacheFolderLookup lookup(folder);
        facts.Stream = DescribePieces(facts.Entry, facts.Format, lookup);
        NoteStreamMembers(folder, facts.Stream);
        if (facts.Stream.Joinable > 0) {
            facts.Size = std::max<std::int64_t>(AssembledSize(facts.Stream, lookup), 0);
        } else {
            // The first piece is not all there itself (still being written, cut short): its
            // bytes so far are what there is, never the whole.
            facts.Stream = {};
            facts.Piece = true;
        }
    }
    if (facts.Format == TAudioFormat::None &&
        EntryPlaylistKind(facts.Entry, head) != TStreamKind::None) {
        body.Close();
        ReadStreamFacts(facts);
    } else if ((facts.Format == TAudioFormat::Mp4 || facts.Format == TAudioFormat::WebM) &&
               facts.Entry.State == TEntryState::Complete &&
               SegmentInitContainer(head) != TStreamContainer::Unknown) {
        // An initialization segment: the music is the stream of its media segments.
        body.Close();
        const TMusicFacts init = facts;
        if (!ReadStreamFacts(facts, true)) {
            facts = init;
        }
    } else if (facts.Format != TAudioFormat::None) {
        // A body stored as it is is read in place; a coded one through its decoded bytes.
        if (!ContentCodings(facts.Entry.ContentEncoding).empty()) {
            OpenDecodedBody(facts.Entry, body);
        }
        if (body.IsOpen()) {
            ReadBodyTags(body, facts.Format, facts.Tags);
        }
    }
    if (facts.Tags.Title.empty()) {
        const std::string name = FileNameFromUrl(facts.Entry.Url);
        facts.Tags.Title = name.substr(0, name.size() - ExtractFileExt(name).size());
    }
    return true;
}

TMusicFacts ReadMusicFacts(const std::string& path, const std::string& lowerMask) {
    TMusicFacts facts;
    if (ReadEntryFacts(path, facts)) {
        return facts;
    }
    facts.Entry.FilePath = path;
    facts.Tags = ReadPlainTags(path, lowerMask);
    TDateTime created, modified;
    GetFileFacts(path, created, modified, facts.Size); // the whole 64-bit size; 0 when missing
    return facts;
}

} // namespace sonavire
