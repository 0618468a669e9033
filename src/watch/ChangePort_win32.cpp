// The change port on Windows: a directory handle opened for overlapped reads,
// ReadDirectoryChangesW, and an I/O completion port bound to the handle.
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
    void CancelRead();

    std::mutex mutex_;
    HANDLE dir_ = INVALID_HANDLE_VALUE;
    HANDLE port_ = nullptr;
    OVERLAPPED overlapped_{};
    bool reading_ = false;
    bool closed_ = false;
};

TWin32Port::~TWin32Port() {
    Close();
    if (port_ != nullptr) {
        CloseHandle(port_);
    }
}

TOpenResult TWin32Port::Open(const std::string& folder) {
    dir_ = CreateFileW(WidePath(folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ != INVALID_HANDLE_VALUE) {
        return TOpenResult::Ok;
    }
    const DWORD error = GetLastError();
    errorText_ = folder + ": " + LastErrorText();
    if (error == ERROR_FILE_NOT_FOUND) {
        return TOpenResult::FileNotFound;
    }
    return error == ERROR_PATH_NOT_FOUND ? TOpenResult::PathNotFound : TOpenResult::Failed;
}

bool TWin32Port::Bind(std::uintptr_t key) {
    if (dir_ == INVALID_HANDLE_VALUE || key == 0) {
        return false;
    }
    port_ = CreateIoCompletionPort(dir_, nullptr, key, 0);
    return port_ != nullptr;
}

bool TWin32Port::Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) {
    std::lock_guard lock(mutex_);
    if (closed_ || dir_ == INVALID_HANDLE_VALUE || reading_) {
        return false;
    }
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    overlapped_ = OVERLAPPED{};
    DWORD bytes = 0;
    reading_ = ReadDirectoryChangesW(dir_, buffer.data(), static_cast<DWORD>(buffer.size()),
                                     subTree ? TRUE : FALSE, filter, &bytes, &overlapped_,
                                     nullptr) != FALSE;
    return reading_;
}

TCompletion TWin32Port::Wait() {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* request = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &request, INFINITE);
    std::lock_guard lock(mutex_);
    if (request == &overlapped_) {
        reading_ = false;
    }
    if (closed_ || request == nullptr) {
        return {}; // a wake-up, or the port is going away
    }
    // A failed read (folder deleted, buffer overflow) completes with no records.
    TCompletion completion;
    completion.Key = key;
    completion.Bytes = ok ? bytes : 0;
    return completion;
}

void TWin32Port::PostWakeup() {
    if (port_ != nullptr) {
        PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    }
}

void TWin32Port::CancelRead() {
    if (reading_) {
        // The buffer may be written until the cancelled read has finished: wait for that.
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
