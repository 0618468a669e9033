#include "inspect/FolderCopy.h"
#include "program/cli/Commands.h"
#include "program/cli/PathOutput.h"
#include "program/cli/Platform.h"
#include "util/zepText.h"
#include "watch/CaptureList.h"
#include "watch/ContainerWatch.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <unordered_set>

namespace sonavire::cli {
namespace {

constexpr std::chrono::milliseconds kPruneInterval{1000};

// Prints each path the moment it enters the captured list, or for a cache entry listed while the
// browser was still writing it, the moment it is finished (what is printed can be read whole);
// when the output is gone (its reader closed the pipe), the run ends quietly. With a folder to
// save into, each track is saved there once it is whole (a stream printed before all its
// segments were cached, once they are).
class TPrinter final : public TCaptureListener {
public:
    TPrinter(const TCaptureList& list, std::ostream& out, std::ostream& err, TPathFormat format,
             TMainQueue& queue, std::string saveTo)
        : list_(list), out_(out), err_(err), format_(format), queue_(queue),
          saveTo_(std::move(saveTo)) {}
    void ItemAppended(std::size_t index) override {
        const std::string& path = list_.Item(index);
        if (list_.IsDownloading(path)) {
            held_.insert(path);
        } else {
            Print(index);
        }
        if (!list_.IsUnfinished(path)) {
            Save(path);
        }
    }
    // (A stream printed before all its segments were cached is not printed again.)
    void ItemFinished(std::size_t index) override {
        if (held_.erase(list_.Item(index)) != 0) {
            Print(index);
        }
        Save(list_.Item(index));
    }

private:
    void Print(std::size_t index) {
        if (!WritePath(out_, list_.Item(index), format_)) {
            queue_.Quit();
        }
    }
    void ShortOfResources(const TError& error) override {
        err_ << "sonavire-cli: " << error.Text() << "; it is looked at again later" << std::endl;
    }
    // On this thread, between two events: a stop stays prompt (it ends the process after a
    // short grace), and a copy cut short leaves nothing behind.
    void Save(const std::string& path) {
        // A copy made into the watched tree is caught in turn: it is saved already.
        if (saveTo_.empty() || LiesIn(path, saveTo_)) {
            return;
        }
        const TExtracted done = ExtractOne(path, saveTo_, true, err_);
        if (done.AlreadyThere) {
            err_ << "sonavire-cli: already saved: " << path << ": " << done.Target
                 << " holds the same bytes" << std::endl;
        } else if (done.Written) {
            err_ << "sonavire-cli: saved " << done.Target << std::endl;
        }
    }

