// The change port on Windows: the folder opened for overlapped reads, ReadDirectoryChangesW into
// the port's own 4096-byte buffer, and an I/O completion port bound to the folder's handle.
//
// The system's read is kept outstanding: each completion is taken in on the waiting thread (in
// Wait(), and in Collect() while the reader is busy with a batch) and the read issued again at
// once. Its records go into the port's queue, whose hand-off to the reader is the base's
// (TChangePortBase), so the reader gets the system's records as they were and in their order.
//
// A read that completes with no records means the system's own buffer overflowed: the changes
// meanwhile are lost. The reader gets an all-zero batch, the loss is reported, and the tree walk
// (TTreeWalk) looks the tree over again for the entries changed since the last completion found
// the queue empty, a step at a time between the port's looks at the system's completions, as the
// inotify port does: the one watch covers every folder, so no folder is new to it. A read that
// fails or cannot be issued again (the folder was deleted, moved away or became unreachable) ends
// the watch: the folder's handle is released, so that the folder can really go, the changes
// taken in before are delivered, the problem is reported, and the port's last completion says it
// ended.
//
// Threads: Wait() and Collect() run on the worker, which alone takes the system's completions and
// owns the queue and the walk. Read() comes from the main thread (the first read, which issues
// the system's first read) and from the worker; PostWakeup() and Close() from any thread. They
// meet under `mutex_`, which is never held across the wait on the completion port; a packet with
// key 0 and no request block makes a waiting Wait() look at the state again.
#include "util/zepWin32.h"

#include "util/zepFolderListing.h"
#include "watch/ChangePortBase.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace sonavire {
namespace {

class TWin32Port final : public TChangePortBase {
public:
    ~TWin32Port() override;

    TOpenResult Open(const std::string& folder) override;
    bool Bind(std::uintptr_t key) override;

private:
    // Under mutex_: issues the system's first read.
    bool StartWatch(bool subTree, std::uint32_t filter) override;
    void TakeChanges(bool wait) override { TakeCompletions(wait ? INFINITE : 0); }
    // Posts a packet that makes the waiting thread look at the state again.
    void Kick() override;
    // Under mutex_: cancels the read and lets the folder's handle go.
    void Release() override;
    // TTreeWalk::THost: the one watch of the folder covers every folder below it.
    TFolderWatch WatchFolder(TFolderListing&, const std::string&) override {
        return TFolderWatch::Known;
    }

    // Under mutex_: issues the system's read into records_; false (the watch broken) when it
    // cannot be issued.
    bool IssueRead();
    // Takes the system's completions: waits up to `timeout` ms for one, then takes whatever else
    // is queued without waiting. Returns at a posted packet.
    void TakeCompletions(DWORD timeout);
    void TakeCompletion(BOOL ok, DWORD bytes, DWORD error);
    // Puts the `bytes` of records the system wrote into the queue.
    void Translate(DWORD bytes);
    // Under mutex_: cancels the outstanding read and waits until records_ is no longer written.
    void CancelRead();
    // Under mutex_: the folder can no longer be watched; the wait reports it and ends.
    void Broken(DWORD error);

