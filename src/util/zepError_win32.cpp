#include "util/zepWin32.h"

#include "util/zepError.h"

namespace sonavire {

TErrorCode SystemErrorCode(unsigned long systemError) {
    switch (systemError) {
    case ERROR_SUCCESS:
        return TErrorCode::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:
        return TErrorCode::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return TErrorCode::AccessDenied;
    case ERROR_DIRECTORY:
        return TErrorCode::NotRegularFile;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return TErrorCode::Exists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return TErrorCode::Held;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return TErrorCode::DiskFull;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return TErrorCode::OutOfResources;
    default:
        return TErrorCode::Io;
    }
}

TError SystemError(TErrorStep step, std::string subject, unsigned long systemError) {
    return {SystemErrorCode(systemError), step, std::move(subject),
            LastErrorText(static_cast<DWORD>(systemError))};
}

} // namespace sonavire
