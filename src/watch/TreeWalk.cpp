#include "watch/TreeWalk.h"

#include "util/zepText.h"

#include <algorithm>
#include <initializer_list>

namespace sonavire {
namespace {

// An entry changed just after a moment may carry a time a little before it (see the header).
constexpr std::int64_t kFineSlackNs = 50'000'000;
constexpr std::int64_t kCoarseSlackNs = 2'000'000'000;

std::string Join(const std::string& folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    if (!folder.empty()) {
        path.append(folder).append(1, kPathSeparator);
    }
    return path.append(name);
}

bool IsAtOrUnder(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == kPathSeparator);
}

// `path` with the folder `from` at its start replaced by `to`, when it lies there.
void Rebase(std::string& path, const std::string& from, const std::string& to) {
    if (IsAtOrUnder(path, from)) {
        path = to + path.substr(from.size());
    }
}

} // namespace

TTreeWalk::TTreeWalk(THost& host, TChangeQueue& queue, std::string root, bool followNewFolders)
    : host_(host), queue_(queue), root_(std::move(root)), followNewFolders_(followNewFolders),
      quietSinceNs_(FileClockNow()) {}

TTreeWalk::~TTreeWalk() = default;

void TTreeWalk::Configure(bool subTree, std::uint32_t filter) {
    subTree_ = subTree;
    filter_ = filter;
}

bool TTreeWalk::Wants(bool isFolder) const {
    return (filter_ & (isFolder ? kNotifyDirName : kNotifyFileName)) != 0;
}

void TTreeWalk::Arm(std::int64_t sinceNs) {
    armSinceNs_ = sinceNs;
    treeArmed_ = !subTree_;
    if (subTree_) {
        walk_.push_back(TItem{"", TKind::ArmRoot});
    }
}

std::string TTreeWalk::FullPath(const std::string& path) const {
    if (!path.empty()) {
        return root_ + path;
    }
    // The watched folder itself, without its trailing separator unless it is a root.
    std::string full = root_;
    if (full.size() > 1 && full.back() == kPathSeparator && full[full.size() - 2] != ':') {
        full.pop_back();
    }
    return full;
}

void TTreeWalk::Step() {
    if (listing_ != nullptr) {
        ListSome();
    } else if (!newWalk_.empty() || !walk_.empty()) {
        std::vector<TItem>& from = newWalk_.empty() ? walk_ : newWalk_;
        const TItem item = std::move(from.back());
        from.pop_back();
        StartFolder(item);
        // Its first entries come in the same step: what changes once the folder is watched is
        // told by its own events, which the listing's names meet either way (`scanned_`), so
        // taking in the system's changes between the watch and the listing would only cost a
        // look at them for each folder.
        if (listing_ != nullptr) {
            ListSome();
        }
    }
    if (!Walking()) {
        treeArmed_ = true; // any arming walk has reached its end, and so has any recovery
        recovering_ = false;
    }
}

void TTreeWalk::StartFolder(const TItem& item) {
    const bool isRoot = item.Path.empty();
    auto listing = std::make_unique<TFolderListing>();
    // A link in a folder's place below the watched one is not followed.
    if (!listing->Open(FullPath(item.Path), isRoot)) {
        if (listing->Error() == TListingError::TooLong && !deepReported_) {
            deepReported_ = true;
            const std::string full = root_ + item.Path;
            host_.WalkProblem(TWatchProblem{TWatchProblemKind::TooDeep,
                                            "folders below " + full.substr(0, 200) +
                                                "... lie too deep to be watched",
                                            full, true});
        }
        return; // gone meanwhile, or cannot be opened: nothing to watch there
    }
    const TFolderWatch watch = host_.WatchFolder(*listing, item.Path);
    if (watch == TFolderWatch::Unwatched) {
        return;
    }
    const bool known = watch == TFolderWatch::Known;
    TKind kind = item.Kind;
    if (kind == TKind::Recover && !known) {
        kind = treeArmed_ ? TKind::New : TKind::Arm;
    } else if (known && !isRoot && kind != TKind::Recover) {
        return; // watched already: it came with a change of its own, which listed it
    }
    listing_ = std::move(listing);
    listingPath_ = item.Path;
    // The root's sub-folders are armed as any other folder below it.
    childKind_ = kind == TKind::ArmRoot ? TKind::Arm : kind;
    switch (kind) {
    case TKind::ArmRoot:
        report_ = TReport::Nothing;
        break;
    case TKind::Arm:
    case TKind::Recover:
        report_ = TReport::ChangedSince;
        reportSinceNs_ = kind == TKind::Arm ? armSinceNs_ : recoverSinceNs_;
        break;
    case TKind::New:
        report_ = TReport::All;
        break;
    }
}

