#include "watch/FactsReader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sonavire {
namespace {

// The most facts one hand-over gives the main thread, so that the events waiting meanwhile
// (the user's among them) run between two batches.
constexpr std::size_t kBatchLimit = 200;

struct TRequest {
    std::string Path;
    std::string LowerMask;
    TFactsReader::TFactsMethod Done;
    std::uint64_t Generation = 0;
};

struct TResult {
    TRequest Request;
    TMusicFacts Facts;
};

} // namespace

struct TFactsReader::TState {
    std::mutex Lock;
    std::condition_variable Wake;
    std::optional<TRequest> Urgent;
    std::deque<TRequest> Queue;
    std::deque<TResult> Results;
    std::uint64_t Generation = 0; // requests of older generations are dropped
    bool HandOverQueued = false;
    bool Stopping = false;
    std::size_t Asked = 0; // main thread: asked and not yet handed over (or dropped)
    TPostToMainThread PostToMain;
};

TFactsReader::TFactsReader(TPostToMainThread postToMain) : state_(std::make_shared<TState>()) {
    state_->PostToMain = std::move(postToMain);
}

TFactsReader::~TFactsReader() {
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        state_->Stopping = true;
        ++state_->Generation;
        state_->Urgent.reset();
        state_->Queue.clear();
    }
    state_->Wake.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void TFactsReader::Read(std::string path, std::string lowerMask, bool urgent, TFactsMethod done) {
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        TRequest request{std::move(path), std::move(lowerMask), std::move(done),
                         state_->Generation};
        if (urgent) {
            state_->Asked -= state_->Urgent ? 1 : 0;
            state_->Urgent = std::move(request);
        } else {
            state_->Queue.push_back(std::move(request));
        }
        ++state_->Asked;
    }
    if (!worker_.joinable()) {
        worker_ = std::thread(&TFactsReader::Work, state_);
    }
    state_->Wake.notify_one();
}

void TFactsReader::Cancel() {
    const std::lock_guard<std::mutex> lock(state_->Lock);
    ++state_->Generation;
    state_->Urgent.reset();
    state_->Queue.clear();
    state_->Results.clear();
    state_->Asked = 0;
}

std::size_t TFactsReader::Waiting() const {
    const std::lock_guard<std::mutex> lock(state_->Lock);
    return state_->Asked;
}

void TFactsReader::Work(const std::shared_ptr<TState>& state) {
    for (;;) {
        TRequest request;
        {
            std::unique_lock<std::mutex> lock(state->Lock);
            state->Wake.wait(
                lock, [&] { return state->Stopping || state->Urgent || !state->Queue.empty(); });
            if (state->Stopping) {
                return;
            }
            if (state->Urgent) {
                request = std::move(*state->Urgent);
                state->Urgent.reset();
            } else {
                request = std::move(state->Queue.front());
                state->Queue.pop_front();
            }
        }
        TMusicFacts facts = ReadMusicFacts(request.Path, request.LowerMask);
        bool post = false;
        {
            const std::lock_guard<std::mutex> lock(state->Lock);
            if (request.Generation != state->Generation) {
                continue; // cancelled meanwhile
            }
            state->Results.push_back({std::move(request), std::move(facts)});
            post = !state->HandOverQueued;
            state->HandOverQueued = true;
        }
        if (post) {
            state->PostToMain([state] { HandOver(state); });
        }
    }
}

void TFactsReader::HandOver(const std::shared_ptr<TState>& state) {
    std::vector<TResult> batch;
    bool more = false;
    {
        const std::lock_guard<std::mutex> lock(state->Lock);
        while (!state->Results.empty() && batch.size() < kBatchLimit) {
            batch.push_back(std::move(state->Results.front()));
            state->Results.pop_front();
        }
        more = !state->Results.empty();
        state->HandOverQueued = more; // still queued while more wait: the worker posts no more
        state->Asked -= std::min(state->Asked, batch.size());
    }
    if (more) {
        // Posted again rather than looped here, so that the events waiting meanwhile run first.
        state->PostToMain([state] { HandOver(state); });
    }
    for (TResult& result : batch) {
        // The generation changes on this thread only (Cancel, destruction), also from within a
        // call made here.
        if (result.Request.Generation == state->Generation && result.Request.Done) {
            result.Request.Done(result.Request.Path, result.Facts);
        }
    }
}

} // namespace sonavire
