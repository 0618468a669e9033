// The worker thread of a folder watcher (TShellChangeThread): it waits for batches of change
// records on a change port and hands each one to the main thread, where it is decoded.
#pragma once

#include "watch/ChangePort.h"
#include "watch/ChangeRecords.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonavire {

// Runs a call on the main thread, later; must not block. The GUI posts to its event loop; the
// command-line companion and the tests post to a TMainQueue.
using TPostToMainThread = std::function<void(std::function<void()>)>;
// A problem met while watching (told on the main thread): what happened, and whether watching
// goes on (perhaps in part) or the folder is not watched at all.
using TWatchProblemMethod = std::function<void(const TWatchProblem& problem)>;
// Makes the change port a worker uses (the platform's, unless a test gives its own).
using TChangePortFactory = std::function<std::shared_ptr<TChangePort>()>;

// The worker thread behind TFileSystemWatcher. It keeps one read of change records outstanding
// on the watched folder, waits for its completion, hands each batch to the main thread (where
// it is decoded and its events raised) and waits for that to finish before reading again.
//
// Created suspended; Configure() (main thread) opens the folder (the port sets up the watches of
// a tree on this thread, so Configure returns at once); Resume() starts the thread; Terminate()
// makes it end at once. When the folder goes away the port ends; the worker then waits without
// one, as for a folder that cannot be opened, until it is reconfigured or told to end. The
// thread owns a reference to the worker while it runs, so the worker frees itself when both the
// thread and its owner are done with it.
class TShellChangeThread : public std::enable_shared_from_this<TShellChangeThread> {
public:
    static std::shared_ptr<TShellChangeThread> Create(TFileDealMethod callback,
                                                      TPostToMainThread postToMain,
                                                      TChangePortFactory portFactory = {});
    ~TShellChangeThread();
    TShellChangeThread(const TShellChangeThread&) = delete;
    TShellChangeThread& operator=(const TShellChangeThread&) = delete;

    // Main thread: takes new settings and reopens the folder. `dir` gets a trailing separator.
    void Configure(const std::string& dir, bool active, std::uint32_t filter, bool subTree);
    // Main thread: (re)opens `Directory` and issues the first read; false when the folder cannot
    // be watched (see LastOpenResult).
    bool OpenDirectory();
    void Resume();
    // Any thread: the worker stops waiting (also for a pending hand-over), raises nothing more
    // and ends.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }

    TOpenResult LastOpenResult() const { return lastOpen_; }
    const std::string& LastOpenError() const { return lastOpenError_; }
    void SetProblemHandler(TWatchProblemMethod handler) { problemHandler_ = std::move(handler); }

private:
    TShellChangeThread(TFileDealMethod callback, TPostToMainThread postToMain,
                       TChangePortFactory portFactory);
    void Execute();
    // Runs the hand-over on the main thread and waits until it ran or the worker is told to end.
    void Synchronize(TChangePort& port);
    // Main thread: copies the batch out of the buffer, clears it and decodes the copy.
    void HandOver();
    void Wake();

    // Main-thread settings (the worker reads SubTree and Filter under Lock).
    bool Active = false;
    TFileDealMethod Callback;
    std::string Directory;
    bool SubTree = true;
    std::uint32_t Filter = 0;

    std::mutex Lock;                   // guards Port, and SubTree/Filter as the worker reads them
    std::shared_ptr<TChangePort> Port; // the open folder bound to its queue; none when closed
    // The records of the outstanding read. Lock does not guard it: the port writes it only
    // while a read is outstanding, and the hand-over reads and clears it on the main thread
    // while the worker waits for that, with no read outstanding. Records start on 4-byte
    // boundaries.
    alignas(std::uint32_t) std::array<std::uint8_t, kChangeBatchSize> Buffer{};
    // A batch of one record too long for Buffer, when the port gave one; handed over the same
    // way, in its place.
    std::vector<std::uint8_t> Oversized;

    TPostToMainThread postToMain_;
    TChangePortFactory portFactory_;
    TWatchProblemMethod problemHandler_;
    TOpenResult lastOpen_ = TOpenResult::Failed;
    std::string lastOpenError_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    // Wakes the worker while it has no port, or while it waits for a hand-over.
    std::condition_variable wake_;
    std::mutex wakeMutex_;
    std::uint64_t wakeCount_ = 0;
    std::uint64_t handOversDone_ = 0;
};

} // namespace sonavire
