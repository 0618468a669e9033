
#include "util/zepFile.h"
#include "util/zepNewFile.h"
#include "util/zepWin32.h"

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
                std::string& errorText) {
    const auto fail = [&](DWORD error) {
        errorText = "cannot copy " + source + " to " + target + ": " + LastErrorText(error);
        SetLastError(error);
        return false;
    };
    const DWORD existing = GetFileAttributesW(WidePath(target).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (failIfExists || (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)) {
        // Not over an existing file when asked not to, nor over a read-only file or a folder.
        return fail(failIfExists ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
    }
    // The copy is made under a fresh name beside the target and then renamed to it: a copy that
    // fails part way (a full disk, a vanished source) leaves neither a half file nor a damaged
    // old target, and the rename either refuses an existing target or replaces it whole.
    RemoveStaleTemporaries(ExtractFilePath(target)); // what copies killed half-way left there
    const std::wstring temp = WidePath(TemporaryNameBeside(target));
    if (!CopyFileW(WidePath(source).c_str(), temp.c_str(), TRUE)) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS) {
            DeleteFileW(temp.c_str()); // whatever the failed copy left under the fresh name
        }
        return fail(error);
    }
    const DWORD flags = failIfExists ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (!MoveFileExW(temp.c_str(), WidePath(target).c_str(), flags)) {
        const DWORD error = GetLastError();
        DeleteFileW(temp.c_str());
        return fail(error);
    }
    return true;
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
    // MoveFileW never replaces an existing file.
    return MoveFileW(WidePath(oldName).c_str(), WidePath(newName).c_str()) != FALSE;
}

} // namespace sonavire
