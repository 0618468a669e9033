// The capture rule's judgement of the files the extension mask passes over: whether a file is a
// browser's cache entry holding music, and by which path it is listed.
#pragma once

#include "cache/CacheEntry.h"
#include "util/zepError.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonavire {

class TFileStream;

enum class TEntryVerdict {
    Other,   // not a cache entry holding music: the rules for plain files apply
    Music,   // a cache entry whose body is music: list `ListPath`
    NotYet,  // a cache entry (or what its name says will be one) not yet there to judge: look
             // again later
    Writing, // a cache entry the browser is still writing whose bytes so far are music: listed
             // by `ListPath` at once, as being downloaded, and looked at again until it is
             // finished
    Part,    // a part of a stream that would pass for music on its own (a segment, an
             // initialization segment, a master playlist's variant): the stream is the music,
             // listed by its playlist
};
struct TEntryJudgement {
    TEntryVerdict Verdict = TEntryVerdict::Other;
    std::string ListPath; // how the resource is listed: the file that holds its body (for a
                          // ranged Chromium entry, its "_s"), or its locator; a stream by its
                          // playlist's
    std::string Url;      // the resource's URL
    // For a stream that joins: every resource it names, by URL, and those it joins as media
    // (what was listed of them on its own is a part, no track, as IsPartOfStream tells).
    std::vector<std::string> PartUrls;
    std::vector<std::string> MediaUrls{};
    // Music that is a track in its own right (a whole MP3 or MP4 file, not a fragment streams
    // are made of): only a stream that joins it as media makes it a part.
    bool OwnTrack = false;
    // Music that a stream described later may still claim: a segment-like track, or the stream
    // of an initialization segment and the segments beside it. A watch holds it back for
    // kPartHold.
    bool MayBePart = false;
    // Music: false for a stream whose segments are not all cached yet (or do not all join), which
    // is listed now and looked at again until they are.
    bool Whole = true;
    // Set when the resource could not be judged for want of a resource of the system (no file
    // descriptor or memory left: code OutOfResources). The verdict is then NotYet: it is to be
    // judged again later, and the caller says so rather than pass over it in silence.
    TError Error{};
};

// Judges a file the way the capture rule needs: quickly (no tags are read) and only by opening
// files whose names the caches use (HasCacheEntryName). A playlist is music once the cache holds
// its first segment (it waits until then); a stream's parts are parts (IsPartOfStream). An entry
// the browser is still writing is Writing once its bytes so far show music, else NotYet. Never
// throws.
TEntryJudgement JudgeCacheFile(const std::string& path);
// The same for an entry that has been read (a resource a container file listed). `headDigest`:
// what DigestEntryHead made of its body's first bytes when it was read (0: they are read now).
TEntryJudgement JudgeEntry(const TCacheEntry& entry, std::uint32_t headDigest = 0);
// What judging needs of an entry's body's first bytes, as a folder's index keeps it
// (THeadDigest): read through `file`, the entry's own file, open. 0 when they could not be read
// (for want of a resource, say: judging reads them again, and says so).
std::uint32_t DigestEntryHead(const TCacheEntry& entry, const std::shared_ptr<TFileStream>& file);

// How long a watch holds back music a stream may still claim (TEntryJudgement::MayBePart) after
// it was first judged, unless a stream claims it meanwhile: a browser often finishes a
// stream's playlist a moment after its first parts, and a line printed cannot be taken back.
inline constexpr std::chrono::seconds kPartHold{2};

// Whether a resource judged to be music has turned out to be a part of a stream after all: a
// playlist described since it was judged (its own, or a master playlist naming it as a variant)
// that joins names it, and joins it as media when it is a track in its own right. Who judges many
// resources in one go (a folder, a container file, the files waiting to be judged again) asks this
// of each music judgement once all are judged, so that the order the browser's files come in does
// not matter. Never throws.
bool IsPartOfStream(const TEntryJudgement& judgement);

} // namespace sonavire
