#include "util/zepFolderListing.h"
#include "util/zepWin32.h"

namespace sonavire {

struct TFolderListing::TImpl {
    HANDLE Find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW Data{};
    bool PendingFirst = false; // the opening call already delivered the first entry
    ~TImpl() {
        if (Find != INVALID_HANDLE_VALUE) {
            FindClose(Find);
        }
    }
};

TFolderListing::TFolderListing() : impl_(std::make_unique<TImpl>()) {}
TFolderListing::~TFolderListing() = default;

bool TFolderListing::Open(const std::string& folder) {
    impl_->Find = FindFirstFileExW(WidePath(folder + "\\*").c_str(), FindExInfoBasic,
                                   &impl_->Data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    impl_->PendingFirst = impl_->Find != INVALID_HANDLE_VALUE;
    // A folder without a single entry (a drive's empty root) has no first match.
    return impl_->PendingFirst || GetLastError() == ERROR_FILE_NOT_FOUND;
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

// Search handles are not a scarce resource here: every level keeps its own.
void TFolderListing::Park() {}
void TFolderListing::Unpark(TFolderListing& /*child*/) {}

} // namespace sonavire