void TTreeWalk::ListSome() {
    TFolderEntry entry;
    for (int n = 0; n < kEntriesPerStep; ++n) {
        if (!listing_->Next(entry)) {
            CloseListing();
            return;
        }
        // A link to a folder is a name like a file's, and is not followed.
        const bool isFolder = entry.Kind == TEntryKind::Folder;
        std::string path = Join(listingPath_, entry.Name);
        if (isFolder && subTree_) {
            (childKind_ == TKind::New ? newWalk_ : walk_).push_back(TItem{path, childKind_});
        }
        if (evented_.erase(entry.Name) != 0) {
            continue; // its own change reported it already
        }
        if (!Wants(isFolder) || report_ == TReport::Nothing) {
            continue;
        }
        if (report_ == TReport::ChangedSince) {
            // Its times are looked up only here, where they decide.
            std::int64_t changed = 0;
            if (!listing_->ChangeTime(changed)) {
                continue; // gone meanwhile
            }
            const std::int64_t slack = changed % 1'000'000'000 == 0 ? kCoarseSlackNs : kFineSlackNs;
            if (changed < reportSinceNs_ - slack) {
                continue; // older than the news: what the tree held before
            }
            if (ReportedSince(path, changed)) {
                continue; // reported already, and not changed since
            }
        }
        queue_.Push(kActionAdded, Utf8ToUtf16(path));
        NoteReported(path);
        scanned_.insert(std::move(path));
    }
}

void TTreeWalk::CloseListing() {
    listing_.reset();
    listingPath_.clear();
    evented_.clear();
}

void TTreeWalk::Stop() {
    CloseListing();
    newWalk_.clear();
    walk_.clear();
}

void TTreeWalk::NoteReported(const std::string& path) {
    // Bounded as the port's queue is; past that, a name may be reported twice after a loss.
    if (reported_.size() < TChangeQueue::kMaxRecords) {
        // A time no earlier than the stamp of any change made before the report.
        reported_.insert_or_assign(path, FileClockNowFine());
    }
}

bool TTreeWalk::ReportedSince(const std::string& path, std::int64_t changedNs) const {
    for (const auto* reported : {&reported_, &reportedBefore_}) {
        const auto found = reported->find(path);
        if (found != reported->end()) {
            return changedNs <= found->second;
        }
    }
    return false;
}

bool TTreeWalk::Arrived(const std::string& folder, std::string_view name, bool isFolder) {
    std::string path = Join(folder, name);
    const bool listed = scanned_.erase(path) != 0;
    if (listed && !isFolder) {
        return false; // reported by the listing of its folder already
    }
    if (listing_ != nullptr && folder == listingPath_) {
        evented_.insert(std::string(name));
    }
    if (!listed) {
        NoteReported(path);
    }
    if (isFolder && subTree_ && followNewFolders_) {
        newWalk_.push_back(TItem{std::move(path), TKind::New});
    }
    return !listed;
}

void TTreeWalk::RenamedInto(const std::string& folder, std::string_view name) {
    if (listing_ != nullptr && folder == listingPath_) {
        evented_.insert(std::string(name));
    }
    NoteReported(Join(folder, name));
}

void TTreeWalk::Departed(const std::string& path) {
    scanned_.erase(path);
    reported_.erase(path);
    reportedBefore_.erase(path);
}

void TTreeWalk::ForgetTree(const std::string& path) {
    const auto below = [&](const TItem& item) { return IsAtOrUnder(item.Path, path); };
    std::erase_if(walk_, below);
    std::erase_if(newWalk_, below);
    if (listing_ != nullptr && IsAtOrUnder(listingPath_, path)) {
        CloseListing();
    }
}

void TTreeWalk::RenameTree(const std::string& from, const std::string& to) {
    // The folders the walk has yet to visit go with it.
    for (TItem& item : walk_) {
        Rebase(item.Path, from, to);
    }
    for (TItem& item : newWalk_) {
        Rebase(item.Path, from, to);
    }
    if (listing_ != nullptr) {
        Rebase(listingPath_, from, to);
    }
}

void TTreeWalk::Quiet(std::int64_t nowNs) {
    if (!scanned_.empty()) {
        scanned_.clear();
    }
    // What was reported lately is kept for as long as a listing's slack reaches back, and all
    // through a look over the tree.
    if (!recovering_ && nowNs - reportedSinceNs_ >= kCoarseSlackNs) {
        reportedBefore_ = std::move(reported_);
        reported_.clear();
        reportedSinceNs_ = nowNs;
    }
    quietSinceNs_ = nowNs;
}

void TTreeWalk::Lost(const std::string& why) {
    queue_.PushLost();
    // Whatever changed since the queue was last seen empty may have gone unreported: look the
    // tree over again from the top (an earlier look not yet finished is folded into this one).
    recoverSinceNs_ = recovering_ ? std::min(recoverSinceNs_, quietSinceNs_) : quietSinceNs_;
    recovering_ = true;
    Stop();
    walk_.push_back(TItem{"", TKind::Recover});
    host_.WalkProblem(TWatchProblem{TWatchProblemKind::Rescanning,
                                    "changes below " + root_ + " were lost (" + why +
                                        "); looking the tree over again",
                                    root_, true});
}

} // namespace sonavire
