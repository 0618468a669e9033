#include <ostream>

#include "program/cli/Commands.h"
#include "program/cli/Platform.h"
#include "watch/CaptureList.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

namespace sonavire::cli {
namespace {

// Prints each path the moment it enters the captured list.
class TPrinter final : public TCaptureListener {
public:
    TPrinter(const TCaptureList& list, std::ostream& out) : list_(list), out_(out) {}
    void ItemAppended(std::size_t index) override { out_ << list_.Item(index) << std::endl; }

private:
    const TCaptureList& list_;
    std::ostream& out_;
};

} // namespace

int Watch(const std::string& folder, const std::string& mask, bool allCreated, std::ostream& out,
          std::ostream& err) {
    if (folder.empty()) {
        err << "sonavire-cli: no cache folder is known (" << NoCacheFolderReason()
            << "); name a folder\n";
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
    watcher.SetOnProblem([&](const std::string& text, bool watching) {
        err << "sonavire-cli: " << text << std::endl;
        if (!watching) {
            status = kExitUnreadable;
            queue.Quit();
        }
    });
    watcher.SetOnChange([&list](TFileOperation op, const std::string& a, const std::string& b) {
        list.Capture(op, a, b);
    });
    watcher.SetActived(true);
    if (status != kExitOk) {
        return status;
    }
    err << "sonavire-cli: watching " << folder << " (Ctrl+C to stop)" << std::endl;
    // Like the window's timer: entries whose files have gone leave the list every second, so a
    // file made again under the same name is printed again.
    queue.Run(std::chrono::milliseconds(1000), [&list] { list.Prune(); });
    watcher.SetActived(false);
    return status;
}

} // namespace sonavire::cli
