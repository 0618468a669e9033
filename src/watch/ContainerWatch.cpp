#include "watch/ContainerWatch.h"

#include "cache/CacheEntry.h"
#include "cache/CacheLayouts.h"
#include "util/zepFindFile.h"
#include "watch/RetrySchedule.h"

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

} // namespace

struct TContainerWatch::TState {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stopping = false;
    std::vector<std::string> Added; // containers made while watched, not yet taken in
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
    // Looks at one container: what is new in it is judged (`news`; the music into `found`), or
    // only taken note of.
    const auto look = [&](const std::string& path, TContainer& c, bool news,
                          std::vector<TEntryJudgement>& found) {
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
            post({}, std::move(holds));
            return;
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
        if (stamp.State == TContainerStamp::Readable &&
            (stamp.Stamp != c.Stamp || waiting.IsDue(path, now))) {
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

    for (;;) {
        std::vector<std::string> added;
        {
            std::unique_lock<std::mutex> lock(state->Lock);
            const auto due = [&] { return state->Stopping || !state->Added.empty(); };
            if (containers.empty()) {
                // Nothing to look at again: asleep until a container is made or the watch ends.
                state->Wake.wait(lock, due);
            } else {
                state->Wake.wait_for(lock, state->Interval, due);
            }
            if (state->Stopping) {
                return;
            }
            added.swap(state->Added);
        }
        for (const std::string& path : added) {
            // Made while watched: all it holds is news.
            containers.try_emplace(path);
        }
        // Every container is looked at before what became music is handed over: a stream's
        // part judged before its playlist (in another shard, or earlier in the same one) is
        // known for a part once all are judged.
        std::vector<TEntryJudgement> found;
        for (auto& [path, container] : containers) {
            if (stopping()) {
                return;
            }
            look(path, container, true, found);
        }
        std::erase_if(found, [](const TEntryJudgement& j) { return IsPartOfStream(j); });
        post(std::move(found), {});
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
