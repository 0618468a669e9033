// The walk of a watched tree, done a step at a time by the thread that waits on the change port,
// between its looks at the system's changes, so that the walk never runs ahead of the changes and
// the caller of Read() never waits for it. Each folder is opened through the folder listing,
// handed to the port to be watched through that very handle (so the watch and the listing are of
// the same folder even if it is renamed meanwhile), then listed a few hundred entries per step;
// whatever appears after the watch is a change of its own, and the listing reports (as records
// of added names, into the port's queue) what appeared before it that the walk's purpose calls
// for:
// - Arming (a port that watches folder by folder, on its first read): the watched folder itself
//   is watched before Read() returns; below it, a file made after Read() returned may land in a
//   folder not watched yet, so the listing reports the entries changed since arming began. Older
//   entries are what the tree held before and are not news.
// - A new folder (created or moved in while watched, for such a port): everything in it.
// - Recovery after lost changes (the system's queue overflowed, or the port's own), on every
//   port: the port only says that changes were lost; the whole tree is walked again, and a folder
//   that was watched all along reports the entries changed since the port's queue was last seen
//   empty (before that, no change was lost), while a folder that was not watched yet is new (or,
//   while the first arming had not finished, is armed as above).
// "Changed since" goes by the entry's change time, with a slack for the file system's clock: an
// entry changed just after a moment may carry a time a little before it (file systems stamp
// times from a clock that advances in ticks of a few milliseconds): 50 ms, or 2 s for a time in
// whole seconds, which may have been cut down to them.
// Each name is reported once, by its own change or by a listing: entries a listing reported are
// remembered until the port's queue is next seen empty, so that their own changes, queued
// meanwhile, are not reported twice; names that came with changes of their own while their
// folder is being listed are not listed again; and the names reported lately (over the last two
// seconds at least, the clock's slack, and all through a look over the tree after lost changes)
// are remembered with the moment they were reported, so that such a look passes over an entry
// that was reported before the loss, or by its own change during the look, and has not changed
// since.
//
// Portable: the port does the watching (THost) and tells the walk what its changes were. Paths are
// relative to the watched folder, with the platform's separator. Used by one thread only.
#pragma once

#include "util/zepFolderListing.h"
#include "watch/ChangeBatchWriter.h"
#include "watch/ChangePort.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonavire {

// What a port made of a folder the walk asked it to watch.
enum class TFolderWatch {
    Unwatched, // it cannot be watched (gone, or a system limit): the walk passes it over
    Known,     // it was watched already
    Added,     // it is watched from now on
};

class TTreeWalk {
public:
    // What the port does for the walk.
    class THost {
    public:
        virtual ~THost() = default;
        // Watches the folder `path` (relative; empty for the watched folder) that `listing` has
        // open, through the listing's handle.
        virtual TFolderWatch WatchFolder(TFolderListing& listing, const std::string& path) = 0;
        // A problem the walk met (a folder too deep to open, changes being looked for again).
        virtual void WalkProblem(const TWatchProblem& problem) = 0;
    };

    // Entries a step lists before the port looks at the system's changes and its reader again.
    static constexpr int kEntriesPerStep = 256;

    // `root` is the watched folder, ending in a separator. With `followNewFolders`, a folder that
    // comes while watched is walked: watched (the port watches folder by folder) and everything
    // in it reported; without, the port's one watch covers it and reports what happens in it.
    TTreeWalk(THost& host, TChangeQueue& queue, std::string root, bool followNewFolders);
    ~TTreeWalk();
    TTreeWalk(const TTreeWalk&) = delete;
    TTreeWalk& operator=(const TTreeWalk&) = delete;

    // What is watched: the tree or the folder alone, and the notify filter, which says whether
    // files' names, folders' names or both are reported. Set once, before any walking.
    void Configure(bool subTree, std::uint32_t filter);
    // Whether names of this kind are reported.
    bool Wants(bool isFolder) const;

