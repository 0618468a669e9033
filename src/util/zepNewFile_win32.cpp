#include "util/zepWin32.h"

#include "util/zepNewFile.h"

#include <cstring>
#include <vector>

namespace sonavire {
namespace {

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Whether the system deletes the file open as `file` once its last handle is closed, which a
// process that ends, however it ends, does. Needs the handle's DELETE access.
bool SetDeleteWhenClosed(HANDLE file, bool deleteIt) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleteIt ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

// Gives the file open as `file` the name `target` (in the same folder), replacing a file of that
// name only when `replace`. The name must be absolute.
bool RenameOpenFile(HANDLE file, const std::wstring& target, bool replace) {
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO ends in the name; the structure's own one character holds the NUL.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target.c_str(), nameBytes);
    return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size())) != FALSE;
}

// `path` made absolute (a rename by handle takes no name relative to the current folder).
std::wstring AbsolutePath(const std::wstring& path) {
    const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (need == 0) {
        return path;
    }
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) {
        return path;
    }
    full.resize(got);
    return full;
}

} // namespace

TNewFile::~TNewFile() {
    Abort();
}

bool TNewFile::Create(const std::string& target, bool failIfExists, std::uint32_t /*permissions*/) {
    Abort();
    target_ = target;
    failIfExists_ = failIfExists;
    if (failIfExists && GetFileAttributesW(WidePath(target).c_str()) != INVALID_FILE_ATTRIBUTES) {
        error_ = SystemError(TErrorStep::Create, target, ERROR_FILE_EXISTS);
        return false;
    }
    // A hidden name beside the target, so that the final rename stays on one volume; what older
    // versions, which left such files behind when killed, left there is cleared first.
    const std::string folder = ExtractFilePath(target);
    RemoveStaleTemporaries(folder);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryNameBeside(target);
        const HANDLE file = CreateFileW(WidePath(name).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // Deleted by the system when its handle closes, also when this process is killed;
            // Commit withdraws that just before it names the file. (Opening it with
            // FILE_FLAG_DELETE_ON_CLOSE would do the same, but Windows before 10 cannot withdraw
            // that.) A file system that cannot do it still has Abort remove the file.
            SetDeleteWhenClosed(file, true);
            handle_ = reinterpret_cast<std::intptr_t>(file);
            temporary_ = name;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    const DWORD error = GetLastError();
    error_ = SystemError(TErrorStep::Create, target, error);
    return false;
}

bool TNewFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle_), bytes, chunk, &written, nullptr) || written == 0) {
            const DWORD error = GetLastError();
            error_ = SystemError(TErrorStep::Write, target_, error);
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
    const HANDLE file = AsHandle(handle_);
    const std::wstring target = AbsolutePath(WidePath(target_));
    DWORD error = 0;
    if (!failIfExists_) {
        // Windows refuses to replace a read-only file or a folder; so does this, on every file
        // system (a rename by handle alone would not ask on every one).
        const DWORD existing = GetFileAttributesW(target.c_str());
        if (existing != INVALID_FILE_ATTRIBUTES &&
            (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            error = ERROR_ACCESS_DENIED;
        }
    }
    if (error == 0) {
        // Shown like any file under its name: no longer hidden (zero times stay as they are).
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
        if (!SetDeleteWhenClosed(file, false)) {
            error = GetLastError();
        } else if (!RenameOpenFile(file, target, !failIfExists_)) {
            error = GetLastError();
            SetDeleteWhenClosed(file, true);
        }
    }
    if (error != 0) {
        error_ = SystemError(TErrorStep::Create, target_, error);
        Abort();
        return false;
    }
    CloseHandle(file);
    handle_ = -1;
    temporary_.clear();
    return true;
}

void TNewFile::Abort() {
    if (handle_ != -1) {
        CloseHandle(AsHandle(handle_)); // the system deletes the file now
        handle_ = -1;
    }
    if (!temporary_.empty()) {
        DeleteFileW(WidePath(temporary_).c_str()); // where it could not be told to
        temporary_.clear();
    }
}

} // namespace sonavire