    // Under mutex_.
    std::string folder_;
    HANDLE dir_ = INVALID_HANDLE_VALUE;
    HANDLE port_ = nullptr;
    OVERLAPPED overlapped_{};
    // The system writes its records here while its read is outstanding (4-byte aligned, as it
    // requires).
    alignas(DWORD) std::array<std::uint8_t, kChangeBatchSize> records_{};
    bool reading_ = false; // the system's read is outstanding
    BOOL subTree_ = FALSE;
    DWORD filter_ = 0;
};

TWin32Port::~TWin32Port() {
    Close();
    walk_.reset();
    if (port_ != nullptr) {
        CloseHandle(port_);
    }
}

TOpenResult TWin32Port::Open(const std::string& folder) {
    folder_ = folder;
    dir_ = CreateFileW(WidePath(folder).c_str(), FILE_LIST_DIRECTORY | GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errorText_ = folder + ": " + LastErrorText(error);
        if (error == ERROR_FILE_NOT_FOUND) {
            return TOpenResult::FileNotFound;
        }
        return error == ERROR_PATH_NOT_FOUND ? TOpenResult::PathNotFound : TOpenResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(dir_, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errorText_ = folder + ": not a folder";
        CloseHandle(dir_);
        dir_ = INVALID_HANDLE_VALUE;
        return TOpenResult::Failed;
    }
    MakeWalk(IncludeTrailingPathDelimiter(folder), false);
    return TOpenResult::Ok;
}

bool TWin32Port::Bind(std::uintptr_t key) {
    if (dir_ == INVALID_HANDLE_VALUE || key == 0 || port_ != nullptr) {
        return false;
    }
    port_ = CreateIoCompletionPort(dir_, nullptr, key, 0);
    if (port_ == nullptr) {
        errorText_ = folder_ + ": " + LastErrorText();
        return false;
    }
    BindKey(key);
    return true;
}

void TWin32Port::Kick() {
    if (port_ != nullptr) {
        PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    }
}

void TWin32Port::Release() {
    if (dir_ != INVALID_HANDLE_VALUE) {
        CancelRead();
        CloseHandle(dir_);
        dir_ = INVALID_HANDLE_VALUE;
    }
}

void TWin32Port::Broken(DWORD error) {
    // The folder's handle goes at once, so that the folder can really go.
    Release();
    EndWatch(TWatchProblem{TWatchProblemKind::FolderGone,
                           "the watched folder " + folder_ + " can no longer be watched (" +
                               LastErrorText(error) + "); watching stopped",
                           folder_, false});
}

bool TWin32Port::IssueRead() {
    overlapped_ = OVERLAPPED{};
    DWORD bytes = 0;
    if (ReadDirectoryChangesW(dir_, records_.data(), static_cast<DWORD>(records_.size()), subTree_,
                              filter_, &bytes, &overlapped_, nullptr)) {
        reading_ = true;
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_NOTIFY_ENUM_DIR) {
        // Changes were lost before this read: it is accepted and completes at once, with no
        // records, through the port (Wine reports this as a refusal).
        reading_ = true;
        return true;
    }
    Broken(error); // told by the wait
    return false;
}

bool TWin32Port::StartWatch(bool subTree, std::uint32_t filter) {
    // The system's read starts here: changes made after the first read returns are seen.
    subTree_ = subTree ? TRUE : FALSE;
    filter_ = filter;
    return IssueRead();
}

void TWin32Port::TakeCompletions(DWORD timeout) {
    for (;;) {
        const std::int64_t before = FileClockNow();
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* request = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &request, timeout);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (request == nullptr) {
            if (!ok && error == WAIT_TIMEOUT) {
                // None queued while the system's read is outstanding: every change made before
                // this look has been taken in.
                std::lock_guard lock(mutex_);
                if (reading_) {
                    walk_->Quiet(before);
                }
            }
            return; // or a posted packet: the state is to be looked at again
        }
        if (request == &overlapped_) {
            TakeCompletion(ok, bytes, error);
        }
        timeout = 0;
    }
}

void TWin32Port::TakeCompletion(BOOL ok, DWORD bytes, DWORD error) {
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        if (Stopped() || error == ERROR_OPERATION_ABORTED) {
            return; // the read was cancelled: the port is going away
        }
    }
    if (ok && bytes > 0) {
        Translate(bytes);
    } else if (ok || error == ERROR_NOTIFY_ENUM_DIR) {
        walk_->Lost("too many at once for the system's buffer of change records");
    } else {
        std::lock_guard lock(mutex_);
        Broken(error);
        return;
    }
    std::lock_guard lock(mutex_);
    if (!Stopped()) {
        IssueRead();
    }
}

void TWin32Port::Translate(DWORD bytes) {
    const std::span<const std::uint8_t> batch(records_.data(),
                                              std::min<std::size_t>(bytes, records_.size()));
    // The record's name as the walk takes it: the path, its folder and its last part.
    std::string path;
    std::string folder;
    std::string_view leaf;
    std::u16string oldName; // a rename's old name, waiting for its new name
    bool renaming = false;
    const auto flushOldName = [&] {
        if (renaming) {
            queue_.Push(kActionRenamedOldName, std::move(oldName));
            renaming = false;
        }
    };
    ForEachChangeRecord(batch, [&](std::uint32_t action, std::u16string_view name) {
        if (queue_.Size() >= TChangeQueue::kMaxRecords) {
            if (!queue_.EndsWithLoss()) {
                renaming = false;
                walk_->Lost("too many at once while the program was busy");
            }
            return;
        }
        path = Utf16ToUtf8(name);
        const std::size_t cut = path.rfind(kPathSeparator);
        folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
        leaf = std::string_view(path).substr(cut == std::string::npos ? 0 : cut + 1);
        if (action != kActionRenamedNewName) {
            flushOldName();
        }
        switch (action) {
        case kActionAdded:
            if (!walk_->Arrived(folder, leaf, false)) {
                return; // the walk's listing reported it already
            }
            break;
        case kActionRemoved:
            walk_->Departed(path);
            break;
        case kActionRenamedOldName:
            walk_->Departed(path);
            oldName.assign(name);
            renaming = true;
            return;
        case kActionRenamedNewName:
            walk_->RenamedInto(folder, leaf);
            if (renaming) {
                walk_->RenameTree(Utf16ToUtf8(oldName), path);
                // The two names of a rename always reach the reader in one batch.
                queue_.PushRename(std::move(oldName), std::u16string(name));
                renaming = false;
                return;
            }
            break;
        default:
            break;
        }
        queue_.Push(action, std::u16string(name));
    });
    flushOldName();
}

void TWin32Port::CancelRead() {
    if (reading_) {
        // The buffer may be written until the cancelled read has finished: wait for that. Its
        // completion packet still reaches the port, where it is passed over.
        CancelIoEx(dir_, &overlapped_);
        DWORD bytes = 0;
        GetOverlappedResult(dir_, &overlapped_, &bytes, TRUE);
        reading_ = false;
    }
}

} // namespace

std::shared_ptr<TChangePort> CreateChangePort() {
    return std::make_shared<TWin32Port>();
}

} // namespace sonavire
