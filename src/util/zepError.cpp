#include "util/zepError.h"

namespace sonavire {

const char* ErrorCodeText(TErrorCode code) {
    switch (code) {
    case TErrorCode::None:
        return "";
    case TErrorCode::NotFound:
        return "no such file or folder";
    case TErrorCode::AccessDenied:
        return "access denied";
    case TErrorCode::NotRegularFile:
        return "not a regular file";
    case TErrorCode::Exists:
        return "the name is taken";
    case TErrorCode::Held:
        return "another program holds it";
    case TErrorCode::DiskFull:
        return "no space left on the device";
    case TErrorCode::OutOfResources:
        return "out of system resources";
    case TErrorCode::Io:
        return "input/output error";
    case TErrorCode::Damaged:
        return "damaged";
    case TErrorCode::Undecodable:
        return "cannot be decoded";
    case TErrorCode::TooLarge:
        return "too large";
    case TErrorCode::NotMusic:
        return "not music";
    case TErrorCode::Encrypted:
        return "the stream is encrypted";
    case TErrorCode::Unsupported:
        return "not supported";
    case TErrorCode::Other:
        return "failed";
    }
    return "failed";
}

std::string TError::Why() const {
    return SystemText.empty() ? ErrorCodeText(Code) : SystemText;
}

std::string TError::Text() const {
    static constexpr const char* kSteps[] = {"",      "open", "read", "create",
                                             "write", "copy", "watch"};
    const std::string why = Why();
    std::string text;
    if (Step != TErrorStep::None) {
        text = std::string("cannot ") + kSteps[static_cast<int>(Step)];
        if (!Subject.empty()) {
            text += " " + Subject;
        }
    } else {
        text = Subject;
    }
    if (!why.empty()) {
        text += text.empty() ? why : ": " + why;
    }
    return text;
}

} // namespace sonavire