    // Arms the tree below the watched folder, watched since `sinceNs` (FileClockNow): for a
    // subtree, every folder below is watched and reports what changed in it since then.
    void Arm(std::int64_t sinceNs);
    // There is walking left to do.
    bool Walking() const { return listing_ != nullptr || !newWalk_.empty() || !walk_.empty(); }
    // One step: starts the next folder, or lists up to kEntriesPerStep entries of the current
    // one. New folders come first, so that a folder's own change decides how it is listed.
    void Step();
    // Ends all walking (the watched folder went away).
    void Stop();

    // What the port's changes say, in the order they came. `folder` and `path` are relative.
    // - A name came into `folder` (created, or moved in from outside the tree). Returns whether
    //   the port reports it (false: a listing already did), if it reports names of its kind; a
    //   folder the walk follows is queued to be walked.
    bool Arrived(const std::string& folder, std::string_view name, bool isFolder);
    // - A name came into `folder` by a rename within the tree (the port reports the rename, and
    //   calls this whether or not it reports names of its kind).
    void RenamedInto(const std::string& folder, std::string_view name);
    // - `path` went away (deleted, or moved away or renamed).
    void Departed(const std::string& path);
    // - The folder `path` and what lies below it left the tree: nothing there is walked.
    void ForgetTree(const std::string& path);
    // - The folder `from` was renamed or moved to `to` within the tree: so are its walk's folders.
    void RenameTree(const std::string& from, const std::string& to);
    // - Every change made before `nowNs` has been taken in (the port's queue was read empty).
    void Quiet(std::int64_t nowNs);
    // - Changes were lost (`why` says how): the reader is told (an all-zero batch in the queue),
    //   the problem is reported, and the whole tree is looked over again for what came meanwhile
    //   (a look not yet finished is folded into this one).
    void Lost(const std::string& why);

private:
    // Why the walk visits a folder (see the top of this file).
    enum class TKind {
        ArmRoot, // the watched folder at arming: watched already, its entries are not news
        Arm,     // a folder found while arming
        New,     // a folder created or moved in while watched, or found inside one
        Recover, // a folder found while looking the tree over after lost changes
    };
    enum class TReport { Nothing, ChangedSince, All };
    struct TItem {
        std::string Path;
        TKind Kind;
    };

    void StartFolder(const TItem& item);
    // `path` was reported as being there, now.
    void NoteReported(const std::string& path);
    // Whether `path` was reported since its change at `changedNs`.
    bool ReportedSince(const std::string& path, std::int64_t changedNs) const;
    void ListSome();
    void CloseListing();
    std::string FullPath(const std::string& path) const;

    THost& host_;
    TChangeQueue& queue_;
    std::string root_;
    bool followNewFolders_;
    bool subTree_ = false;
    std::uint32_t filter_ = 0;
    bool deepReported_ = false;

    // The folder being listed (none when null), then new folders, then the rest of the walk.
    std::unique_ptr<TFolderListing> listing_;
    std::string listingPath_;
    TKind childKind_ = TKind::New; // what the sub-folders found in it are walked as
    TReport report_ = TReport::Nothing;
    std::int64_t reportSinceNs_ = 0;
    std::vector<TItem> newWalk_;
    std::vector<TItem> walk_;
    // Names in the folder being listed that came with changes of their own meanwhile: the system
    // lists a folder in chunks, so an entry may be listed after its change was taken in.
    std::unordered_set<std::string> evented_;
    // Paths a listing reported: their own changes may still be queued in the system.
    std::unordered_set<std::string> scanned_;
    // Paths reported as being there (see the top of this file), with when (FileClockNowFine): since
    // `reportedSinceNs_`, and in the two seconds or more before.
    std::unordered_map<std::string, std::int64_t> reported_;
    std::unordered_map<std::string, std::int64_t> reportedBefore_;
    std::int64_t reportedSinceNs_ = 0;

    bool treeArmed_ = true;       // any first arming walk has been completed
    std::int64_t armSinceNs_ = 0; // entries changed since this are news while arming
    bool recovering_ = false;
    std::int64_t recoverSinceNs_ = 0; // entries changed since this may have lost their changes
    std::int64_t quietSinceNs_ = 0;   // the port's queue was last seen empty then
};

} // namespace sonavire
