// The change port on inotify.
//
// inotify watches one folder per watch and numbers events by watch, so the port keeps a watch
// on every folder of the tree (for a subtree read) and a map from watch to relative folder.
// Events become records in the FILE_NOTIFY_INFORMATION layout: created 1, deleted 2, modified
// 3, moved within the tree 4 + 5 (paired by cookie, always in one batch), moved out 2, moved in
// 1. A folder that appears is watched at once and then scanned, and what it already holds is
// reported as added, so nothing created in a new folder is missed. Records wait in a queue
// until a read is outstanding; each batch takes as many as fit in the reader's buffer.
//
// Threads: Wait() runs on the worker, which alone reads inotify and owns the queue and the
// watch map (the first Read(), which watches the tree, comes before any Wait()). Read(),
// PostWakeup() and Close() may come from the main thread; they meet Wait() under `mutex_` and
// interrupt its poll through an eventfd.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/zepFolderListing.h"
#include "util/zepText.h"
#include "watch/ChangePort.h"
#include "watch/ChangeBatchWriter.h"

namespace sonavire {
namespace {

// How long an unpaired "moved from" waits for its "moved to" before it counts as moved out.
constexpr int kMovePairingMs = 10;

// Records the port keeps for a reader that is not reading (about 30 MB of names); past this
// the changes are counted as lost, as when the system's own queue overflows.
constexpr std::size_t kMaxPending = 262144;

// Events every watch needs: names come and go, and folders must be followed.
constexpr std::uint32_t kBaseMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

std::uint32_t InotifyMask(std::uint32_t filter) {
    std::uint32_t mask = kBaseMask;
    if ((filter & (kNotifySize | kNotifyLastWrite)) != 0) {
        mask |= IN_MODIFY;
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

struct TPendingRecord {
    bool Overflow = false; // stands for an all-zero batch
    std::uint32_t Action = 0;
    std::u16string Name;
    bool PairedWithNext = false; // an old name: its new name must go in the same batch
};

struct TMovedFrom {
    std::uint32_t Cookie;
    std::string Path;
    bool IsFolder;
};

class TInotifyPort final : public TChangePort {
public:
    ~TInotifyPort() override;

    TOpenResult Open(const std::string& folder) override;
    bool Bind(std::uintptr_t key) override;
    bool Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) override;
    TCompletion Wait() override;
    void PostWakeup() override;
    void Close() override;
    void Collect() override;

private:
    void Overflowed(const char* why);
    void Kick() const;
    bool FillBuffer(TCompletion& completion);
    void DrainEvents();
    void Translate(const inotify_event& event);
    void FlushMovedFrom();
    void Push(std::uint32_t action, const std::string& path, bool pairedWithNext = false);
    bool Wants(bool isFolder) const;
    // Watches `path` (relative) and, when `scan`, reports what it already holds as added.
    void WatchTree(const std::string& path, bool scan);
    bool AddWatch(const std::string& path);
    void ForgetTree(const std::string& path);

    // Shared with other threads, under mutex_.
    std::mutex mutex_;
    bool closed_ = false;
    bool armed_ = false;
    std::span<std::uint8_t> buffer_;
    unsigned wakeups_ = 0;
    std::uintptr_t key_ = 0;
    bool subTree_ = false;
    std::uint32_t filter_ = 0;
    bool configured_ = false; // the first Read fixed subTree_ and filter_

    // Worker-side state.
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    std::string root_; // the watched folder, ending in "/"
    std::uint32_t mask_ = kBaseMask;
    bool treeArmed_ = false;
    bool limitReported_ = false;
    std::unordered_map<int, std::string> folders_; // watch -> folder relative to root_
    std::deque<TPendingRecord> pending_;
    std::optional<TMovedFrom> movedFrom_;
    // Names a scan of a new folder reported: their own creation events may still be queued in
    // the kernel and are dropped when they arrive. All of them have arrived once the queue is
    // next read empty.
    std::unordered_set<std::string> scanned_;
};

TInotifyPort::~TInotifyPort() {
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
    if (!AddWatch("")) {
        return errno == ENOSPC ? TOpenResult::LimitReached : TOpenResult::Failed;
    }
    return TOpenResult::Ok;
}

bool TInotifyPort::Bind(std::uintptr_t key) {
    std::lock_guard lock(mutex_);
    key_ = key;
    return inotifyFd_ >= 0 && key != 0;
}

bool TInotifyPort::Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || inotifyFd_ < 0 || key_ == 0) {
            return false;
        }
        if (!configured_) {
            // The first read fixes what is watched. The tree is watched before this returns,
            // so a change made right after it is seen; no Wait() can run before it.
            subTree_ = subTree;
            filter_ = filter;
            configured_ = true;
            mask_ = InotifyMask(filter_);
            AddWatch(""); // the root watch learns the events the filter asks for
            if (subTree_) {
                treeArmed_ = true;
                WatchTree("", false);
            }
        }
        buffer_ = buffer;
        std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0});
        armed_ = true;
    }
    Kick(); // a waiter may already hold records for this read
    return true;
}

