// Copies saved into a folder on a thread of their own: a large body takes a while to copy (a
// stream to join, a content coding to undo), so the window asks here and goes on answering, and
// what became of each copy reaches its thread when it is made. The copies are made one at a
// time, in the order asked, as the batch copy makes them (CopyIntoFolder).
#pragma once

#include "inspect/FolderCopy.h"
#include "watch/ShellChangeThread.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sonavire {

class TSaveThread {
public:
    // Main thread: what became of the copy of `path`.
    using TSavedMethod = std::function<void(const std::string& path, const TFolderCopy& copy)>;

    explicit TSaveThread(TPostToMainThread postToMain);
    // Drops what was asked and not started, and waits for the copy under way, which is not
    // told any more.
    ~TSaveThread();
    TSaveThread(const TSaveThread&) = delete;
    TSaveThread& operator=(const TSaveThread&) = delete;

    // Main thread: saves the music of `path` into `folder` (CopyIntoFolder, plain files named
    // by `lowerMask`, whole music only) and hands what became of it to `done` on the main
    // thread.
    void Save(std::string path, std::string folder, std::string lowerMask, TSavedMethod done);
    // Main thread: what was asked and not started is not copied; a copy under way is still
    // made and told.
    void Cancel();
    // Main thread: copies asked for whose end has not been told yet.
    std::size_t Waiting() const;

private:
    struct TState;
    static void Work(const std::shared_ptr<TState>& state);
    static void HandOver(const std::shared_ptr<TState>& state);

    std::shared_ptr<TState> state_;
    std::thread worker_;
};

} // namespace sonavire
