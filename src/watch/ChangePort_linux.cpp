// The change port on inotify.
//
// inotify watches one folder per watch and numbers events by watch, so the port keeps a watch
// on every folder of the tree (for a subtree read) and a map from watch to relative folder.
// Events become records in the FILE_NOTIFY_INFORMATION layout: created 1, deleted 2, modified
// 3 (a file closed after writing, when sizes or write times are asked for; attributes), moved
// within the tree 4 + 5 (paired by cookie, always in one batch), moved out 2, moved in 1. Records
// wait in the port's queue until a read is outstanding; the hand-off to the reader is the base's
// (TChangePortBase).
//
// The watches are set up by the tree walk (TTreeWalk), which runs on the waiting thread a step
// at a time, with the system's events taken in before each step: at arming (the first Read), for
// each folder created or moved in while watched, and after lost changes (the system's queue
// overflowed, or the port's own queue is full), when the walk looks the whole tree over again.
// The walk opens each folder and this port watches it through the open descriptor, so that the
// watch and the listing are of the same folder; the walk's header says what each listing reports
// and how a file is reported once, by its event or by the listing.
//
// The watched folder going away (deleted, moved, unmounted, or a folder above it moved, which
// also leaves its path leading elsewhere) ends the port: the changes before it are delivered,
// the problem is told, and Wait() returns an ended completion. Nothing after it is reported, so
// nothing is reported under a path that no longer leads to the folder.
//
// Threads: Wait() runs on the worker, which alone reads inotify and owns the queue, the walk and
// the watch map (the first Read() sets them up before any Wait()). Read(), PostWakeup() and
// Close() may come from the main thread; they meet Wait() under `mutex_` and interrupt its poll
// through an eventfd.
#include "util/zepFolderListing.h"
#include "util/zepText.h"
#include "watch/ChangePortBase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace sonavire {
namespace {

// How long an unpaired "moved from" waits for its "moved to" before it counts as moved out.
constexpr int kMovePairingMs = 10;

// Events every watch needs: names come and go, and folders must be followed.
constexpr std::uint32_t kBaseMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
// The watched folder itself is also watched for going away.
constexpr std::uint32_t kRootMask = IN_DELETE_SELF | IN_MOVE_SELF;

std::uint32_t InotifyMask(std::uint32_t filter) {
    std::uint32_t mask = kBaseMask;
    if ((filter & (kNotifySize | kNotifyLastWrite)) != 0) {
        // A file written and closed: what a reader of the file waits for. (Every write, IN_MODIFY,
        // would be an event for each of the thousands of writes of a download.)
        mask |= IN_CLOSE_WRITE;
    }
    if ((filter & (kNotifyAttributes | kNotifySecurity | kNotifyCreation)) != 0) {
        mask |= IN_ATTRIB;
    }
    if ((filter & kNotifyLastAccess) != 0) {
        mask |= IN_ACCESS;
    }
    return mask;
}

std::string Join(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

bool IsUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool IsAtOrUnder(const std::string& path, const std::string& folder) {
    return path == folder || IsUnder(path, folder);
}

// `path` with the folder `from` at its start replaced by `to`, when it lies there.
bool Rebase(std::string& path, const std::string& from, const std::string& to) {
    if (!IsAtOrUnder(path, from)) {
        return false;
    }
    path = to + path.substr(from.size());
    return true;
}

// The folder of this process's open descriptors in /proc, named by the process's number as
// /proc itself gives it: "/proc/self" is a link that would be resolved again for every folder
// watched through it. The number is read from that link, so it also holds inside a separate pid
// namespace; "/proc/self/fd" when it cannot be read. (The worker that watches folders does not
// outlive a fork, so the number read when the port opens stays right.)
std::string ProcFdFolder() {
    char link[32];
    const ssize_t got = ::readlink("/proc/self", link, sizeof link);
    if (got <= 0 || got >= static_cast<ssize_t>(sizeof link)) {
        return "/proc/self/fd";
    }
    return "/proc/" + std::string(link, static_cast<std::size_t>(got)) + "/fd";
}

struct TMovedFrom {
    std::uint32_t Cookie;
    std::string Path;
    bool IsFolder;
};

class TInotifyPort final : public TChangePortBase {
public:
    ~TInotifyPort() override;

    TOpenResult Open(const std::string& folder) override;
    bool Bind(std::uintptr_t key) override;

private:
    bool StartWatch(bool subTree, std::uint32_t filter) override;
    // Polls inotify and the eventfd (`wait`), or reads the events queued now.
    void TakeChanges(bool wait) override;
    void Kick() override;
    // An unpaired "moved from" is queued only once its partner has had time to come.
    bool MayWalk() const override { return !movedFrom_; }
    // TTreeWalk::THost: watches the folder through the walk's open descriptor.
    TFolderWatch WatchFolder(TFolderListing& listing, const std::string& path) override;

    void Overflowed(const char* why);
    void DrainEvents();
    void Translate(const inotify_event& event);
    void RootWentAway(const inotify_event& event);
    void FlushMovedFrom();
    void Push(std::uint32_t action, const std::string& path);
    void ReportLimit(const std::string& path);
    void ForgetTree(const std::string& path);
    void RenameTree(const std::string& from, const std::string& to);

    // Worker-side state (the descriptors are made by Open).
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    std::string root_;   // the watched folder, ending in "/"
    std::string procFd_; // this process's descriptors in /proc (see ProcFdFolder)
    int rootWd_ = -1;
    std::unordered_set<int> aboveWds_; // the folders above the watched one, watched for moves
    std::uint32_t mask_ = kBaseMask;
    bool limitReported_ = false;
    std::unordered_map<int, std::string> folders_; // watch -> folder relative to root_
    std::optional<TMovedFrom> movedFrom_;
    bool gone_ = false; // the watched folder went away: the port is ending
};

TInotifyPort::~TInotifyPort() {
    walk_.reset(); // its open folder first
    if (inotifyFd_ >= 0) {
        ::close(inotifyFd_);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

TOpenResult TInotifyPort::Open(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int error = errno;
        errorText_ = folder + ": " + std::strerror(error);
        if (error == ENOENT) {
            // Like the Windows codes: "file not found" when only the last part is missing.
            std::string parent = folder;
            while (!parent.empty() && parent.back() == '/') {
                parent.pop_back();
            }
            parent = ExtractFilePath(parent);
            struct stat up {};
            const bool parentExists =
                parent.empty() || (::stat(parent.c_str(), &up) == 0 && S_ISDIR(up.st_mode));
            return parentExists ? TOpenResult::FileNotFound : TOpenResult::PathNotFound;
        }
        return error == ENOTDIR ? TOpenResult::PathNotFound : TOpenResult::Failed;
    }
    if (!S_ISDIR(st.st_mode)) {
        errorText_ = folder + ": not a folder";
        return TOpenResult::Failed;
    }
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        const int error = errno;
        if (error == EMFILE) {
            errorText_ = "too many folder watchers are open (raise fs.inotify.max_user_instances)";
            return TOpenResult::LimitReached;
        }
        errorText_ = std::string("cannot watch folders: ") + std::strerror(error);
        return TOpenResult::Failed;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        errorText_ = std::string("cannot watch folders: ") + std::strerror(errno);
        return TOpenResult::Failed;
    }
    root_ = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
    procFd_ = ProcFdFolder();
    MakeWalk(root_, true);
    // The watched folder may itself be a link to a folder; links below it are not followed.
    rootWd_ = ::inotify_add_watch(inotifyFd_, root_.c_str(), mask_ | kRootMask);
    if (rootWd_ < 0) {
        const int error = errno;
        errorText_ = root_ + ": " + std::strerror(error);
        if (error == ENOSPC) {
            errorText_ = "the system's limit of watched folders is reached (raise "
                         "fs.inotify.max_user_watches): cannot watch " +
                         root_;
            return TOpenResult::LimitReached;
        }
        return TOpenResult::Failed;
    }
    folders_[rootWd_] = "";
    // The folders on the way to it: moving one of them moves the watched folder too.
    std::string above = root_;
    while (above.size() > 1) {
        above.pop_back();
        above = ExtractFilePath(above);
        if (above.empty()) {
            break;
        }
        const int wd =
            ::inotify_add_watch(inotifyFd_, above.c_str(), IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD);
        if (wd >= 0 && wd != rootWd_) {
            aboveWds_.insert(wd);
        }
    }
    return TOpenResult::Ok;
}

bool TInotifyPort::Bind(std::uintptr_t key) {
    BindKey(key);
    return walk_ != nullptr && rootWd_ >= 0 && key != 0;
}

bool TInotifyPort::StartWatch(bool /*subTree*/, std::uint32_t filter) {
    // The watched folder learns the events the filter asks for before the first read returns;
    // the walk that arms the folders below it runs on the waiting thread.
    mask_ = InotifyMask(filter);
    ::inotify_add_watch(inotifyFd_, root_.c_str(), mask_ | kRootMask);
    walk_->Arm(FileClockNow());
    return true;
}

void TInotifyPort::Overflowed(const char* why) {
    FlushMovedFrom();
    walk_->Lost(why);
}

void TInotifyPort::Kick() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void TInotifyPort::TakeChanges(bool wait) {
    if (!wait) {
        DrainEvents();
        return;
    }
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, movedFrom_ ? kMovePairingMs : -1);
    if (ready == 0) {
        FlushMovedFrom(); // its partner did not come: it moved out of the tree
        return;
    }
    if (ready < 0) {
        return; // EINTR
    }
    if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    if ((fds[0].revents & POLLIN) != 0) {
        DrainEvents();
    }
}

void TInotifyPort::DrainEvents() {
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(inotifyFd_, events, sizeof events);
        if (got <= 0) {
            // EAGAIN: drained. Every change made before now has been taken in.
            walk_->Quiet(FileClockNow());
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            Translate(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void TInotifyPort::Push(std::uint32_t action, const std::string& path) {
    queue_.Push(action, Utf8ToUtf16(path));
}

void TInotifyPort::RootWentAway(const inotify_event& event) {
    FlushMovedFrom();
    walk_->Stop();
    gone_ = true;
    const bool moved = (event.mask & IN_MOVE_SELF) != 0;
    std::lock_guard lock(mutex_);
    EndWatch(TWatchProblem{moved ? TWatchProblemKind::FolderMoved : TWatchProblemKind::FolderGone,
                           "the watched folder " + root_ +
                               (moved ? " was moved or renamed" : " no longer exists") +
                               "; watching stopped",
                           root_, false});
}

void TInotifyPort::Translate(const inotify_event& event) {
    if (gone_) {
        return; // nothing after the folder went away belongs to its path
    }
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        Overflowed("too many at once for the system's queue, fs.inotify.max_queued_events");
        return;
    }
    if (event.wd == rootWd_ &&
        (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
        RootWentAway(event);
        return;
    }
    if (aboveWds_.count(event.wd) != 0) {
        if ((event.mask & IN_MOVE_SELF) != 0) {
            RootWentAway(event);
        }
        return;
    }
    if (queue_.Size() >= TChangeQueue::kMaxRecords) {
        if (!queue_.EndsWithLoss()) {
            Overflowed("too many at once while the program was busy");
        }
        return;
    }
    const auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) {
        return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
        folders_.erase(folder); // the folder went away or left the tree
        return;
    }
    if (event.len == 0) {
        return; // an event about a watched folder itself
    }
    const std::string path = Join(folder->second, event.name);
    const bool isFolder = (event.mask & IN_ISDIR) != 0;

    if (movedFrom_ && !((event.mask & IN_MOVED_TO) != 0 && event.cookie == movedFrom_->Cookie)) {
        FlushMovedFrom();
    }
    if ((event.mask & IN_MOVED_FROM) != 0) {
        walk_->Departed(path);
        movedFrom_ = TMovedFrom{event.cookie, path, isFolder};
    } else if ((event.mask & IN_MOVED_TO) != 0 && movedFrom_) {
        if (walk_->Wants(isFolder)) {
            queue_.PushRename(Utf8ToUtf16(movedFrom_->Path), Utf8ToUtf16(path));
        }
        walk_->RenamedInto(folder->second, event.name);
        if (isFolder) {
            RenameTree(movedFrom_->Path, path);
        }
        movedFrom_.reset();
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        if (walk_->Arrived(folder->second, event.name, isFolder) && walk_->Wants(isFolder)) {
            Push(kActionAdded, path);
        }
    } else if ((event.mask & IN_DELETE) != 0) {
        walk_->Departed(path);
        if (walk_->Wants(isFolder)) {
            Push(kActionRemoved, path);
        }
    } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
        if (!isFolder && (mask_ & IN_CLOSE_WRITE) != 0) {
            Push(kActionModified, path);
        }
    } else if ((event.mask & (IN_ATTRIB | IN_ACCESS)) != 0) {
        Push(kActionModified, path);
    }
}

void TInotifyPort::FlushMovedFrom() {
    if (!movedFrom_) {
        return;
    }
    if (walk_->Wants(movedFrom_->IsFolder)) {
        Push(kActionRemoved, movedFrom_->Path);
    }
    if (movedFrom_->IsFolder) {
        ForgetTree(movedFrom_->Path);
    }
    movedFrom_.reset();
}

void TInotifyPort::ReportLimit(const std::string& path) {
    if (limitReported_) {
        return;
    }
    limitReported_ = true;
    errorText_ = "the system's limit of watched folders is reached (raise "
                 "fs.inotify.max_user_watches): changes below " +
                 root_ + path + " and other folders are not seen";
    ReportProblem(TWatchProblem{TWatchProblemKind::WatchLimit, errorText_, root_ + path, true});
}

TFolderWatch TInotifyPort::WatchFolder(TFolderListing& listing, const std::string& path) {
    // Through the open descriptor: the watch is on the very folder that will be listed.
    // (Adding a watch again replaces its mask: the watched folder keeps its own.)
    const std::uint32_t mask = path.empty() ? mask_ | kRootMask : mask_;
    char self[64];
    std::snprintf(self, sizeof self, "%s/%d", procFd_.c_str(), static_cast<int>(listing.Handle()));
    int wd = ::inotify_add_watch(inotifyFd_, self, mask);
    if (wd < 0 && errno == ENOENT) {
        // No /proc: by path, without following a link that replaced the folder meanwhile.
        wd = ::inotify_add_watch(inotifyFd_, (root_ + path).c_str(),
                                 path.empty() ? mask : mask | IN_DONT_FOLLOW);
    }
    if (wd < 0) {
        const int error = errno;
        if (error == ENOSPC) {
            ReportLimit(path);
        } else if (error != ENOENT && error != ENOTDIR) {
            errorText_ = root_ + path + ": " + std::strerror(error);
        }
        return TFolderWatch::Unwatched;
    }
    const auto [it, added] = folders_.try_emplace(wd, path);
    if (!added) {
        it->second = path; // it may have moved while its events were lost
        return TFolderWatch::Known;
    }
    return TFolderWatch::Added;
}

void TInotifyPort::ForgetTree(const std::string& path) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (IsAtOrUnder(it->second, path)) {
            ::inotify_rm_watch(inotifyFd_, it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
    walk_->ForgetTree(path);
}

void TInotifyPort::RenameTree(const std::string& from, const std::string& to) {
    // The watches below keep their identity; only the paths they stand for change. So do the
    // folders the walk has yet to visit.
    for (auto& [wd, relative] : folders_) {
        Rebase(relative, from, to);
    }
    walk_->RenameTree(from, to);
}

} // namespace

std::shared_ptr<TChangePort> CreateChangePort() {
    return std::make_shared<TInotifyPort>();
}

} // namespace sonavire
