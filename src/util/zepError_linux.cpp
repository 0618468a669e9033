#include "util/zepError.h"

#include <cerrno>
#include <cstring>

namespace sonavire {

TErrorCode SystemErrorCode(unsigned long systemError) {
    switch (static_cast<int>(systemError)) {
    case 0:
        return TErrorCode::None;
    case ENOENT:
    case ENOTDIR:
        return TErrorCode::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return TErrorCode::AccessDenied;
    case EISDIR:
        return TErrorCode::NotRegularFile;
    case EEXIST:
        return TErrorCode::Exists;
    case ENOSPC:
    case EDQUOT:
        return TErrorCode::DiskFull;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return TErrorCode::OutOfResources;
    default:
        return TErrorCode::Io;
    }
}

TError SystemError(TErrorStep step, std::string subject, unsigned long systemError) {
    const int number = static_cast<int>(systemError);
    return {SystemErrorCode(systemError), step, std::move(subject), std::strerror(number)};
}

} // namespace sonavire