void TInotifyPort::PostWakeup() {
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
    }
    Kick();
}

void TInotifyPort::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        armed_ = false;
        buffer_ = {};
    }
    Kick();
}

void TInotifyPort::Collect() {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || inotifyFd_ < 0) {
            return;
        }
    }
    DrainEvents();
}

void TInotifyPort::Overflowed(const char* why) {
    FlushMovedFrom();
    pending_.push_back(TPendingRecord{true, 0, {}, false});
    treeArmed_ = false; // folders made meanwhile went unseen: look the tree over again
    ReportProblem(std::string("changes below ") + root_ + " were lost: " + why);
}

void TInotifyPort::Kick() const {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

TCompletion TInotifyPort::Wait() {
    for (;;) {
        bool armTree = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || inotifyFd_ < 0) {
                return {};
            }
            if (wakeups_ > 0) {
                --wakeups_;
                return {};
            }
            TCompletion completion;
            if (armed_ && FillBuffer(completion)) {
                armed_ = false;
                return completion;
            }
            armTree = configured_ && subTree_ && !treeArmed_; // after an overflow
        }
        if (armTree) {
            treeArmed_ = true;
            WatchTree("", false);
            continue;
        }
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, movedFrom_ ? kMovePairingMs : -1);
        if (ready == 0) {
            FlushMovedFrom(); // its partner did not come: it moved out of the tree
            continue;
        }
        if (ready < 0) {
            continue; // EINTR
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            DrainEvents();
        }
    }
}

bool TInotifyPort::FillBuffer(TCompletion& completion) {
    if (pending_.empty()) {
        return false;
    }
    TChangeBatchWriter writer(buffer_);
    while (!pending_.empty()) {
        const TPendingRecord& head = pending_.front();
        if (head.Overflow) {
            if (writer.Empty()) {
                pending_.pop_front();
            }
            break; // an overflow is a batch of its own
        }
        const bool pair = head.PairedWithNext && pending_.size() > 1;
        std::size_t need = TChangeBatchWriter::RecordSize(head.Name.size());
        if (pair) {
            need += TChangeBatchWriter::RecordSize(pending_[1].Name.size());
        }
        if (need > buffer_.size() - writer.Size()) {
            if (writer.Empty()) {
                // Too long a name for any batch: tell of it as lost changes.
                pending_.erase(pending_.begin(), pending_.begin() + (pair ? 2 : 1));
                break;
            }
            break;
        }
        writer.Append(head.Action, head.Name);
        pending_.pop_front();
        if (pair) {
            writer.Append(pending_.front().Action, pending_.front().Name);
            pending_.pop_front();
        }
    }
    completion = TCompletion{key_, static_cast<std::uint32_t>(writer.Size())};
    return true;
}

