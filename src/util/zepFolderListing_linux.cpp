#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "util/zepFolderListing.h"

namespace sonavire {

struct TFolderListing::TImpl {
    DIR* Dir = nullptr;
    ~TImpl() {
        if (Dir != nullptr) {
            ::closedir(Dir);
        }
    }
};

TFolderListing::TFolderListing() : impl_(std::make_unique<TImpl>()) {}
TFolderListing::~TFolderListing() = default;

bool TFolderListing::Open(const std::string& folder) {
    impl_->Dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    return impl_->Dir != nullptr;
}

bool TFolderListing::Next(TFolderEntry& entry) {
    DIR* dir = impl_->Dir;
    if (dir == nullptr) {
        return false;
    }
    for (;;) {
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            return false;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
            continue;
        }
        entry.Name = d->d_name;
        unsigned char type = d->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            // Some file systems leave the type to a separate lookup.
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
        }
        if (type == DT_DIR) {
            entry.Kind = TEntryKind::Folder;
        } else if (type == DT_LNK) {
            const bool toFolder =
                ::fstatat(::dirfd(dir), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            entry.Kind = toFolder ? TEntryKind::LinkedFolder : TEntryKind::File;
        } else {
            entry.Kind = TEntryKind::File;
        }
        return true;
    }
}

} // namespace sonavire
