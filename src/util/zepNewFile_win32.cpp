#include "util/zepNewFile.h"

#include "util/zepWin32.h"

namespace sonavire {

TNewFile::~TNewFile() { Abort(); }

bool TNewFile::Create(const std::string& target, bool failIfExists, std::uint32_t /*permissions*/) {
    Abort();
    target_ = target;
    failIfExists_ = failIfExists;
    if (failIfExists && GetFileAttributesW(WidePath(target).c_str()) != INVALID_FILE_ATTRIBUTES) {
        error_ = "cannot create " + target + ": " + LastErrorText(ERROR_FILE_EXISTS);
        return false;
    }
    // A hidden name beside the target, so that the final move stays on one volume.
    const std::string folder = ExtractFilePath(target);
    RemoveStaleTemporaries(folder);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryNameBeside(target);
        const HANDLE file = CreateFileW(WidePath(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<std::intptr_t>(file);
            temporary_ = name;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    error_ = "cannot create " + target + ": " + LastErrorText();
    return false;
}

bool TNewFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &written, nullptr) ||
            written == 0) {
            error_ = "cannot write " + target_ + ": " + LastErrorText();
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool TNewFile::Commit() {
    if (handle_ == -1) {
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    const std::wstring temporary = WidePath(temporary_);
    SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(temporary.c_str(), WidePath(target_).c_str(),
                     failIfExists_ ? 0 : MOVEFILE_REPLACE_EXISTING)) {
        error_ = "cannot create " + target_ + ": " + LastErrorText();
        Abort();
        return false;
    }
    temporary_.clear();
    return true;
}

void TNewFile::Abort() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
    if (!temporary_.empty()) {
        DeleteFileW(WidePath(temporary_).c_str());
        temporary_.clear();
    }
}

} // namespace sonavire
