#include "watch/ContainerWatch.h"

#include "cache/CacheEntry.h"
#include "cache/CacheLayouts.h"
#include "util/zepFindFile.h"
#include "util/zepText.h"
#include "watch/RetrySchedule.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace sonavire {
namespace {

// What is known of one container file.
struct TContainer {
    std::string Stamp;
    bool Held = false;
    std::set<std::string> Judged;  // resources judged for good (listed, not music, or old)
    std::set<std::string> Waiting; // resources the browser is still writing
    // What the container held when watching began has not been noted in full yet (a listing
    // ended for want of a resource): the next listing notes it, as the first would have.
    bool Unnoted = false;
    bool Short = false; // the last look ran short of resources (told once)
};

// A container holding resources still written is looked at again this often even when its
// counters stay: a layout may finish a resource without moving them.
constexpr auto kWaitingEvery = std::chrono::seconds(5);
constexpr TRetrySchedule::TPolicy kWaitingTurns{{}, kWaitingEvery, kWaitingEvery};

// A change event brings a look no sooner than this after the last (nor than the quick wait).
constexpr auto kEventGap = std::chrono::seconds(1);

// Whether a change event naming `changed` tells of `container`: the container itself, or
// anything in its folder or below it (a blockfile cache's data and external files beside its
// index, an SQL cache's shards beside each other).
bool NamesContainer(const std::string& changed, const std::string& container) {
    if (changed == container) {
        return true;
    }
    const std::string folder = ExtractFilePath(container);
    return !folder.empty() && changed.size() > folder.size() &&
           changed.compare(0, folder.size(), folder) == 0;
}

} // namespace

TLookPace::TLookPace(TClock::duration quick, TClock::duration longest, TClock::time_point now)
    : quick_(quick), longest_(std::max(longest, quick)), wait_(quick), last_(now),
      next_(now + quick) {}

void TLookPace::Looked(TClock::time_point now, bool changed, TClock::duration atMost) {
    wait_ = changed ? quick_ : std::min(wait_ * 2, longest_);
    last_ = now;
    next_ = now + std::min(wait_, atMost);
}

void TLookPace::Named(TClock::time_point now) {
    wait_ = quick_;
    const TClock::duration gap = std::min<TClock::duration>(quick_, kEventGap);
    next_ = std::min(next_, std::max(now, last_ + gap));
}

struct TContainerWatch::TState {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stopping = false;
    std::vector<std::string> Added;   // containers made while watched, not yet taken in
    std::vector<std::string> Changed; // paths change events named, not yet taken in
    std::chrono::milliseconds Interval{1000};

    // Hand-over to the main thread.
    std::vector<TEntryJudgement> Found;
    std::vector<std::tuple<std::string, bool, std::string>> HeldChanges;
    std::vector<TError> Shortages;
    bool HandOverQueued = false;
    TPostToMainThread PostToMain;

    // Main thread only.
    TFoundMethod OnFound;
    THeldMethod OnHeld;
    TShortMethod OnShort;
};

TContainerWatch::TContainerWatch(TPostToMainThread postToMain)
    : postToMain_(std::move(postToMain)) {}

TContainerWatch::~TContainerWatch() {
    Stop();
}

void TContainerWatch::Start(const std::string& folder, TFoundMethod found, THeldMethod held,
                            std::chrono::milliseconds interval) {
    Stop();
    state_ = std::make_shared<TState>();
    state_->OnFound = std::move(found);
    state_->OnHeld = std::move(held);
    state_->OnShort = onShort_;
    state_->PostToMain = postToMain_;
    state_->Interval = interval;
    worker_ = std::thread(&TContainerWatch::Work, state_, folder);
}

void TContainerWatch::Add(const std::string& path) {
    if (state_ == nullptr || !MayHoldResources(path)) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        state_->Added.push_back(path);
    }
    state_->Wake.notify_one();
}

void TContainerWatch::Changed(const std::string& path) {
    if (state_ == nullptr || path.empty()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        // A burst of writes names the same files over and over: each is kept once.
        if (std::find(state_->Changed.begin(), state_->Changed.end(), path) !=
            state_->Changed.end()) {
            return;
        }
        state_->Changed.push_back(path);
    }
    state_->Wake.notify_one();
}

void TContainerWatch::Stop() {
    if (state_ == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        state_->Stopping = true;
    }
    state_->Wake.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    state_.reset();
}

