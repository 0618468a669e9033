// The captured-file list and the rules that decide what enters it: which reported files are
// captured (by the extension mask, or every created file), duplicates kept out, and entries
// whose files have gone pruned. The window shows the list; this model owns it. A file, to the
// rules, is a regular file or a link that leads to one (RegularFileExists): a pipe, a socket or
// a device is never captured, whatever its name, and an entry whose name comes to hold one is
// pruned.
#pragma once

#include "util/zepText.h"
#include "watch/CacheJudge.h"
#include "watch/ChangeRecords.h"
#include "watch/RetrySchedule.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sonavire {

// Told of every change to the list, so that a view can mirror it.
class TCaptureListener {
public:
    virtual ~TCaptureListener() = default;
    virtual void ItemAppended(std::size_t /*index*/) {}
    // Entries deleted at once, their indexes from the last to the first.
    virtual void ItemsDeleted(const std::vector<std::size_t>& /*descending*/) {}
    virtual void Cleared() {}
    // A file could not be judged for want of a resource of the system (no file descriptor or
    // memory left): it is judged again at later turns, as long as that lasts.
    virtual void ShortOfResources(const TError& /*error*/) {}
    // An entry listed before it was whole is whole now: one the browser was still writing
    // (IsDownloading), or a stream whose segments were not all cached yet.
    virtual void ItemFinished(std::size_t /*index*/) {}
};

// What the capture rule learns of a file the extension mask passed over: by default whether it
// is a browser cache entry holding music (JudgeCacheFile).
using TFileJudge = std::function<TEntryJudgement(const std::string& path)>;

class TCaptureList {
public:
    TCaptureList() = default;
    TCaptureList(const TCaptureList&) = delete;
    TCaptureList& operator=(const TCaptureList&) = delete;

    void SetListener(TCaptureListener* listener) { listener_ = listener; }

    // The extension mask as the user typed it; the rule uses it lower-cased.
    const std::string& Mask() const { return mask_; }
    void SetMask(std::string mask) {
        if (mask != mask_) {
            mask_ = std::move(mask);
            lowerMask_ = LowerCase(mask_);
        }
    }
    // Capture every created file whatever its extension.
    void SetAllCreated(bool value) { allCreated_ = value; }
    // Asked about each name the mask rule did not take, before the all-created rule: music the
    // judge finds is captured whatever the mask; files it cannot judge yet wait for Recheck.
    void SetJudge(TFileJudge judge) { judge_ = std::move(judge); }

    std::size_t Count() const { return items_.size(); }
    const std::string& Item(std::size_t index) const { return items_.at(index); }
    const std::vector<std::string>& Items() const { return items_; }

    // True when an entry is the same path as `path` by the platform's rule (exactly on Linux,
    // with the ASCII letters folded on Windows). Constant time on average.
    bool IsListed(std::string_view path) const;
    // True when the entry `path` was listed while the browser was still writing it (the judge
    // said Writing) and has not been found finished since.
    bool IsDownloading(std::string_view path) const;
    // True when the entry `path` was listed before it was whole and has not been found whole
    // since: one being downloaded (IsDownloading), a stream whose segments were not all cached, an
    // entry the cache held only part of. The listener hears ItemFinished once it is whole.
    bool IsUnfinished(std::string_view path) const;
    // Appends `path` at the end (no test made).
    void Append(std::string path);
    void Delete(std::size_t index);
    void Clear();

    // The rule for one change event: a name whose extension matches the mask, that is not yet
    // listed and whose file exists is appended (the old name, then the new name of a rename);
    // a name the judge lists is appended as the judge says (a cache resource's music once the
    // files waiting to be judged are judged again: Recheck, which may append them, and only when
    // it is no part of a stream they name); with the all-created-files flag, an uncaptured first
    // name is appended whatever its extension unless the judge listed it as a cache entry's
    // music (a name the judge waits for is appended and still waited for). A cache entry the
    // browser is still writing (Writing) is appended as being downloaded and still waited for.
    // Added, removed and renamed names are all taken so; a modified file (opModified: written to
    // or closed after writing) names nothing new, and only a file waiting to be judged is judged
    // again for it, at once unless it was looked at less than kChangeLookGap ago (it then has its
    // quick turns again). Returns how many entries were appended.
    int Capture(TFileOperation fileOperation, const std::string& fileName1,
                const std::string& fileName2);
    // Appends a resource the judge found to be music elsewhere (a row of a database, a record of
    // a block file), as Capture appends what it judges: once, and a stream instead of its parts.
    // Returns whether it was appended.
    bool CaptureJudged(const TEntryJudgement& judgement);
    // Asks the judge again about the files it could not judge yet (a browser still writing
    // them) whose turn has come, appending those it now lists (once all due are judged, but for
    // those that turned out to be parts of a stream) and forgetting those gone, judged otherwise,
    // or waiting longer than `patience`. A file the browser is still writing whose bytes so far
    // are music is appended as being downloaded (IsDownloading) and still waited for, and so is,
    // but not as downloading, a stream whose segments are not all cached yet; once it is whole the
    // listener hears so (ItemFinished), and when what was being downloaded turns out to be no
    // track (a stream's part, no music) its entry goes. Each file has its own turns:
    // quick ones, at every call, during the first kQuickRechecking after it was first seen or last
    // named by a change event (a browser usually finishes an entry within a second or two, and
    // finishing it changes no name, so only looking again tells); then after waits that double from
    // kFirstBackOff up to kLongestBackOff. A change event that names a waiting file judges it at
    // once and makes its turns quick again. A call judges every file in its quick turns and, of the
    // others whose turn has come, the kBackedOffTurns that have waited longest: while up to 60
    // times as many files wait past their quick turns, each is still judged at least once a minute;
    // beyond that their round grows longer, so that what a call costs does not grow with the number
    // of files left unfinished (the turns are kept by a TRetrySchedule). Returns how many entries
    // were appended.
    int Recheck(std::chrono::steady_clock::duration patience = std::chrono::minutes(30));
    static constexpr std::chrono::seconds kQuickRechecking{5};
    static constexpr std::chrono::seconds kFirstBackOff{2};
    static constexpr std::chrono::seconds kLongestBackOff{60};
    static constexpr std::size_t kBackedOffTurns = 8;
    // A browser writing an entry may report it modified many times a second (Windows reports
    // sizes as they grow): a waiting file is judged at once for a modification at most this often.
    static constexpr std::chrono::milliseconds kChangeLookGap{500};
    std::size_t WaitingCount() const { return retries_.Count(); }
    // The clock the waiting files' turns are told by: the steady clock unless a test sets
    // another.
    using TClock = TRetrySchedule::TClock;
    void SetClock(std::function<TClock::time_point()> clock) { clock_ = std::move(clock); }
    // Deletes every entry whose file no longer exists, from the last to the first. Returns how
    // many were deleted.
    std::size_t Prune() { return PruneSlice(std::chrono::nanoseconds::max(), SIZE_MAX); }
    // The same walk spread over calls, for a list too long to check at once: each call checks
    // at least `minimumChecks` entries (all of a shorter list) and goes on while `budget` lasts,
    // then the next call continues where it stopped; after the first entry it starts again
    // from the last.
    std::size_t PruneSlice(std::chrono::nanoseconds budget, std::size_t minimumChecks);

