#include "watch/ShellChangeThread.h"

#include "util/zepText.h"

#include <chrono>
#include <thread>

namespace sonavire {

std::shared_ptr<TShellChangeThread> TShellChangeThread::Create(TFileDealMethod callback,
                                                               TPostToMainThread postToMain,
                                                               TChangePortFactory portFactory) {
    return std::shared_ptr<TShellChangeThread>(
        new TShellChangeThread(std::move(callback), std::move(postToMain), std::move(portFactory)));
}

TShellChangeThread::TShellChangeThread(TFileDealMethod callback, TPostToMainThread postToMain,
                                       TChangePortFactory portFactory)
    : Callback(std::move(callback)), postToMain_(std::move(postToMain)),
      portFactory_(portFactory ? std::move(portFactory) : TChangePortFactory(CreateChangePort)) {}

TShellChangeThread::~TShellChangeThread() {
    if (Port) {
        Port->Close();
    }
}

void TShellChangeThread::Configure(const std::string& dir, bool active, std::uint32_t filter,
                                   bool subTree) {
    {
        std::lock_guard lock(Lock);
        SubTree = subTree;
        Filter = filter;
    }
    Directory = IncludeTrailingPathDelimiter(dir);
    Active = active;
    OpenDirectory();
}

bool TShellChangeThread::OpenDirectory() {
    std::shared_ptr<TChangePort> old;
    {
        std::lock_guard lock(Lock);
        old = std::move(Port);
        Port.reset();
    }
    if (old) {
        // The worker may be waiting on the old port: wake it so it picks up the new one.
        old->PostWakeup();
        old->Close();
    }
    auto port = portFactory_();
    lastOpen_ = port->Open(Directory);
    lastOpenError_ = port->ErrorText();
    if (lastOpen_ != TOpenResult::Ok || !port->Bind(reinterpret_cast<std::uintptr_t>(this))) {
        Wake(); // the worker now waits without a port until it is reconfigured or ends
        return false;
    }
    port->SetProblemHandler(
        [weak = weak_from_this(), post = postToMain_](const TWatchProblem& problem) {
            post([weak, problem] {
                const auto self = weak.lock();
                if (self && !self->Terminated() && self->problemHandler_) {
                    self->problemHandler_(problem);
                }
            });
        });
    bool subTree = false;
    std::uint32_t filter = 0;
    {
        std::lock_guard lock(Lock);
        Buffer.fill(0);
        subTree = SubTree;
        filter = Filter;
    }
    // Read before the worker can see the port: the first read sets the port up.
    const bool reading = port->Read(Buffer, subTree, filter);
    {
        std::lock_guard lock(Lock);
        Port = std::move(port);
    }
    Wake();
    return reading;
}

void TShellChangeThread::Resume() {
    if (started_.exchange(true)) {
        return;
    }
    std::thread([self = shared_from_this()] { self->Execute(); }).detach();
}

void TShellChangeThread::Terminate() {
    terminated_.store(true);
    std::shared_ptr<TChangePort> port;
    {
        std::lock_guard lock(Lock);
        port = Port;
    }
    if (port) {
        port->PostWakeup();
    }
    Wake();
}

void TShellChangeThread::Wake() {
    {
        std::lock_guard lock(wakeMutex_);
        ++wakeCount_;
    }
    wake_.notify_all();
}

void TShellChangeThread::Execute() {
    const auto key = reinterpret_cast<std::uintptr_t>(this);
    std::shared_ptr<TChangePort> port;
    while (!Terminated()) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(wakeMutex_);
            seen = wakeCount_;
        }
        {
            std::lock_guard lock(Lock);
            port = Port;
        }
        if (!port) {
            // No folder is open: sleep until reconfigured or told to end (never spin).
            std::unique_lock lock(wakeMutex_);
            wake_.wait(lock, [&] { return Terminated() || wakeCount_ != seen; });
            continue;
        }
        TCompletion completion = port->Wait();
        if (completion.Ended) {
            // The folder went away (the port told why): wait without it, as for a folder that
            // cannot be opened, unless it was replaced meanwhile.
            {
                std::lock_guard lock(Lock);
                if (Port == port) {
                    Port.reset();
                }
            }
            port->Close();
            port.reset();
            continue;
        }
        if (completion.Key != key) {
            continue; // a wake-up: look at the settings and the flag again
        }
        {
            std::lock_guard lock(Lock);
            Oversized = std::move(completion.Oversized);
        }
        Synchronize(*port);
        if (Terminated()) {
            break;
        }
        bool subTree = false;
        std::uint32_t filter = 0;
        {
            std::lock_guard lock(Lock);
            subTree = SubTree;
            filter = Filter;
        }
        // Re-arm the port that completed; if it was replaced meanwhile this fails harmlessly.
        port->Read(Buffer, subTree, filter);
    }
    // Release the folder now: a hand-over still queued may keep this object alive a while.
    {
        std::lock_guard lock(Lock);
        Port.reset();
    }
    if (port) {
        port->PostWakeup();
        port->Close();
    }
}

void TShellChangeThread::Synchronize(TChangePort& port) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(wakeMutex_);
        ticket = handOversDone_ + 1;
    }
    postToMain_([self = shared_from_this()] {
        if (!self->Terminated()) {
            self->HandOver();
        }
        {
            std::lock_guard lock(self->wakeMutex_);
            ++self->handOversDone_;
        }
        self->wake_.notify_all();
    });
    // While the main thread is busy, keep taking in the system's queued changes now and then.
    constexpr auto kCollectInterval = std::chrono::milliseconds(20);
    std::unique_lock lock(wakeMutex_);
    const auto done = [&] { return Terminated() || handOversDone_ >= ticket; };
    while (!wake_.wait_for(lock, kCollectInterval, done)) {
        lock.unlock();
        port.Collect();
        lock.lock();
    }
}

void TShellChangeThread::HandOver() {
    std::array<std::uint8_t, kChangeBatchSize> batch;
    std::vector<std::uint8_t> oversized;
    {
        std::lock_guard lock(Lock);
        batch = Buffer;
        Buffer.fill(0);
        oversized = std::move(Oversized);
        Oversized.clear();
    }
    if (!oversized.empty()) {
        DispatchChanges(oversized, Directory, Active, Callback);
    } else {
        DispatchChanges(batch, Directory, Active, Callback);
    }
}

} // namespace sonavire