void TContainerWatch::Work(const std::shared_ptr<TState>& state, std::string folder) {
    const auto stopping = [&] {
        const std::lock_guard<std::mutex> lock(state->Lock);
        return state->Stopping;
    };
    // Hands what was found and how the containers' holds changed to the main thread.
    const auto post = [&](std::vector<TEntryJudgement> found,
                          std::vector<std::tuple<std::string, bool, std::string>> holds,
                          std::vector<TError> shortages = {}) {
        if (found.empty() && holds.empty() && shortages.empty()) {
            return;
        }
        bool queue = false;
        {
            const std::lock_guard<std::mutex> lock(state->Lock);
            for (TEntryJudgement& j : found) {
                state->Found.push_back(std::move(j));
            }
            for (auto& h : holds) {
                state->HeldChanges.push_back(std::move(h));
            }
            for (TError& e : shortages) {
                state->Shortages.push_back(std::move(e));
            }
            queue = !state->HandOverQueued;
            state->HandOverQueued = true;
        }
        if (queue) {
            state->PostToMain([state] { HandOver(state); });
        }
    };

    std::map<std::string, TContainer> containers;
    // The containers holding resources still written, and when each is to be listed again.
    TRetrySchedule waiting(kWaitingTurns);
    // Music a stream may still claim (TEntryJudgement::MayBePart), held back since when. While
    // any is, the resources still being written (a playlist that may claim it, among them) are
    // judged again at every look, whatever their containers' stamps and turns say: a commit
    // made within one tick of the file system's clock after a look leaves the stamp as it was.
    std::map<std::string, std::chrono::steady_clock::time_point> heldSince;
    // Of the music a look found, the container that listed each (by its list path): a
    // blockfile resource's locator names a block file, not the index that lists it.
    std::map<std::string, std::string> foundIn;
    // Looks at one container: what is new in it is judged (`news`; the music into `found`), or
    // only taken note of. Whether it changed since the last look (its counters moved, it is held
    // or freed, or it ran short of resources).
    const auto look = [&](const std::string& path, TContainer& c, bool news,
                          std::vector<TEntryJudgement>& found) -> bool {
        std::vector<std::tuple<std::string, bool, std::string>> holds;
        news = news && !c.Unnoted;
        // The first shortage of resources this look meets: told when the last look met none.
        TError shortage;
        const TContainerStamp stamp = ReadContainerStamp(path);
        if (stamp.State == TContainerStamp::Held) {
            if (!c.Held) {
                c.Held = true;
                holds.emplace_back(path, true, stamp.ErrorText);
            }
            const bool changed = !holds.empty();
            post({}, std::move(holds));
            return changed;
        }
        if (c.Held) {
            c.Held = false;
            holds.emplace_back(path, false, std::string());
        }
        if (stamp.State == TContainerStamp::Short) {
            shortage =
                MakeError(TErrorCode::OutOfResources, TErrorStep::Read, path, stamp.ErrorText);
        }
        const auto now = TRetrySchedule::TClock::now();
        // One that cannot be read stays unchanged (a file of the name that is no container,
        // say) unless it ran short of resources: looked at again soon.
        const bool changed = !holds.empty() || stamp.State == TContainerStamp::Short ||
                             (stamp.State == TContainerStamp::Readable && stamp.Stamp != c.Stamp);
        if (stamp.State == TContainerStamp::Readable &&
            (stamp.Stamp != c.Stamp || waiting.IsDue(path, now) ||
             (!heldSince.empty() && !c.Waiting.empty()))) {
            c.Stamp = stamp.Stamp;
            const TLayoutRead listed = ListContainer(path, [&](TCacheEntry&& entry) {
                const std::string& locator = entry.Locator;
                if (c.Judged.count(locator) != 0) {
                    return !stopping();
                }
                if (!news) {
                    // What the cache held before: not news, but what it is still writing is.
                    if (entry.State == TEntryState::Writing) {
                        c.Waiting.insert(locator);
                    } else {
                        c.Judged.insert(locator);
                    }
                    return !stopping();
                }
                TEntryJudgement judgement = JudgeEntry(entry);
                // What the browser is still writing is listed once it is finished.
                if (judgement.Verdict == TEntryVerdict::NotYet ||
                    judgement.Verdict == TEntryVerdict::Writing) {
                    // Also one that could not be judged for want of resources: judged again.
                    if (judgement.Error && !shortage) {
                        shortage = std::move(judgement.Error);
                    }
                    c.Waiting.insert(locator);
                } else {
                    c.Waiting.erase(locator);
                    c.Judged.insert(locator);
                    if (judgement.Verdict == TEntryVerdict::Music) {
                        foundIn[judgement.ListPath] = path;
                        found.push_back(std::move(judgement));
                    }
                }
                return !stopping();
            });
            if (listed.Error.Code == TErrorCode::OutOfResources) {
                // Listed again at the next look, what was not handed out yet with it.
                c.Stamp.clear();
                c.Unnoted = c.Unnoted || !news;
                if (!shortage) {
                    shortage = listed.Error;
                }
            } else {
                c.Unnoted = false;
            }
            if (c.Waiting.empty()) {
                waiting.Stop(path);
            } else {
                waiting.Wait(path, now, false);
            }
        }
        std::vector<TError> shortages;
        if (shortage && !c.Short) {
            shortages.push_back(std::move(shortage));
        }
        c.Short = static_cast<bool>(shortage);
        post({}, std::move(holds), std::move(shortages));
        return changed;
    };

    // The containers the tree holds now.
    FindFiles(folder, "", [&](const std::string& path, TFindKind kind, bool& stop) {
        if (stopping()) {
            stop = true;
            return;
        }
        if ((kind == fkFile || kind == fkMatch) && MayHoldResources(path)) {
            TContainer& c = containers[path];
            std::vector<TEntryJudgement> none;
            look(path, c, false, none);
        }
    });

    TLookPace pace(state->Interval, state->Interval * kLongestWait, TLookPace::TClock::now());
    for (;;) {
        std::vector<std::string> added;
        std::vector<std::string> changedPaths;
        {
            std::unique_lock<std::mutex> lock(state->Lock);
            const auto due = [&] {
                return state->Stopping || !state->Added.empty() || !state->Changed.empty();
            };
            if (containers.empty()) {
                // Nothing to look at again: asleep until a container is made or the watch ends.
                state->Wake.wait(lock, due);
            } else {
                state->Wake.wait_until(lock, pace.Next(), due);
            }
            if (state->Stopping) {
                return;
            }
            added.swap(state->Added);
            changedPaths.swap(state->Changed);
        }
        const auto now = TLookPace::TClock::now();
        const bool named =
            std::any_of(changedPaths.begin(), changedPaths.end(), [&](const std::string& changed) {
                return std::any_of(containers.begin(), containers.end(),
                                   [&](const auto& c) { return NamesContainer(changed, c.first); });
            });
        if (named) {
            pace.Named(now);
        }
        if (added.empty() && now < pace.Next()) {
            continue;
        }
        for (const std::string& path : added) {
            // Made while watched: all it holds is news.
            containers.try_emplace(path);
        }
        // Every container is looked at before what became music is handed over: a stream's
        // part judged before its playlist (in another shard, or earlier in the same one) is
        // known for a part once all are judged.
        std::vector<TEntryJudgement> found;
        bool changed = !added.empty();
        for (auto& [path, container] : containers) {
            if (stopping()) {
                return;
            }
            changed = look(path, container, true, found) || changed;
        }
        std::erase_if(found, [](const TEntryJudgement& j) { return IsPartOfStream(j); });
        // What a stream may still claim waits out its hold, judged again at each look (its
        // container listed again): a playlist still being written may claim it meanwhile.
        const auto looked = TLookPace::TClock::now();
        std::erase_if(found, [&](const TEntryJudgement& j) {
            if (!j.MayBePart) {
                return false;
            }
            const auto since = heldSince.try_emplace(j.ListPath, looked).first;
            const auto in = foundIn.find(j.ListPath);
            const auto c = in != foundIn.end() ? containers.find(in->second) : containers.end();
            if (looked - since->second >= kPartHold || c == containers.end()) {
                heldSince.erase(since);
                return false;
            }
            c->second.Judged.erase(j.ListPath);
            c->second.Stamp.clear();
            return true;
        });
        foundIn.clear();
        std::erase_if(heldSince, [&](const auto& held) {
            return looked - held.second > 4 * kPartHold; // claimed by a stream since
        });
        post(std::move(found), {});
        // Resources still written are looked at again within their own turns, what is held
        // back once its hold is over.
        const TLookPace::TClock::duration atMost =
            !heldSince.empty() ? TLookPace::TClock::duration(kPartHold)
            : waiting.Empty()  ? TLookPace::TClock::duration::max()
                               : TLookPace::TClock::duration(kWaitingEvery);
        pace.Looked(looked, changed, atMost);
    }
}

void TContainerWatch::HandOver(const std::shared_ptr<TState>& state) {
    std::vector<TEntryJudgement> found;
    std::vector<std::tuple<std::string, bool, std::string>> holds;
    std::vector<TError> shortages;
    {
        const std::lock_guard<std::mutex> lock(state->Lock);
        if (state->Stopping) {
            return;
        }
        found.swap(state->Found);
        holds.swap(state->HeldChanges);
        shortages.swap(state->Shortages);
        state->HandOverQueued = false;
    }
    for (const auto& [path, held, why] : holds) {
        if (state->OnHeld) {
            state->OnHeld(path, held, why);
        }
    }
    for (const TError& error : shortages) {
        if (state->OnShort) {
            state->OnShort(error);
        }
    }
    if (!found.empty() && state->OnFound) {
        state->OnFound(found);
    }
}

} // namespace sonavire
