#include "util/zepFile.h"
#include "util/zepWin32.h"

namespace sonavire {
namespace {
TDateTime ToDate(const FILETIME& t) {
    return FileTimeToDate(
        TFileTime{(static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime});
}
} // namespace

bool FileExists(const std::string& fileName) {
    const DWORD attributes = GetFileAttributesW(WidePath(fileName).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(WidePath(fileName).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
               error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_NAME;
    }
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
    created = ToDate(data.ftCreationTime);
    modified = ToDate(data.ftLastWriteTime);
    return true;
}

bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int32_t& size) {
    std::int64_t wide = size;
    const bool ok = GetFileFacts(fileName, created, modified, wide);
    size = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide)); // the low 32 bits
    return ok;
}

bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists) {
    return CopyFileW(WidePath(source).c_str(), WidePath(target).c_str(),
                     failIfExists ? TRUE : FALSE) != FALSE;
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
    return MoveFileW(WidePath(oldName).c_str(), WidePath(newName).c_str()) != FALSE;
}

} // namespace sonavire
