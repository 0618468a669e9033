#include <pthread.h>
#include <signal.h>

#include <ostream>
#include <thread>

#include "program/cli/Commands.h"
#include "watch/CaptureList.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

namespace sonavire::cli {
namespace {

constexpr std::chrono::milliseconds kPruneInterval{1000};

// Prints each path the moment it enters the captured list.
class TPrinter final : public TCaptureListener {
public:
    TPrinter(const TCaptureList& list, std::ostream& out) : list_(list), out_(out) {}
    void ItemAppended(std::size_t index) override { out_ << list_.Item(index) << std::endl; }

private:
    const TCaptureList& list_;
    std::ostream& out_;
};

// SIGINT and SIGTERM end the run: they are blocked in every thread (the workers inherit the
// mask) and taken by one thread that asks the main queue to quit.
void QuitOnSignals(TMainQueue& queue) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &queue] {
        int received = 0;
        sigwait(&signals, &received);
        queue.Quit();
    }).detach();
}

} // namespace

int Watch(const std::string& folder, const std::string& mask, bool allCreated, std::ostream& out,
          std::ostream& err) {
    if (folder.empty()) {
        err << "sonavire-cli: no cache folder is known (HOME and XDG_CACHE_HOME are unset); "
               "name a folder\n";
        return kExitUnreadable;
    }
    // The queue outlives the watcher: a hand-over may still be queued when the watcher goes.
    static TMainQueue queue;
    QuitOnSignals(queue);

    TCaptureList list;
    list.SetMask(mask);
    list.SetAllCreated(allCreated);
    TPrinter printer(list, out);
    list.SetListener(&printer);

    int status = kExitOk;
    TFileSystemWatcher watcher([](std::function<void()> call) { queue.Post(std::move(call)); });
    watcher.SetWatchedDir(folder);
    watcher.SetWatchSubTree(true);
    watcher.SetNotifyFilters({nfFileNameChange});
    watcher.SetOnProblem([&](const TWatchProblem& problem) {
        err << "sonavire-cli: " << problem.Text << std::endl;
        if (!problem.Watching) {
            status = kExitUnreadable;
            queue.Quit();
        }
    });
    watcher.SetOnChange([&list](TFileOperation op, const std::string& a, const std::string& b) {
        list.NoteGone(op, a, b);
        list.Capture(op, a, b);
    });
    watcher.SetActived(true);
    if (status != kExitOk) {
        return status;
    }
    err << "sonavire-cli: watching " << folder << " (Ctrl+C to stop)" << std::endl;
    // Entries whose files have gone leave the list, so that a file made again under the same
    // name is printed again: those the watcher reported removed or renamed at the next tick,
    // any others (their folder moved away) as a few are checked each tick. An idle tick costs
    // the same whatever the length of the list.
    queue.Run(kPruneInterval, [&list] { list.PruneWatched(); });
    watcher.SetActived(false);
    return status;
}

} // namespace sonavire::cli
