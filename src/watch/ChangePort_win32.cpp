// The change port on Windows: the folder opened for overlapped reads, ReadDirectoryChangesW
// with the caller's 4096-byte buffer, and an I/O completion port bound to the folder's handle.
//
// A completed read arrives on the completion port under the key given to Bind; a wake-up is a
// packet posted with key 0 and no request block. A read that completes with no bytes means the
// system's own buffer overflowed: the changes meanwhile are lost, the batch is all zeros and the
// loss is reported. A read that fails or cannot be issued again (the folder was deleted, moved
// away or became unreachable) ends the watch: the folder's handle is released, so that the
// folder can really go, the problem is reported, and the port's last completion says it ended.
//
// Threads: Wait() runs on the worker. Read() comes from the main thread (the first read) and
// from the worker; PostWakeup() and Close() from any thread. They meet under `mutex_`, which is
// never held across the wait on the port.
#include <algorithm>
#include <mutex>

#include "util/zepWin32.h"
#include "watch/ChangePort.h"

namespace sonavire {
namespace {

class TWin32Port final : public TChangePort {
public:
    ~TWin32Port() override;

    TOpenResult Open(const std::string& folder) override;
    bool Bind(std::uintptr_t key) override;
    bool Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) override;
    TCompletion Wait() override;
    void PostWakeup() override;
    void Close() override;

private:
    // Under mutex_: cancels the outstanding read and waits until the buffer is no longer written.
    void CancelRead();
    // A broken watch not yet told: reports it and makes `ended` the port's last completion.
    bool TellEnd(TCompletion& ended);
    // Under mutex_: the folder can no longer be watched; the next wait reports it and ends.
    void Broken(DWORD error);

    std::mutex mutex_;
    std::string folder_;
    HANDLE dir_ = INVALID_HANDLE_VALUE;
    HANDLE port_ = nullptr;
    std::uintptr_t key_ = 0;
    OVERLAPPED overlapped_{};
    bool reading_ = false;
    bool closed_ = false;
    bool broken_ = false;
    bool ended_ = false; // the end of a broken watch was told
    TWatchProblem gone_;
};

TWin32Port::~TWin32Port() {
    Close();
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
    key_ = key;
    return true;
}

void TWin32Port::Broken(DWORD error) {
    broken_ = true;
    if (dir_ != INVALID_HANDLE_VALUE) {
        CancelRead();
        CloseHandle(dir_);
        dir_ = INVALID_HANDLE_VALUE;
    }
    gone_ = TWatchProblem{TWatchProblemKind::FolderGone,
                          "the watched folder " + folder_ + " can no longer be watched (" +
                              LastErrorText(error) + "); watching stopped",
                          folder_, false};
}

bool TWin32Port::Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || broken_ || dir_ == INVALID_HANDLE_VALUE || port_ == nullptr || reading_) {
            return false;
        }
        // The records are read as 32-bit fields in place: the system requires the alignment.
        if (reinterpret_cast<std::uintptr_t>(buffer.data()) % sizeof(DWORD) != 0) {
            return false;
        }
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        overlapped_ = OVERLAPPED{};
        DWORD bytes = 0;
        reading_ = ReadDirectoryChangesW(dir_, buffer.data(), static_cast<DWORD>(buffer.size()),
                                         subTree ? TRUE : FALSE, filter, &bytes, &overlapped_,
                                         nullptr) != FALSE;
        if (reading_) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_NOTIFY_ENUM_DIR) {
            // Changes were lost before this read: it is accepted and completes at once, with
            // no records, through the port (Wine reports this as a refusal).
            reading_ = true;
            return true;
        }
        Broken(error); // told by the next wait
    }
    PostWakeup();
    return false;
}

TCompletion TWin32Port::Wait() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return {}; // closed before this wait: no packet may be left to end it
        }
    }
    if (TCompletion ended; TellEnd(ended)) {
        return ended;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* request = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &request, INFINITE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    TCompletion completion;
    {
        std::lock_guard lock(mutex_);
        if (request == nullptr) {
            return {}; // a wake-up
        }
        if (request == &overlapped_) {
            reading_ = false;
        }
        if (closed_ || error == ERROR_OPERATION_ABORTED) {
            return {}; // the read was cancelled: the port is going away
        }
        // Every real completion is handed over; one without records is an all-zero batch.
        completion.Key = key_;
        completion.Bytes = ok ? bytes : 0;
        if (ok && bytes > 0) {
            return completion;
        }
        if (!ok && error != ERROR_NOTIFY_ENUM_DIR) {
            Broken(error);
        }
    }
    if (TCompletion ended; TellEnd(ended)) {
        return ended;
    }
    ReportProblem(TWatchProblem{TWatchProblemKind::ChangesLost,
                                "changes below " + folder_ +
                                    " were lost (too many at once for the batch of change "
                                    "records)",
                                folder_, true});
    return completion;
}

bool TWin32Port::TellEnd(TCompletion& ended) {
    {
        std::lock_guard lock(mutex_);
        if (!broken_ || ended_) {
            return false;
        }
        ended_ = true;
    }
    ReportProblem(gone_);
    ended = TCompletion{};
    ended.Ended = true;
    return true;
}

void TWin32Port::PostWakeup() {
    std::lock_guard lock(mutex_);
    if (port_ != nullptr) {
        PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    }
}

void TWin32Port::CancelRead() {
    if (reading_) {
        // The buffer may be written until the cancelled read has finished: wait for that. Its
        // completion packet still reaches the port and is taken as a wake-up there.
        CancelIoEx(dir_, &overlapped_);
        DWORD bytes = 0;
        GetOverlappedResult(dir_, &overlapped_, &bytes, TRUE);
        reading_ = false;
    }
}

void TWin32Port::Close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        if (dir_ != INVALID_HANDLE_VALUE) {
            CancelRead();
            CloseHandle(dir_);
            dir_ = INVALID_HANDLE_VALUE;
        }
    }
    PostWakeup();
}

} // namespace

std::shared_ptr<TChangePort> CreateChangePort() { return std::make_shared<TWin32Port>(); }

} // namespace sonavire
