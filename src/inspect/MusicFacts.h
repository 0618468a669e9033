// What a file holds as music, whether a plain file or a browser's cache entry: the facts the
// window's details, its copies, the capture rule and the command line show and act on.
#pragma once

#include "cache/CacheEntry.h"
#include "inspect/AudioFormat.h"
#include "inspect/MusicTags.h"
#include "stream/StreamAssembler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sonavire {

class TBodyReader;
class TFileStream;

struct TMusicFacts {
    TCacheEntry Entry;                        // Layout None: a plain file
    TAudioFormat Format = TAudioFormat::None; // an entry's body format
    TMusicTags Tags;                          // title, artist and album
    std::int64_t Size = 0; // an entry's body bytes from its start (as far as they run); a
                           // stream's joined size; a plain file's size
    // A playlist entry: the stream it names, whose joined segments are its music (Kind None
    // for anything else).
    TStreamDescription Stream;
    // An entry whose URL names it a piece of a larger resource (cache/PieceUrl.h) that is not
    // the group's first, by which the joined resource is known, or whose URL states a length
    // (UrlStatedLength) its body falls short of: never whole on its own.
    bool Piece = false;

    bool IsEntry() const { return Entry.IsEntry(); }
    bool IsStream() const { return Stream.IsStream(); }
    bool IsMusicEntry() const { return IsEntry() && Format != TAudioFormat::None; }
    // An entry whose body is all there, a stream whose every segment is cached and joins (a
    // plain file always is).
    bool Complete() const {
        if (IsStream()) {
            return Stream.State == TStreamState::Complete &&
                   Stream.Joinable == Stream.Segments.size();
        }
        return !IsEntry() || (Entry.State == TEntryState::Complete && !Piece);
    }
};

// The format of an entry's body, from its content type and first (decoded) bytes, which must
// show it (DetectAudioFormat): None when they cannot be read or decoded. `body` is left open on
// the body when it can be opened (for a caller that reads on), closed otherwise; `head`, when
// given, gets the first bytes read. `opened`, when given, is the entry's own file, open (as
// TBodyReader::Open takes it).
TAudioFormat EntryBodyFormat(const TCacheEntry& entry, TBodyReader& body,
                             std::string* head = nullptr,
                             std::shared_ptr<TFileStream> opened = nullptr);

// The facts of a cache entry, read from its body: the format (an audio/* content type first,
// the first bytes second, the content coding undone), and the title, artist and album from its
// tags (a body stored with a content coding read through its decoded bytes, OpenDecodedBody),
// with the file name in its URL standing in for a missing title. A playlist entry gives
// the facts of its stream: its parts found among the resources of its cache folder, its size
// the joined size, its tags from its initialization or first segment. The first piece of a
// resource fetched in pieces named by their URLs gives the facts of the pieces joined (a stream
// of kind Pieces), its tags read from it; a later piece is a Piece, never complete. False when
// `path` is not a cache entry (`facts` then says so too). Never throws.
bool ReadEntryFacts(const std::string& path, TMusicFacts& facts);

// The facts of any file: a cache entry's from its body (ReadEntryFacts); a plain file's tags by
// ReadPlainTags with `lowerMask` (by its content when its extension is not in the mask), and
// its size. Never throws.
TMusicFacts ReadMusicFacts(const std::string& path, const std::string& lowerMask);

} // namespace sonavire
