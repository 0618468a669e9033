#include "watch/CacheSearch.h"

#include "watch/FindMusic.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>

namespace sonavire {
namespace {

// The most paths one hand-over gives the main thread: each is appended to the list and its
// view, so a batch costs a few milliseconds at most, and the events that wait meanwhile (the
// user's among them) run between two batches.
constexpr std::size_t kBatchLimit = 1000;

} // namespace

struct TCacheSearch::TState {
    std::atomic<bool> Cancelled{false}; // set on the main thread, read by both

    std::mutex Lock;                 // guards the hand-over fields below
    std::deque<std::string> Pending; // found, not yet handed over
    bool HandOverQueued = false;     // a HandOver call is posted and has not run yet
    bool Finished = false;           // the worker has queued all it will find
    TSearchSummary Summary;          // complete once Finished

    // Main thread only.
    TFoundMethod Found;
    TDoneMethod Done;
    bool Told = false; // Done has run
    TPostToMainThread PostToMain;
};

TCacheSearch::TCacheSearch(TPostToMainThread postToMain) : postToMain_(std::move(postToMain)) {}

TCacheSearch::~TCacheSearch() {
    Cancel();
}

bool TCacheSearch::Running() const {
    return state_ && !state_->Told && !state_->Cancelled.load();
}

void TCacheSearch::Cancel() {
    if (state_) {
        state_->Cancelled.store(true);
    }
    if (worker_.joinable()) {
        worker_.join(); // the walk stops at its next file
    }
    state_.reset();
}

void TCacheSearch::Start(std::vector<std::string> folders, const std::string& mask,
                         TFoundMethod found, TDoneMethod done) {
    Cancel();
    state_ = std::make_shared<TState>();
    state_->Found = std::move(found);
    state_->Done = std::move(done);
    state_->PostToMain = postToMain_;
    worker_ = std::thread(&TCacheSearch::Search, state_, std::move(folders), mask);
}

void TCacheSearch::Search(const std::shared_ptr<TState>& state,
                          const std::vector<std::string>& folders, const std::string& mask) {
    TSearchSummary summary;
    const auto cancelled = [&] { return state->Cancelled.load(std::memory_order_relaxed); };
    for (const std::string& folder : folders) {
        if (cancelled()) {
            break;
        }
        FindMusic(
            folder, mask, [&](std::string path) { Queue(state, &path, nullptr); },
            [&](const std::string& unreadable) { summary.Unreadable.push_back(unreadable); },
            cancelled);
    }
    Queue(state, nullptr, &summary);
}

void TCacheSearch::Queue(const std::shared_ptr<TState>& state, std::string* path,
                         TSearchSummary* summary) {
    {
        const std::lock_guard<std::mutex> lock(state->Lock);
        if (path != nullptr) {
            state->Pending.push_back(std::move(*path));
        }
        if (summary != nullptr) {
            state->Summary = std::move(*summary);
            state->Finished = true;
        }
        if (state->HandOverQueued) {
            return; // the hand-over waiting takes these too
        }
        state->HandOverQueued = true;
    }
    state->PostToMain([state] { HandOver(state); });
}

void TCacheSearch::HandOver(const std::shared_ptr<TState>& state) {
    if (state->Cancelled.load()) {
        return;
    }
    std::vector<std::string> batch;
    bool more = false;
    bool ended = false;
    TSearchSummary summary;
    {
        const std::lock_guard<std::mutex> lock(state->Lock);
        const std::size_t take = std::min(state->Pending.size(), kBatchLimit);
        const auto end = state->Pending.begin() + static_cast<std::ptrdiff_t>(take);
        batch.assign(std::make_move_iterator(state->Pending.begin()), std::make_move_iterator(end));
        state->Pending.erase(state->Pending.begin(), end);
        more = !state->Pending.empty();
        // Still queued while more wait: the worker adds to them without posting again.
        state->HandOverQueued = more;
        if (!more && state->Finished) {
            ended = true;
            summary = state->Summary;
        }
    }
    if (more) {
        // Posted again rather than looped here, so that the events waiting meanwhile run first.
        state->PostToMain([state] { HandOver(state); });
    }
    if (!batch.empty() && state->Found) {
        state->Found(batch);
    }
    if (ended && !state->Told && !state->Cancelled.load()) {
        state->Told = true;
        if (state->Done) {
            state->Done(summary);
        }
    }
}

} // namespace sonavire
