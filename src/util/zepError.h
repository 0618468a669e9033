// Errors as a code and their text apart: the command line prints the text (English, with the
// system's own words), the window picks its Chinese words by the code and the step, so nothing
// ever parses a message back.
#pragma once

#include <string>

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
};

inline TError MakeError(TErrorCode code, TErrorStep step, std::string subject,
                        std::string systemText = {}) {
    return {code, step, std::move(subject), std::move(systemText)};
}

// English words for a code, used when a TError has no system text ("no such file or folder").
const char* ErrorCodeText(TErrorCode code);

} // namespace sonavire
