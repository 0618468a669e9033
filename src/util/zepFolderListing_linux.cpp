#include "util/zepFolderListing.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace sonavire {
namespace {

TEntryKind KindOfTarget(int dirFd, const char* name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, 0) != 0) {
        return TEntryKind::Other; // dangling, looping or unreachable
    }
    return S_ISDIR(st.st_mode)   ? TEntryKind::LinkedFolder
           : S_ISREG(st.st_mode) ? TEntryKind::File
                                 : TEntryKind::Other;
}

std::int64_t Nanoseconds(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

// Entries are read straight from the folder's descriptor (getdents64) into a block of this
// size: what opendir's stream would do, without the three calls fdopendir makes to check and
// mark a descriptor this listing opened itself.
constexpr std::size_t kEntryBlock = 32 * 1024;

struct TFolderListing::TImpl {
    int DirFd = -1;                // the open listing
    int Fd = -1;                   // a parked listing's handle, taken again to open sub-folders
    std::unique_ptr<char[]> Block; // entries read from DirFd, from BlockAt to BlockEnd
    std::size_t BlockAt = 0, BlockEnd = 0;
    bool Parked = false;
    std::vector<TFolderEntry> Rest; // a parked listing's entries not handed out yet
    std::size_t NextRest = 0;
    dev_t Device = 0; // a parked listing's folder, to recognise it again
    ino_t Inode = 0;
    TListingError Error = TListingError::None;
    // The entry handed out last (valid until the next read of the listing) and, when its kind
    // had to be looked up, what the lookup found.
    const dirent64* Last = nullptr;
    bool LastLooked = false;
    struct stat LastStat {};

    int Handle() const { return DirFd >= 0 ? DirFd : Fd; }
    // Takes an open descriptor of a folder (opened with O_DIRECTORY and O_CLOEXEC).
    bool Adopt(int fd) {
        if (fd < 0) {
            Error = errno == ENAMETOOLONG ? TListingError::TooLong : TListingError::Other;
            return false;
        }
        CloseDir();
        if (Block == nullptr) {
            Block.reset(new (std::nothrow) char[kEntryBlock]);
            if (Block == nullptr) {
                ::close(fd);
                Error = TListingError::Other;
                return false;
            }
        }
        DirFd = fd;
        BlockAt = BlockEnd = 0;
        Error = TListingError::None;
        return true;
    }
    // The next entry of the open listing, or null at its end (or on a read error).
    const dirent64* Read() {
        if (BlockAt >= BlockEnd) {
            const ssize_t got = ::getdents64(DirFd, Block.get(), kEntryBlock);
            if (got <= 0) {
                return nullptr;
            }
            BlockAt = 0;
            BlockEnd = static_cast<std::size_t>(got);
        }
        const auto* d = reinterpret_cast<const dirent64*>(Block.get() + BlockAt);
        BlockAt += d->d_reclen;
        return d;
    }
    void CloseDir() {
        if (DirFd >= 0) {
            ::close(DirFd);
            DirFd = -1;
        }
    }
    // The entry's kind, from the listing's type where the file system gives one (no extra call
    // for folders and files) and otherwise from a lookup; links are followed only to classify
    // them. False when the entry went away meanwhile.
    bool KindOf(const dirent64& d, TEntryKind& kind) {
        const int dirFd = DirFd;
        unsigned char type = d.d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems leave the type to a separate lookup.
            if (::fstatat(dirFd, d.d_name, &LastStat, AT_SYMLINK_NOFOLLOW) != 0) {
                return false;
            }
            LastLooked = true;
            const mode_t mode = LastStat.st_mode;
            type = S_ISDIR(mode)   ? DT_DIR
                   : S_ISREG(mode) ? DT_REG
                   : S_ISLNK(mode) ? DT_LNK
                                   : DT_FIFO; // any special file
        }
        switch (type) {
        case DT_DIR:
            kind = TEntryKind::Folder;
            break;
        case DT_REG:
            kind = TEntryKind::File;
            break;
        case DT_LNK:
            kind = KindOfTarget(dirFd, d.d_name);
            break;
        default:
            kind = TEntryKind::Other;
            break;
        }
        return true;
    }
    ~TImpl() {
        CloseDir();
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
};

TFolderListing::TFolderListing() : impl_(std::make_unique<TImpl>()) {}
TFolderListing::~TFolderListing() = default;

bool TFolderListing::Open(const std::string& folder, bool followLink) {
    return impl_->Adopt(
        ::open(folder.empty() ? "/" : folder.c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW)));
}

