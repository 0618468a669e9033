// The change port: the operating system's directory-change notification, shaped as the worker
// thread needs it. A port is opened on one folder, bound to its completion queue under a key,
// and keeps at most one asynchronous read of change records outstanding. Waiting on it returns
// either the completion of that read (with the bound key; the records are then in the buffer
// given to Read, in the FILE_NOTIFY_INFORMATION layout that DispatchChanges decodes) or a
// posted wake-up (key 0).
//
// Windows implements it with a directory handle, ReadDirectoryChangesW and an I/O completion
// port; Linux implements the same contract on inotify. Both keep the records for their reader
// in a TChangeQueue (ChangeBatchWriter.h), which packs them into the reader's batches, and walk
// the tree a step at a time on the waiting thread with a TTreeWalk (TreeWalk.h): the inotify
// port to set up its watches, both to look the tree over again when the system lost changes
// (the reader then gets an all-zero batch and the Rescanning problem is told).
// What they share, the hand-off of the queued records to the reader, is written once in
// TChangePortBase (ChangePortBase.h); each port's own file keeps only what its system does.
#pragma once

#include "util/zepError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sonavire {

enum class TOpenResult {
    Ok,
    FileNotFound, // the folder itself does not exist
    PathNotFound, // a folder on the way to it does not exist
    LimitReached, // the system's limit of notification instances is used up
    Failed,       // anything else: not a folder, access denied...
};

// Notify-filter bits, as the operating system numbers them.
enum TNotifyFilterBit : std::uint32_t {
    kNotifyFileName = 0x1,
    kNotifyDirName = 0x2,
    kNotifyAttributes = 0x4,
    kNotifySize = 0x8,
    kNotifyLastWrite = 0x10,
    kNotifyLastAccess = 0x20,
    kNotifyCreation = 0x40,
    kNotifySecurity = 0x100,
};

struct TCompletion {
    std::uintptr_t Key = 0;  // the bound key for a completed read, 0 for a wake-up
    std::uint32_t Bytes = 0; // bytes of records written (0 for a wake-up or an overflow)
    // A record too long for the reader's buffer (its name is a path of more than about 2,040
    // characters below the folder) comes alone, with its rename partner if it has one, in a
    // batch of its own size here; the reader's buffer is then left zeroed.
    std::vector<std::uint8_t> Oversized;
    // The folder is no longer watched (it was deleted or moved away; a problem said so) and no
    // more completions come: the port is done.
    bool Ended = false;
};

enum class TWatchProblemKind {
    CannotWatch, // the folder cannot be watched at all (missing, not a folder, no access)
    WatchLimit,  // a system limit of watches is reached: the folder or part of the tree unwatched
    ChangesLost, // changes were lost (too many at once)
    Rescanning,  // changes were lost, and the tree is being looked over again for them
    TooDeep,     // a folder lies too deep below the watched one to be watched
    FolderGone,  // the watched folder was deleted
    FolderMoved, // the watched folder was moved or renamed
};

// A problem met while watching: what it is, a one-line text saying so (in English, with the
// system's reason), the folder it is about, and whether watching goes on (perhaps in part).
// A folder that cannot be watched at all also says why as a code and the system's words apart
// (Error), for the window to pick its words by.
struct TWatchProblem {
    TWatchProblemKind Kind = TWatchProblemKind::CannotWatch;
    std::string Text;
    std::string Path;
    bool Watching = true;
    TError Error{};
};

class TChangePort {
public:
    virtual ~TChangePort() = default;

    // Opens `folder` for change notification. ErrorText() explains a failure.
    virtual TOpenResult Open(const std::string& folder) = 0;
    // Binds the opened folder to the port's completion queue; completions carry `key` (not 0).
    virtual bool Bind(std::uintptr_t key) = 0;
    // Issues the asynchronous read: changes below the folder (the whole subtree when `subTree`)
    // that pass `filter` are written into `buffer`, which must stay valid until the read
    // completes or the port is closed. The buffer is zeroed where no record was written.
    // Changes made after the first Read() returns are seen; it must come before any Wait(), and
    // it returns at once: a port that must set up a watch per folder does that in Wait(), and
    // reports whatever changed in a folder before its watch was set up (see TreeWalk.h).
    virtual bool Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) = 0;
    // Blocks until the read completes or a wake-up is posted.
    virtual TCompletion Wait() = 0;
    // Queues one wake-up; any thread, also while another thread waits.
    virtual void PostWakeup() = 0;
    // Releases the folder and cancels the read (the buffer is no longer written); a thread
    // waiting now or later is released with a wake-up. Any thread.
    virtual void Close() = 0;
    // Called by the waiting thread while it is away from Wait() for long (its batch is being
    // handled): takes in the changes the system has queued, so that a busy reader does not make
    // the system's own queue overflow. The buffer is not touched.
    virtual void Collect() {}

    // Problems met while watching (part of a tree left unwatched because a system limit was
    // reached, changes lost, the folder gone) are told here, from the waiting thread.
    void SetProblemHandler(std::function<void(const TWatchProblem&)> handler) {
        problemHandler_ = std::move(handler);
    }
    const std::string& ErrorText() const { return errorText_; }

protected:
    void ReportProblem(const TWatchProblem& problem) {
        if (problemHandler_) {
            problemHandler_(problem);
        }
    }
    std::string errorText_;

private:
    std::function<void(const TWatchProblem&)> problemHandler_;
};

// A port of this platform.
std::shared_ptr<TChangePort> CreateChangePort();

} // namespace sonavire
