#include "watch/CaptureList.h"

#include "cache/CacheEntry.h"
#include "util/zepFile.h"
#include "util/zepText.h"

#include <algorithm>

namespace sonavire {
namespace {

// Whether what an entry names is there: a regular file (or a link to one), or a resource inside
// such a file (the resource itself is looked at when the file changes, not on every check).
bool ItemExists(const std::string& path) {
    if (RegularFileExists(path)) {
        return true;
    }
    std::string container, id;
    return SplitLocator(path, container, id) && RegularFileExists(container);
}

} // namespace

bool TCaptureList::IsListed(std::string_view path) const {
    return index_.find(path) != index_.end();
}

bool TCaptureList::IsDownloading(std::string_view path) const {
    const auto it = unfinished_.find(path);
    return it != unfinished_.end() && it->second;
}

bool TCaptureList::IsUnfinished(std::string_view path) const {
    return unfinished_.find(path) != unfinished_.end();
}

void TCaptureList::Append(std::string path) {
    ++index_[path];
    items_.push_back(std::move(path));
    if (listener_ != nullptr) {
        listener_->ItemAppended(items_.size() - 1);
    }
}

void TCaptureList::Unindex(const std::string& path) {
    const auto it = index_.find(path);
    if (it != index_.end() && --it->second == 0) {
        index_.erase(it);
        urls_.erase(path);
        unfinished_.erase(path);
    }
}

void TCaptureList::Delete(std::size_t index) {
    Unindex(items_.at(index));
    if (index < pruneCursor_) {
        --pruneCursor_;
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    if (listener_ != nullptr) {
        listener_->ItemsDeleted({index});
    }
}

void TCaptureList::Clear() {
    items_.clear();
    index_.clear();
    urls_.clear();
    unfinished_.clear();
    writingLines_.clear();
    gone_.clear();
    pruneCursor_ = 0;
    if (listener_ != nullptr) {
        listener_->Cleared();
    }
}

bool TCaptureList::TryAppend(const std::string& path) {
    if (IsListed(path) || !ItemExists(path)) {
        return false;
    }
    Append(path);
    return true;
}

TEntryVerdict TCaptureList::Judge(const std::string& path, int& captured) {
    // A listed name is judged only while it waits to be (listed as created, or being written).
    if (!judge_ || path.empty() || (IsListed(path) && !retries_.Contains(path))) {
        return TEntryVerdict::Other;
    }
    const TEntryJudgement judgement = judge_(path);
    switch (judgement.Verdict) {
    case TEntryVerdict::Other:
    case TEntryVerdict::Part:
        retries_.Stop(path);
        DropWriting(path);
        break;
    case TEntryVerdict::Music:
        if (InHold(path, judgement)) {
            // A stream may still claim it: the waiting files (its playlist among them, perhaps)
            // are judged first, and unless one claims it, it waits out its hold.
            if (!retries_.Empty()) {
                captured += Recheck();
            }
            if (IsPartOfStream(judgement)) {
                retries_.Stop(path);
                DropWriting(path);
            } else if (!IsListed(path)) {
                retries_.Wait(path, clock_(), false);
            }
            break;
        }
        retries_.Stop(path);
        // A stream's part may be complete while its playlist, finished before it, still waits
        // to be judged again (nothing reported the playlist's file since): the waiting files are
        // judged first, so that a part is known for what it is.
        if (!judgement.Url.empty() && !retries_.Empty()) {
            captured += Recheck();
            if (IsPartOfStream(judgement)) {
                DropWriting(path);
                break;
            }
        }
        if (!judgement.Whole) {
            retries_.Wait(path, clock_(), true); // looked at again until it is whole
        }
        captured += ListJudged(path, judgement);
        break;
    case TEntryVerdict::Writing:
        if (InHold(path, judgement)) {
            retries_.Wait(path, clock_(), false); // listed once its hold is over
            break;
        }
        retries_.Wait(path, clock_(), true); // named by an event: quick turns again
        captured += ListJudged(path, judgement);
        break;
    case TEntryVerdict::NotYet:
        retries_.Wait(path, clock_(), true); // named by an event: quick turns again
        if (judgement.Error && listener_ != nullptr) {
            listener_->ShortOfResources(judgement.Error);
        }
        break;
    }
    return judgement.Verdict;
}

bool TCaptureList::InHold(const std::string& path, const TEntryJudgement& judgement) const {
    if (!judgement.MayBePart) {
        return false;
    }
    const auto firstSeen = retries_.FirstSeen(path);
    return !firstSeen || clock_() - *firstSeen < kPartHold;
}

int TCaptureList::ListJudged(const std::string& key, const TEntryJudgement& judgement) {
    const bool writing = judgement.Verdict == TEntryVerdict::Writing;
    const bool whole = !writing && judgement.Whole;
    const std::string& path = judgement.ListPath;
    if (writing) {
        writingLines_[key] = path;
    } else {
        writingLines_.erase(key);
    }
    if (IsListed(path)) {
        if (whole) {
            Finished(path);
        }
        return 0;
    }
    if (!ItemExists(path)) {
        return 0;
    }
    if (!whole) {
        unfinished_[path] = writing; // before the listener hears of the entry
    }
    Append(path);
    ListedAsMusic(judgement);
    return 1;
}

void TCaptureList::Finished(const std::string& path) {
    if (unfinished_.erase(path) == 0 || listener_ == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (SamePath(items_[i], path)) {
            listener_->ItemFinished(i);
        }
    }
}

void TCaptureList::DropWriting(const std::string& key) {
    const auto it = writingLines_.find(key);
    if (it == writingLines_.end()) {
        return;
    }
    const std::string path = std::move(it->second);
    writingLines_.erase(it);
    if (!IsDownloading(path)) {
        return;
    }
    std::vector<std::size_t> descending;
    for (std::size_t i = items_.size(); i-- > 0;) {
        if (SamePath(items_[i], path)) {
            descending.push_back(i);
        }
    }
    DeleteDescending(descending);
}

int TCaptureList::Written(const std::string& path) {
    if (!judge_ || path.empty() || !retries_.Contains(path)) {
        return 0;
    }
    const TClock::time_point now = clock_();
    const auto looked = retries_.LastLook(path);
    if (looked && now - *looked < kChangeLookGap) {
        retries_.Named(path, now); // judged at the next turn, which is quick again
        return 0;
    }
    int captured = 0;
    Judge(path, captured);
    return captured;
}

int TCaptureList::Capture(TFileOperation fileOperation, const std::string& fileName1,
                          const std::string& fileName2) {
    if (fileOperation == opModified) {
        // Written to: no name came or went, so neither the mask nor the all-created rule takes
        // anything; only what is waiting to be judged is looked at.
        return Written(fileName1);
    }
    const std::string& mask = lowerMask_;
    int captured = 0;
    bool music1 = false; // the first name is a cache entry's music, listed as the judge says
    if (ExtensionInMask(fileName1, mask)) {
        captured += TryAppend(fileName1) ? 1 : 0;
    } else {
        const TEntryVerdict verdict = Judge(fileName1, captured);
        music1 = verdict == TEntryVerdict::Music || verdict == TEntryVerdict::Writing;
    }
    if (ExtensionInMask(fileName2, mask)) {
        captured += TryAppend(fileName2) ? 1 : 0;
    } else {
        Judge(fileName2, captured);
    }
    // Every created file, as it is: also a cache entry still waiting to be judged (it is listed
    // again by its music's path if that differs, once it can be judged) or not holding music.
    if (allCreated_ && captured == 0 && !music1 && TryAppend(fileName1)) {
        ++captured;
    }
    return captured;
}

bool TCaptureList::CaptureJudged(const TEntryJudgement& judgement) {
    if (judgement.Verdict != TEntryVerdict::Music || !TryAppend(judgement.ListPath)) {
        return false;
    }
    ListedAsMusic(judgement);
    return true;
}

void TCaptureList::ListedAsMusic(const TEntryJudgement& judgement) {
    if (!judgement.Url.empty()) {
        urls_[judgement.ListPath] = {judgement.Url, judgement.OwnTrack};
    }
    if (judgement.PartUrls.empty()) {
        return;
    }
    // A stream: what was listed of its parts on its own goes (a segment is no track; a track in
    // its own right only when the stream joins it).
    const std::unordered_set<std::string> parts(judgement.PartUrls.begin(),
                                                judgement.PartUrls.end());
    const std::unordered_set<std::string> media(judgement.MediaUrls.begin(),
                                                judgement.MediaUrls.end());
    std::vector<std::size_t> descending;
    for (std::size_t i = items_.size(); i-- > 0;) {
        const auto url = urls_.find(items_[i]);
        if (url == urls_.end()) {
            continue;
        }
        const auto& [itemUrl, ownTrack] = url->second;
        if (media.count(itemUrl) != 0 || (!ownTrack && parts.count(itemUrl) != 0)) {
            descending.push_back(i);
        }
    }
    DeleteDescending(descending);
}

int TCaptureList::Recheck(std::chrono::steady_clock::duration patience) {
    const TClock::time_point now = clock_();
    const std::vector<std::string> due = retries_.Due(now);
    // Every due file is judged before any is listed: a stream's part judged before its playlist
    // (the files come in name order) is known for a part once all are judged.
    std::vector<std::pair<std::string, TEntryJudgement>> music;
    std::vector<std::pair<std::string, TEntryJudgement>> held; // in their hold (kPartHold)
    for (const std::string& path : due) {
        TEntryJudgement judgement = judge_ ? judge_(path) : TEntryJudgement{};
        const TEntryVerdict verdict = judgement.Verdict;
        if ((verdict == TEntryVerdict::Music || verdict == TEntryVerdict::Writing) &&
            InHold(path, judgement)) {
            held.emplace_back(path, std::move(judgement));
            continue;
        }
        const auto firstSeen = retries_.FirstSeen(path);
        const bool unfinished = verdict == TEntryVerdict::NotYet ||
                                verdict == TEntryVerdict::Writing ||
                                (verdict == TEntryVerdict::Music && !judgement.Whole);
        // One that could not be judged for want of resources waits for as long as that lasts.
        if (unfinished && (judgement.Error || (firstSeen && now - *firstSeen < patience))) {
            retries_.Wait(path, now, false);
        } else {
            retries_.Stop(path);
        }
        if (verdict == TEntryVerdict::Music || verdict == TEntryVerdict::Writing) {
            music.emplace_back(path, std::move(judgement));
        } else if (verdict == TEntryVerdict::Other || verdict == TEntryVerdict::Part) {
            DropWriting(path);
        } else if (!retries_.Contains(path)) {
            writingLines_.erase(path); // given up: its entry stays as it is
        }
    }
    // What is held back waits on, unless a stream judged meanwhile claims it.
    for (const auto& [path, judgement] : held) {
        if (IsPartOfStream(judgement)) {
            retries_.Stop(path);
            DropWriting(path);
        } else {
            retries_.Wait(path, now, false);
        }
    }
    int captured = 0;
    for (const auto& [path, judgement] : music) {
        if (IsPartOfStream(judgement)) {
            DropWriting(path);
            continue;
        }
        captured += ListJudged(path, judgement);
        if (!retries_.Contains(path)) {
            writingLines_.erase(path); // given up while still written
        }
    }
    return captured;
}

std::size_t TCaptureList::PruneSlice(std::chrono::nanoseconds budget, std::size_t minimumChecks) {
    using TClock = std::chrono::steady_clock;
    constexpr std::size_t kClockEvery = 256; // entries checked between looks at the clock
    const auto start = TClock::now();
    if (pruneCursor_ == 0 || pruneCursor_ > items_.size()) {
        pruneCursor_ = items_.size();
    }
    // Decide first, then compact in one pass: deleting one by one would cost O(n) each.
    std::vector<std::size_t> descending;
    std::size_t checked = 0;
    while (pruneCursor_ > 0) {
        const bool lookAtClock =
            checked >= minimumChecks && (checked == minimumChecks || checked % kClockEvery == 0);
        if (lookAtClock && TClock::now() - start >= budget) {
            break;
        }
        --pruneCursor_;
        ++checked;
        if (!ItemExists(items_[pruneCursor_])) {
            descending.push_back(pruneCursor_);
        }
    }
    DeleteDescending(descending);
    return descending.size();
}

void TCaptureList::DeleteDescending(const std::vector<std::size_t>& descending) {
    if (descending.empty()) {
        return;
    }
    std::size_t next = descending.size();
    std::size_t kept = descending.back();
    for (std::size_t i = kept; i < items_.size(); ++i) {
        if (next > 0 && descending[next - 1] == i) {
            --next;
            Unindex(items_[i]);
        } else {
            if (kept != i) {
                items_[kept] = std::move(items_[i]);
            }
            ++kept;
        }
    }
    // Entries below the sweep's cursor that were deleted move it down with them.
    std::size_t below = 0;
    for (std::size_t index : descending) {
        below += index < pruneCursor_ ? 1 : 0;
    }
    pruneCursor_ -= below;
    items_.resize(kept);
    if (listener_ != nullptr) {
        listener_->ItemsDeleted(descending);
    }
}

void TCaptureList::NoteGone(TFileOperation fileOperation, const std::string& fileName1,
                            const std::string& /*fileName2*/) {
    // A removal names the file that went; a rename names the old name first.
    if ((fileOperation == opRemoved || fileOperation == opRenamed) && IsListed(fileName1)) {
        gone_.insert(fileName1);
    }
}

std::size_t TCaptureList::PruneWatched(std::size_t sweepChecks) {
    std::vector<std::size_t> descending;
    // A name made again meanwhile stays listed; only when a noted file is really gone does one
    // pass over the list find its entries.
    std::erase_if(gone_, [](const std::string& name) { return ItemExists(name); });
    if (!gone_.empty()) {
        for (std::size_t i = items_.size(); i-- > 0;) {
            if (gone_.find(items_[i]) != gone_.end()) {
                descending.push_back(i);
            }
        }
        gone_.clear();
        DeleteDescending(descending);
    }
    return descending.size() + PruneSlice(std::chrono::nanoseconds::zero(), sweepChecks);
}

} // namespace sonavire