    const TCaptureList& list_;
    std::unordered_set<std::string> held_; // listed while being written, not printed yet
    std::ostream& out_;
    std::ostream& err_;
    TPathFormat format_;
    TMainQueue& queue_;
    std::string saveTo_; // empty, or the folder tracks are saved into, ending in a separator
};

// Why `folder` cannot be watched; empty when it is a folder.
std::string WhyNotAFolder(const std::string& folder) {
    std::error_code ec;
    // UTF-8 on every system (a plain string would be read in the legacy code page on Windows).
    const std::u8string utf8(folder.begin(), folder.end());
    const std::filesystem::file_type type = std::filesystem::status(utf8, ec).type();
    if (type == std::filesystem::file_type::directory) {
        return {};
    }
    if (type == std::filesystem::file_type::not_found) {
        return "no such folder";
    }
    return ec ? ec.message() : "not a folder";
}

} // namespace

int Watch(const std::string& folder, const std::string& mask, bool allCreated, TPathFormat format,
          const std::string& saveTo, std::ostream& out, std::ostream& err) {
    if (folder.empty()) {
        err << "sonavire-cli: no cache folder is known (" << NoCacheFolderReason()
            << "); name a folder\n";
        return kExitUnreadable;
    }
    if (const std::string why = WhyNotAFolder(folder); !why.empty()) {
        err << "sonavire-cli: cannot watch " << folder << ": " << why << "\n";
        return kExitUnreadable;
    }
    // A folder to save into that is not there is said at once, as a folder to watch is.
    if (const std::string why = saveTo.empty() ? std::string() : WhyNotAFolder(saveTo);
        !why.empty()) {
        err << "sonavire-cli: cannot save to " << saveTo << ": " << why << "\n";
        return kExitUnreadable;
    }
    // The queue outlives the watcher: a hand-over may still be queued when the watcher goes.
    static TMainQueue queue;
    static TStopState stopState;
    QuitOnSignals(queue, stopState);

    TCaptureList list;
    list.SetMask(mask);
    list.SetAllCreated(allCreated);
    TPrinter printer(list, out, err, format, queue,
                     saveTo.empty() ? std::string() : IncludeTrailingPathDelimiter(saveTo));
    list.SetListener(&printer);

    int status = kExitOk;
    TFileSystemWatcher watcher([](std::function<void()> call) { queue.Post(std::move(call)); });
    watcher.SetWatchedDir(folder);
    watcher.SetWatchSubTree(true);
    // Names, and files written: a cache entry the browser finishes is judged again at once.
    watcher.SetNotifyFilters({nfFileNameChange, nfSizeChange, nfWriteChange});
    watcher.SetOnProblem([&](const TWatchProblem& problem) {
        err << "sonavire-cli: " << problem.Text << std::endl;
        if (!problem.Watching) {
            status = kExitUnreadable;
            queue.Quit();
        }
    });
    // Files that keep many downloads (an SQL cache's shards, a blockfile cache's index) are
    // looked at on a thread of their own; what becomes music in them is printed as any capture.
    TContainerWatch containers([](std::function<void()> call) { queue.Post(std::move(call)); });
    watcher.SetOnChange([&](TFileOperation op, const std::string& a, const std::string& b) {
        list.NoteGone(op, a, b);
        list.Capture(op, a, b);
        if (op != opModified) {
            containers.Add(a);
            containers.Add(b);
        }
        // Any change beside a container (a blockfile cache's data files, an SQL shard written)
        // brings the quick looks at the containers back.
        containers.Changed(a);
        containers.Changed(b);
    });
    watcher.SetActived(true);
    if (status != kExitOk) {
        return status;
    }
    containers.SetOnShortOfResources([&err](const TError& error) {
        err << "sonavire-cli: " << error.Text() << "; it is looked at again later" << std::endl;
    });
    containers.Start(
        folder,
        [&list](const std::vector<TEntryJudgement>& found) {
            for (const TEntryJudgement& judgement : found) {
                list.CaptureJudged(judgement);
            }
        },
        [&err](const std::string& path, bool held, const std::string& why) {
            if (held) {
                err << "sonavire-cli: another program holds " << path
                    << " exclusively; it is read once released (" << why << ")" << std::endl;
            } else {
                err << "sonavire-cli: " << path << " is free again" << std::endl;
            }
        });
    err << "sonavire-cli: watching " << folder << " (Ctrl+C to stop)" << std::endl;
    // Entries whose files have gone leave the list, so that a file made again under the same
    // name is printed again: those the watcher reported removed or renamed at the next tick,
    // any others (their folder moved away) as a few are checked each tick. An idle tick costs
    // the same whatever the length of the list. Cache entries the browser was still writing
    // when their files appeared are judged again at their turns, and at once when the browser
    // writes to them or closes them, so each is printed once it is complete.
    // With nothing listed and nothing waiting, the ticks have nothing to do: the queue sleeps
    // until the watch hands it a call.
    queue.Run(
        kPruneInterval,
        [&list] {
            list.PruneWatched();
            list.Recheck();
        },
        [&list] { return list.Count() == 0 && list.WaitingCount() == 0; });
    containers.Stop();
    watcher.SetActived(false);
    {
        std::lock_guard lock(stopState.Mutex);
        stopState.Finished = true;
    }
    stopState.Done.notify_all();
    return status;
}

} // namespace sonavire::cli