    // Pruning driven by the watcher, for a list whose entries all lie in the watched tree: a
    // change event that takes a name away (a removal, or the old name of a rename) notes that
    // name when it is listed, and PruneWatched deletes the noted entries whose files are gone
    // and checks `sweepChecks` others, continuing the walk of PruneSlice, for the few ways a file
    // can leave without an event of its own (its folder moved away, changes lost). Its cost
    // follows the changes and `sweepChecks`, not the length of the list.
    void NoteGone(TFileOperation fileOperation, const std::string& fileName1,
                  const std::string& fileName2);
    static constexpr std::size_t kSweepChecks = 1024;
    std::size_t PruneWatched(std::size_t sweepChecks = kSweepChecks);

private:
    struct TPathHasher {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return PathHash(text); }
    };
    struct TPathEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return SamePath(a, b); }
    };

    bool TryAppend(const std::string& path);
    void Unindex(const std::string& path);
    // Deletes the entries at `descending` (from the last to the first) in one pass.
    void DeleteDescending(const std::vector<std::size_t>& descending);
    // The judge's part of the rule for one name: its verdict (Other for a name it is not asked
    // about).
    TEntryVerdict Judge(const std::string& path, int& captured);
    // Keeps what the judge said of an entry it listed; a stream takes its parts' entries out.
    void ListedAsMusic(const TEntryJudgement& judgement);
    // A modified file: judged again when it waits to be.
    int Written(const std::string& path);
    // Lists what the judge found to be music (Music or Writing) in the waiting file `key`:
    // appends it (as unfinished until it is whole), or finishes its entry once it is whole.
    // Returns 1 when appended.
    int ListJudged(const std::string& key, const TEntryJudgement& judgement);
    // Tells the listener that the entries `path` listed before they were whole are whole.
    void Finished(const std::string& path);
    // The entry listed while `key` was being written, when it turns out to be no track: it goes.
    void DropWriting(const std::string& key);

    std::vector<std::string> items_;
    // Entries by their text, compared as paths, with how many entries share it.
    std::unordered_map<std::string, std::uint32_t, TPathHasher, TPathEqual> index_;
    // Listed names that a change event took away, to be checked by PruneWatched.
    std::unordered_set<std::string, TPathHasher, TPathEqual> gone_;
    std::string mask_{kDefaultMask};
    std::string lowerMask_{LowerCase(kDefaultMask)};
    std::size_t pruneCursor_ = 0; // entries below this index are the next to check; 0: restart
    bool allCreated_ = false;
    TCaptureListener* listener_ = nullptr;
    TFileJudge judge_ = JudgeCacheFile;
    // The URLs of the cache resources the judge listed, by entry, and whether each is a track in
    // its own right (TEntryJudgement::OwnTrack).
    std::unordered_map<std::string, std::pair<std::string, bool>> urls_;
    // Entries listed before they were whole, not found whole since: true for one the browser was
    // still writing (downloading), false for a stream whose segments were not all cached.
    std::unordered_map<std::string, bool, TPathHasher, TPathEqual> unfinished_;
    // Of the waiting files judged Writing, the entry each is listed by.
    std::unordered_map<std::string, std::string> writingLines_;
    // Whether `path`, judged music (or being written as music) that a stream may still claim,
    // is in its hold: first judged less than kPartHold ago (or now).
    bool InHold(const std::string& path, const TEntryJudgement& judgement) const;
    // A turn due a little after a Recheck is taken by it: the calls come about a second apart,
    // and waiting for the next would add most of a second to the wait.
    static constexpr std::chrono::milliseconds kEarlyTurn{250};
    // The files waiting to be judged again, and their turns.
    TRetrySchedule retries_{
        {kQuickRechecking, kFirstBackOff, kLongestBackOff, kBackedOffTurns, kEarlyTurn}};
    std::function<TClock::time_point()> clock_ = [] { return TClock::now(); };
};

} // namespace sonavire
