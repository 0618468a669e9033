#include <initializer_list>
#include <string_view>

#include "util/zepFolderListing.h"
#include "util/zepWin32.h"

namespace sonavire {
namespace {

// True when the path has a "." or ".." component, which only the ordinary form resolves.
bool HasDotComponent(const std::string& path) {
    for (const char* dots : {"\\.\\", "\\..\\"}) {
        if (path.find(dots) != std::string::npos) {
            return true;
        }
    }
    const auto endsWith = [&](std::string_view tail) {
        return path.size() >= tail.size() &&
               path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith("\\.") || endsWith("\\..");
}

// Paths past the classic 260-character limit are opened in the "\\?\" form, which the system
// takes as they are; that form needs a fully qualified path with backslashes only, so other
// paths are left alone.
std::string LongPathForm(const std::string& path) {
    constexpr std::size_t kClassicLimit = 240; // with room for "\*" and the names below
    if (path.size() < kClassicLimit || path.find('/') != std::string::npos ||
        HasDotComponent(path)) {
        return path;
    }
    if (path.size() > 2 && path[1] == ':' && path[2] == '\\') {
        return "\\\\?\\" + path;
    }
    if (path.rfind("\\\\", 0) == 0 && path.rfind("\\\\?\\", 0) != 0) {
        return "\\\\?\\UNC\\" + path.substr(2);
    }
    return path;
}

} // namespace

struct TFolderListing::TImpl {
    HANDLE Find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW Data{};
    bool PendingFirst = false; // the opening call already delivered the first entry
    std::string Error;
    ~TImpl() {
        if (Find != INVALID_HANDLE_VALUE) {
            FindClose(Find);
        }
    }
};

TFolderListing::TFolderListing() : impl_(std::make_unique<TImpl>()) {}
TFolderListing::~TFolderListing() = default;

bool TFolderListing::Open(const std::string& folder) {
    impl_->Find = FindFirstFileExW(WidePath(LongPathForm(folder) + "\\*").c_str(), FindExInfoBasic,
                                   &impl_->Data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    impl_->PendingFirst = impl_->Find != INVALID_HANDLE_VALUE;
    if (!impl_->PendingFirst) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return true; // a folder without a single entry (a drive's empty root)
        }
        impl_->Error = LastErrorText();
    }
    return impl_->PendingFirst;
}

bool TFolderListing::OpenChild(TFolderListing& /*parent*/, const std::string& /*name*/,
                               const std::string& path) {
    return Open(path);
}

bool TFolderListing::Next(TFolderEntry& entry) {
    TImpl& s = *impl_;
    if (s.Find == INVALID_HANDLE_VALUE) {
        return false;
    }
    for (;;) {
        if (s.PendingFirst) {
            s.PendingFirst = false;
        } else if (!FindNextFileW(s.Find, &s.Data)) {
            return false;
        }
        const std::wstring_view name(s.Data.cFileName);
        if (name == L"." || name == L"..") {
            continue;
        }
        entry.Name = NarrowText(s.Data.cFileName);
        const DWORD attributes = s.Data.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            entry.Kind = TEntryKind::File;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            entry.Kind = TEntryKind::LinkedFolder; // symbolic link or junction: may loop
        } else {
            entry.Kind = TEntryKind::Folder;
        }
        return true;
    }
}

const std::string& TFolderListing::ErrorText() const { return impl_->Error; }

// Search handles are not a scarce resource here: every level keeps its own.
void TFolderListing::Park() {}
bool TFolderListing::Unpark(TFolderListing& /*child*/) { return true; }

} // namespace sonavire
