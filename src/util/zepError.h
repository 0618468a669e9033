// Errors as a code and their text apart: the command line prints the text (English, with the
// system's own words), the window picks its Chinese words by the code and the step, so nothing
// ever parses a message back.
#pragma once

#include <string>
#include <utility>

namespace sonavire {

enum class TErrorCode {
    None,
    NotFound,       // no such file or folder (any more)
    AccessDenied,   // the system refuses access
    NotRegularFile, // a folder, a pipe, a device where a file was wanted
    Exists,         // the target name is taken
    Held,           // another program holds the file exclusively (Windows)
    DiskFull,       // no room left to write
    OutOfResources, // no descriptor, handle or memory left for the read
    Io,             // any other system error
    Damaged,        // the bytes contradict their own structure or stored check values
    Undecodable,    // a content coding that cannot be undone: unknown, or its coded bytes bad
    TooLarge,       // past a size limit this program keeps
    NotMusic,       // no bytes of an audio format
    Encrypted,      // encrypted with no key at hand
    Unsupported,    // a form this build cannot read (an unknown coding, a newer version)
    Other,
};

// The step that failed, for a message of the form "cannot <step> <subject>".
enum class TErrorStep { None, Open, Read, Create, Write, Copy, Watch };

struct TError {
    TErrorCode Code = TErrorCode::None;
    TErrorStep Step = TErrorStep::None;
    std::string Subject;    // the file, folder or resource it concerns; may be empty
    std::string SystemText; // the system's (or a reader's) words on why, as given; may be empty

    explicit operator bool() const { return Code != TErrorCode::None; }
    // English, for the command line: "cannot <step> <subject>: <why>", or what of it is known.
    std::string Text() const;
    // Why: the system's (or reader's) words as given, else the code's English words ("" for None).
    std::string Why() const;
};

inline TError MakeError(TErrorCode code, TErrorStep step, std::string subject,
                        std::string systemText = {}) {
    return {code, step, std::move(subject), std::move(systemText)};
}

// A reader's error told in its own words, of no step or subject: its Text() is `why` as given.
inline TError ReaderError(TErrorCode code, std::string why) {
    return {code, TErrorStep::None, {}, std::move(why)};
}

// The code of an error number the system gave: errno on Linux, GetLastError() on Windows.
// Mapped once per system (zepError_linux.cpp, zepError_win32.cpp).
TErrorCode SystemErrorCode(unsigned long systemError);
// The system's error `systemError` as met at `step` of `subject`: its code and the system's own
// words ("No such file or directory"; on Windows the message and its number).
TError SystemError(TErrorStep step, std::string subject, unsigned long systemError);

// English words for a code, used when a TError has no system text ("no such file or folder").
const char* ErrorCodeText(TErrorCode code);

} // namespace sonavire