void TInotifyPort::DrainEvents() {
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(inotifyFd_, events, sizeof events);
        if (got <= 0) {
            scanned_.clear();
            return; // EAGAIN: drained
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            Translate(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

bool TInotifyPort::Wants(bool isFolder) const {
    return (filter_ & (isFolder ? kNotifyDirName : kNotifyFileName)) != 0;
}

void TInotifyPort::Push(std::uint32_t action, const std::string& path, bool pairedWithNext) {
    pending_.push_back(TPendingRecord{false, action, Utf8ToUtf16(path), pairedWithNext});
}

void TInotifyPort::Translate(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        Overflowed("too many at once for the system's queue (fs.inotify.max_queued_events)");
        return;
    }
    if (pending_.size() >= kMaxPending) {
        if (!pending_.back().Overflow) {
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
        return; // an event about the watched folder itself
    }
    const std::string path = Join(folder->second, event.name);
    const bool isFolder = (event.mask & IN_ISDIR) != 0;

    if (movedFrom_ && !((event.mask & IN_MOVED_TO) != 0 && event.cookie == movedFrom_->Cookie)) {
        FlushMovedFrom();
    }
    if ((event.mask & IN_MOVED_FROM) != 0) {
        scanned_.erase(path);
        movedFrom_ = TMovedFrom{event.cookie, path, isFolder};
    } else if ((event.mask & IN_MOVED_TO) != 0 && movedFrom_) {
        if (Wants(isFolder)) {
            Push(kActionRenamedOldName, movedFrom_->Path, true);
            Push(kActionRenamedNewName, path);
        }
        if (isFolder) {
            // The watches below keep their identity; only the paths they stand for change.
            const std::string& from = movedFrom_->Path;
            for (auto& [wd, relative] : folders_) {
                if (relative == from || IsUnder(relative, from)) {
                    relative = path + relative.substr(from.size());
                }
            }
        }
        movedFrom_.reset();
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        if (scanned_.erase(path) != 0) {
            return; // already reported (and watched) by the scan of its new folder
        }
        if (Wants(isFolder)) {
            Push(kActionAdded, path);
        }
        if (isFolder && subTree_) {
            WatchTree(path, true);
        }
    } else if ((event.mask & IN_DELETE) != 0) {
        scanned_.erase(path);
        if (Wants(isFolder)) {
            Push(kActionRemoved, path);
        }
    } else if ((event.mask & IN_MODIFY) != 0) {
        if (!isFolder && (filter_ & (kNotifySize | kNotifyLastWrite)) != 0) {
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
    if (Wants(movedFrom_->IsFolder)) {
        Push(kActionRemoved, movedFrom_->Path);
    }
    if (movedFrom_->IsFolder) {
        ForgetTree(movedFrom_->Path);
    }
    movedFrom_.reset();
}

bool TInotifyPort::AddWatch(const std::string& path) {
    const std::string full = root_ + path;
    // The watched folder may itself be a link to a folder; links below it are not followed.
    const std::uint32_t mask = path.empty() ? mask_ : mask_ | IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(inotifyFd_, full.c_str(), mask);
    if (wd < 0) {
        const int error = errno;
        if (error == ENOSPC && !limitReported_) {
            limitReported_ = true;
            errorText_ = "the system's limit of watched folders is reached (raise "
                         "fs.inotify.max_user_watches): changes below " +
                         full + " and other folders are not seen";
            ReportProblem(errorText_);
        } else if (error != ENOENT && error != ENOTDIR) {
            errorText_ = full + ": " + std::strerror(error);
        }
        errno = error;
        return false;
    }
    folders_[wd] = path;
    return true;
}

void TInotifyPort::WatchTree(const std::string& top, bool scan) {
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        // Watch first, then list: whatever appears after the watch exists is an event, and
        // whatever appeared before it is in the listing.
        if (!folder.empty() && !AddWatch(folder)) {
            continue;
        }
        TFolderListing listing;
        if (!listing.Open(root_ + folder)) {
            continue;
        }
        TFolderEntry entry;
        while (listing.Next(entry)) {
            // A link to a folder is a name like a file's, and is not followed.
            const bool isFolder = entry.Kind == TEntryKind::Folder;
            const std::string path = Join(folder, entry.Name);
            if (scan) {
                scanned_.insert(path);
                if (Wants(isFolder)) {
                    Push(kActionAdded, path);
                }
            }
            if (isFolder) {
                folders.push_back(path);
            }
        }
    }
}

void TInotifyPort::ForgetTree(const std::string& path) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (it->second == path || IsUnder(it->second, path)) {
            ::inotify_rm_watch(inotifyFd_, it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

std::shared_ptr<TChangePort> CreateChangePort() { return std::make_shared<TInotifyPort>(); }

} // namespace sonavire
