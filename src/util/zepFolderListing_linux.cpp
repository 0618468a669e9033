#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "util/zepFolderListing.h"

namespace sonavire {
namespace {

TEntryKind KindOfTarget(int dirFd, const char* name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, 0) != 0) {
        return TEntryKind::Other; // dangling, looping or unreachable
    }
    return S_ISDIR(st.st_mode) ? TEntryKind::LinkedFolder
           : S_ISREG(st.st_mode) ? TEntryKind::File
                                 : TEntryKind::Other;
}

// The entry's kind, from the listing's type where the file system gives one (no extra call for
// folders and files) and otherwise from a lookup; links are followed only to classify them.
TEntryKind KindOf(int dirFd, const dirent& d) {
    unsigned char type = d.d_type;
    if (type == DT_UNKNOWN) {
        // Some file systems leave the type to a separate lookup.
        struct stat st {};
        if (::fstatat(dirFd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return TEntryKind::Other; // gone meanwhile
        }
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_FIFO; // any special file
    }
    switch (type) {
    case DT_DIR:
        return TEntryKind::Folder;
    case DT_REG:
        return TEntryKind::File;
    case DT_LNK:
        return KindOfTarget(dirFd, d.d_name);
    default:
        return TEntryKind::Other;
    }
}

} // namespace

struct TFolderListing::TImpl {
    DIR* Dir = nullptr; // the open listing
    int Fd = -1;        // a parked listing's handle, taken again to open sub-folders
    bool Parked = false;
    std::vector<TFolderEntry> Rest; // a parked listing's entries not handed out yet
    std::size_t NextRest = 0;
    dev_t Device = 0; // a parked listing's folder, to recognise it again
    ino_t Inode = 0;

    int Handle() const { return Dir != nullptr ? ::dirfd(Dir) : Fd; }
    bool Adopt(int fd) {
        if (fd < 0) {
            return false;
        }
        Dir = ::fdopendir(fd);
        if (Dir == nullptr) {
            ::close(fd);
            return false;
        }
        return true;
    }
    ~TImpl() {
        if (Dir != nullptr) {
            ::closedir(Dir);
        }
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
};

TFolderListing::TFolderListing() : impl_(std::make_unique<TImpl>()) {}
TFolderListing::~TFolderListing() = default;

bool TFolderListing::Open(const std::string& folder) {
    return impl_->Adopt(::open(folder.empty() ? "/" : folder.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
}

bool TFolderListing::OpenChild(TFolderListing& parent, const std::string& name,
                               const std::string& /*path: opened through the parent instead*/) {
    const int parentFd = parent.impl_->Handle();
    if (parentFd < 0) {
        return false; // the parent was moved while it was searched
    }
    // Never through a link: a sub-folder replaced by a link since it was listed is not entered.
    return impl_->Adopt(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool TFolderListing::Next(TFolderEntry& entry) {
    TImpl& s = *impl_;
    if (s.Parked) {
        if (s.NextRest >= s.Rest.size()) {
            return false;
        }
        entry = std::move(s.Rest[s.NextRest++]);
        return true;
    }
    if (s.Dir == nullptr) {
        return false;
    }
    for (;;) {
        const dirent* d = ::readdir(s.Dir);
        if (d == nullptr) {
            return false;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
            continue;
        }
        entry.Name = d->d_name;
        entry.Kind = KindOf(::dirfd(s.Dir), *d);
        return true;
    }
}

void TFolderListing::Park() {
    TImpl& s = *impl_;
    if (!s.Parked) {
        if (s.Dir == nullptr) {
            return; // never opened: nothing to keep
        }
        TFolderEntry entry;
        while (Next(entry)) {
            s.Rest.push_back(std::move(entry));
        }
        struct stat st {};
        if (::fstat(::dirfd(s.Dir), &st) == 0) {
            s.Device = st.st_dev;
            s.Inode = st.st_ino;
        }
        ::closedir(s.Dir);
        s.Dir = nullptr;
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

} // namespace sonavire