bool TFolderListing::OpenChild(TFolderListing& parent, const std::string& name,
                               const std::string& /*path: opened through the parent instead*/) {
    const int parentFd = parent.impl_->Handle();
    if (parentFd < 0) {
        impl_->Error = TListingError::Other;
        return false; // the parent was moved while it was searched
    }
    // Never through a link: a sub-folder replaced by a link since it was listed is not entered.
    return impl_->Adopt(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

TListingError TFolderListing::Error() const {
    return impl_->Error;
}

bool TFolderListing::Next(TFolderEntry& entry) {
    TImpl& s = *impl_;
    s.Last = nullptr;
    if (s.Parked) {
        if (s.NextRest >= s.Rest.size()) {
            return false;
        }
        entry = std::move(s.Rest[s.NextRest++]);
        return true;
    }
    if (s.DirFd < 0) {
        return false;
    }
    for (;;) {
        const dirent64* d = s.Read();
        if (d == nullptr) {
            return false;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
            continue;
        }
        s.LastLooked = false;
        if (!s.KindOf(*d, entry.Kind)) {
            continue; // gone meanwhile
        }
        entry.Name = d->d_name;
        s.Last = d;
        return true;
    }
}

const bool TFolderListing::kChangeTimeListed = false;

bool TFolderListing::ChangeTime(std::int64_t& nanoseconds) {
    TImpl& s = *impl_;
    if (s.Last == nullptr || s.DirFd < 0) {
        return false;
    }
    // Looked up only when asked: most listings need no times.
    if (!s.LastLooked) {
        if (::fstatat(s.DirFd, s.Last->d_name, &s.LastStat, AT_SYMLINK_NOFOLLOW) != 0) {
            return false; // gone meanwhile
        }
        s.LastLooked = true;
    }
    nanoseconds = Nanoseconds(s.LastStat.st_ctim);
    return true;
}

std::intptr_t TFolderListing::Handle() const {
    return impl_->Handle();
}

void TFolderListing::Park() {
    TImpl& s = *impl_;
    if (!s.Parked) {
        if (s.DirFd < 0) {
            return; // never opened: nothing to keep
        }
        TFolderEntry entry;
        while (Next(entry)) {
            s.Rest.push_back(std::move(entry));
        }
        struct stat st {};
        if (::fstat(s.DirFd, &st) == 0) {
            s.Device = st.st_dev;
            s.Inode = st.st_ino;
        }
        s.CloseDir();
        s.Block.reset();
        s.Last = nullptr;
        s.Parked = true;
    } else if (s.Fd >= 0) {
        ::close(s.Fd);
        s.Fd = -1;
    }
}

void TFolderListing::Unpark(TFolderListing& child) {
    TImpl& s = *impl_;
    if (!s.Parked || s.Fd >= 0) {
        return;
    }
    const int childFd = child.impl_->Handle();
    const int fd = childFd < 0 ? -1 : ::openat(childFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != s.Device || st.st_ino != s.Inode) {
        if (fd >= 0) {
            ::close(fd);
        }
        return; // moved meanwhile: its sub-folders cannot be opened
    }
    s.Fd = fd;
}

std::int64_t FileClockNow() {
    // File systems stamp inodes from the kernel's coarse clock, or (multigrain timestamps) from
    // the fine one where a change must be told apart from the one before it.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return Nanoseconds(ts);
}

std::int64_t FileClockNowFine() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Nanoseconds(ts);
}

} // namespace sonavire
