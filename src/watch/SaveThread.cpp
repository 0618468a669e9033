#include "watch/SaveThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sonavire {
namespace {

struct TRequest {
    std::string Path;
    std::string Folder;
    std::string LowerMask;
    TSaveThread::TSavedMethod Done;
};

struct TResult {
    TRequest Request;
    TFolderCopy Copy;
};

} // namespace

struct TSaveThread::TState {
    mutable std::mutex Lock;
    std::condition_variable Wake;
    std::deque<TRequest> Queue;
    std::deque<TResult> Results;
    bool HandOverQueued = false;
    bool Stopping = false; // set by the destructor: nothing is told any more
    std::size_t Asked = 0; // asked and not yet told (or dropped)
    TPostToMainThread PostToMain;
};

TSaveThread::TSaveThread(TPostToMainThread postToMain) : state_(std::make_shared<TState>()) {
    state_->PostToMain = std::move(postToMain);
}

TSaveThread::~TSaveThread() {
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        state_->Stopping = true;
        state_->Queue.clear();
        state_->Results.clear();
    }
    state_->Wake.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void TSaveThread::Save(std::string path, std::string folder, std::string lowerMask,
                       TSavedMethod done) {
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        state_->Queue.push_back(
            {std::move(path), std::move(folder), std::move(lowerMask), std::move(done)});
        ++state_->Asked;
    }
    if (!worker_.joinable()) {
        worker_ = std::thread(&TSaveThread::Work, state_);
    }
    state_->Wake.notify_one();
}

void TSaveThread::Cancel() {
    const std::lock_guard<std::mutex> lock(state_->Lock);
    state_->Asked -= std::min(state_->Asked, state_->Queue.size());
    state_->Queue.clear();
}

std::size_t TSaveThread::Waiting() const {
    const std::lock_guard<std::mutex> lock(state_->Lock);
    return state_->Asked;
}

void TSaveThread::Work(const std::shared_ptr<TState>& state) {
    for (;;) {
        TRequest request;
        {
            std::unique_lock<std::mutex> lock(state->Lock);
            state->Wake.wait(lock, [&] { return state->Stopping || !state->Queue.empty(); });
            if (state->Stopping) {
                return;
            }
            request = std::move(state->Queue.front());
            state->Queue.pop_front();
        }
        // Each copy is a batch of its own: the names it passes over are what the folder holds.
        std::unordered_set<std::string> used;
        TFolderCopy copy =
            CopyIntoFolder(request.Path, request.Folder, request.LowerMask, true, used);
        bool post = false;
        {
            const std::lock_guard<std::mutex> lock(state->Lock);
            if (state->Stopping) {
                return;
            }
            state->Results.push_back({std::move(request), std::move(copy)});
            post = !state->HandOverQueued;
            state->HandOverQueued = true;
        }
        if (post) {
            state->PostToMain([state] { HandOver(state); });
        }
    }
}

void TSaveThread::HandOver(const std::shared_ptr<TState>& state) {
    std::vector<TResult> batch;
    {
        const std::lock_guard<std::mutex> lock(state->Lock);
        if (state->Stopping) {
            return;
        }
        // Copies take far longer than telling of them: all that have ended are told at once.
        while (!state->Results.empty()) {
            batch.push_back(std::move(state->Results.front()));
            state->Results.pop_front();
        }
        state->HandOverQueued = false;
        state->Asked -= std::min(state->Asked, batch.size());
    }
    for (TResult& result : batch) {
        if (result.Request.Done) {
            result.Request.Done(result.Request.Path, result.Copy);
        }
    }
}

} // namespace sonavire
