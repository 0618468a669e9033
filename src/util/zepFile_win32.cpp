
#include "util/zepWin32.h"

#include "util/zepFile.h"
#include "util/zepNewFile.h"
#include "util/zepStream.h"

#include <vector>

namespace sonavire {
namespace {

TDateTime ToDate(const FILETIME& t) {
    return FileTimeToDate(
        TFileTime{(static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime});
}

// Errors of a lookup that mean "there is no such entry", not that the lookup failed.
bool MeansNotFound(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_NAME ||
           error == ERROR_DIRECTORY || error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME ||
           error == ERROR_NOT_READY || error == ERROR_INVALID_DRIVE;
}

} // namespace

bool FileExists(const std::string& fileName) {
    const DWORD attributes = GetFileAttributesW(WidePath(fileName).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool RegularFileExists(const std::string& fileName) {
    const std::wstring path = WidePath(fileName);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return true;
    }
    // A link's attributes are its own: what it leads to is asked of the file it opens.
    const HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                         GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    return regular;
}

bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int64_t& size) {
    // The first-match search reads wildcards as a pattern; a real name has none, so such a name
    // is simply not found (and never stands for some other file).
    if (fileName.find_first_of("*?") != std::string::npos) {
        return true;
    }
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileExW(WidePath(fileName).c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return MeansNotFound(GetLastError());
    }
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
    created = ToDate(data.ftCreationTime);
    modified = ToDate(data.ftLastWriteTime);
    FindClose(find);
    return true;
}

bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists,
                TError& failure) {
    const DWORD existing = GetFileAttributesW(WidePath(target).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (failIfExists || (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)) {
        // Not over an existing file when asked not to, nor over a read-only file or a folder.
        const DWORD error = failIfExists ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
        failure = SystemError(TErrorStep::Create, target, error);
        SetLastError(error);
        return false;
    }
    // Regular files only (a pipe or a device reached by name would block or never end).
    TFileStream from;
    if (!from.Open(source, TFileStream::TShare::DenyNone)) {
        failure = from.Error();
        return false;
    }
    // Written to a hidden file beside the target that the system deletes should this process
    // end before it is whole (killed, say), and that takes the target's name at the end: a copy
    // that fails part way (a full disk, a vanished source) leaves neither a half file nor a
    // damaged old target, and the rename either refuses an existing target or replaces it whole.
    TNewFile to;
    if (!to.Create(target, failIfExists)) {
        failure = to.Error();
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (std::int64_t at = 0;;) {
        const std::int64_t got = from.ReadAt(at, buffer.data(), buffer.size());
        if (got < 0) {
            failure = from.Error();
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!to.Write(buffer.data(), static_cast<std::size_t>(got))) {
            failure = to.Error();
            return false;
        }
        at += got;
    }
    WIN32_FILE_ATTRIBUTE_DATA facts{};
    const bool knowsTimes =
        GetFileAttributesExW(WidePath(source).c_str(), GetFileExInfoStandard, &facts) != FALSE;
    from.Close();
    if (!to.Commit()) {
        failure = to.Error();
        return false;
    }
    // The copy keeps the source's last-write time, as the system's own copy does.
    if (knowsTimes) {
        const HANDLE copy = CreateFileW(WidePath(target).c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (copy != INVALID_HANDLE_VALUE) {
            SetFileTime(copy, nullptr, nullptr, &facts.ftLastWriteTime);
            CloseHandle(copy);
        }
    }
    return true;
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
    // MoveFileW never replaces an existing file.
    return MoveFileW(WidePath(oldName).c_str(), WidePath(newName).c_str()) != FALSE;
}

} // namespace sonavire
