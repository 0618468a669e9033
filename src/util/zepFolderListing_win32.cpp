#include "util/zepWin32.h"

#include "util/zepFolderListing.h"

namespace sonavire {
namespace {

// Entries are fetched this many bytes at a time (about 150 entries of short names).
constexpr DWORD kFetchBytes = 16 * 1024;

// 100-nanosecond ticks since 1601 (FILETIME) to nanoseconds since 1970.
constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000;
std::int64_t NanosecondsSince1970(std::int64_t ticks) {
    return (ticks - kTicksFrom1601To1970) * 100;
}

} // namespace

struct TFolderListing::TImpl {
    HANDLE Dir = INVALID_HANDLE_VALUE;
    TListingError Error = TListingError::None;
    // The entries fetched last, and where the next one starts while some are left (Pending).
    std::unique_ptr<DWORD[]> Buffer; // DWORDs: the records are read in place, aligned
    std::size_t At = 0;
    bool Pending = false;
    bool Restarted = false; // the first fetch starts at the folder's first entry
    bool Finished = false;
    bool HasLast = false; // the change time of the entry handed out last
    std::int64_t LastChange = 0;

    ~TImpl() {
        if (Dir != INVALID_HANDLE_VALUE) {
            CloseHandle(Dir);
        }
    }
    // Fetches the next entries; false at the end or on error.
    bool Fetch() {
        if (Finished) {
            return false;
        }
        if (!Buffer) {
            Buffer = std::make_unique<DWORD[]>(kFetchBytes / sizeof(DWORD));
        }
        const FILE_INFO_BY_HANDLE_CLASS kind =
            Restarted ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
        Restarted = true;
        if (!GetFileInformationByHandleEx(Dir, kind, Buffer.get(), kFetchBytes)) {
            Finished = true; // ERROR_NO_MORE_FILES, or the folder cannot be read any more
            return false;
        }
        At = 0;
        Pending = true;
        return true;
    }
};

TFolderListing::TFolderListing() : impl_(std::make_unique<TImpl>()) {}
TFolderListing::~TFolderListing() = default;

bool TFolderListing::Open(const std::string& folder, bool followLink) {
    TImpl& s = *impl_;
    // "C:" names the drive's current folder, "C:\" its root; an empty path the current drive's.
    std::string path = folder;
    if (path.empty() || path.back() == ':') {
        path += '\\';
    }
    s.Dir = CreateFileW(
        WidePath(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (s.Dir == INVALID_HANDLE_VALUE) {
        s.Error = GetLastError() == ERROR_FILENAME_EXCED_RANGE ? TListingError::TooLong
                                                               : TListingError::Other;
        return false;
    }
    bool entered = true;
    if (!followLink) {
        // Opened as itself: a junction or link in the folder's place is not entered.
        FILE_ATTRIBUTE_TAG_INFO tag{};
        entered = GetFileInformationByHandleEx(s.Dir, FileAttributeTagInfo, &tag, sizeof tag) &&
                  (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    }
    // The first entries are fetched at once: a file opened in a folder's place fails here. A
    // folder without a single entry (a drive's empty root) has none to fetch.
    if (entered && !s.Fetch()) {
        entered = GetLastError() == ERROR_NO_MORE_FILES;
    }
    if (!entered) {
        CloseHandle(s.Dir);
        s.Dir = INVALID_HANDLE_VALUE;
        s.Error = TListingError::Other;
        return false;
    }
    s.Error = TListingError::None;
    return true;
}

bool TFolderListing::OpenChild(TFolderListing& /*parent*/, const std::string& /*name*/,
                               const std::string& path) {
    return Open(path);
}

TListingError TFolderListing::Error() const {
    return impl_->Error;
}

bool TFolderListing::Next(TFolderEntry& entry) {
    TImpl& s = *impl_;
    s.HasLast = false;
    if (s.Dir == INVALID_HANDLE_VALUE) {
        return false;
    }
    constexpr std::size_t kNameAt = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
    for (;;) {
        if (!s.Pending && !s.Fetch()) {
            return false;
        }
        // The records are the system's, checked all the same: each lies inside the fetch.
        if (kFetchBytes - s.At < kNameAt) {
            s.Pending = false;
            continue;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.Buffer.get()) + s.At;
        const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
        const std::size_t next = info->NextEntryOffset;
        const std::size_t nameBytes = info->FileNameLength;
        if (nameBytes > kFetchBytes - s.At - kNameAt || (next != 0 && next < kNameAt) ||
            next % sizeof(DWORD) != 0) {
            s.Pending = false; // damaged: the rest of this fetch is passed over
            continue;
        }
        if (next == 0 || next > kFetchBytes - s.At) {
            s.Pending = false;
        } else {
            s.At += next;
        }
        const std::wstring_view name(info->FileName, nameBytes / sizeof(wchar_t));
        if (name.empty() || name == L"." || name == L"..") {
            continue;
        }
        entry.Name = NarrowText(name);
        const DWORD attributes = info->FileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            entry.Kind = TEntryKind::File;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            entry.Kind = TEntryKind::LinkedFolder; // symbolic link or junction: may loop
        } else {
            entry.Kind = TEntryKind::Folder;
        }
        // File systems without a change time of their own (FAT) give their last write.
        const std::int64_t changed = info->ChangeTime.QuadPart != 0 ? info->ChangeTime.QuadPart
                                                                    : info->LastWriteTime.QuadPart;
        s.LastChange = NanosecondsSince1970(changed);
        s.HasLast = true;
        return true;
    }
}

const bool TFolderListing::kChangeTimeListed = true;

bool TFolderListing::ChangeTime(std::int64_t& nanoseconds) {
    if (!impl_->HasLast) {
        return false;
    }
    nanoseconds = impl_->LastChange;
    return true;
}

std::intptr_t TFolderListing::Handle() const {
    return impl_->Dir == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(impl_->Dir);
}

// Folder handles are not a scarce resource here: every level keeps its own.
void TFolderListing::Park() {}
void TFolderListing::Unpark(TFolderListing& /*child*/) {}

std::int64_t FileClockNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return NanosecondsSince1970(static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
}

// NTFS stamps changes from the system time as this reads it; Wine's reading is the host's fine
// clock, which also stamps the host's files.
std::int64_t FileClockNowFine() {
    return FileClockNow();
}

} // namespace sonavire
