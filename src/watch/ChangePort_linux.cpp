// The change port on inotify.
//
// inotify watches one folder per watch and numbers events by watch, so the port keeps a watch
// on every folder of the tree (for a subtree read) and a map from watch to relative folder.
// Events become records in the FILE_NOTIFY_INFORMATION layout: created 1, deleted 2, modified
// 3, moved within the tree 4 + 5 (paired by cookie, always in one batch), moved out 2, moved in
// 1. Records wait in a queue until a read is outstanding; each batch takes as many as fit in the
// reader's buffer, and a record too long for any such batch comes alone in a batch of its own.
//
// Walking the tree. Watches are set up by a walk that runs on the waiting thread, a folder and a
// few hundred entries per step, with the system's events taken in before each step, so that
// the walk never runs ahead of the events and the caller of Read() never waits for it. Each
// folder is opened, watched through its open descriptor (so the watch and the listing are of
// the same folder even if it is renamed meanwhile), then listed; whatever appears after the
// watch is an event, and the listing reports what appeared before it that the walk's purpose
// calls for:
// - Arming (the first Read): the watched folder itself is watched before Read() returns; below
//   it, a file made after Read() returned may land in a folder not watched yet, so the listing
//   reports the entries changed since arming began (by their inode change time, with a slack for
//   the file system's clock: 50 ms, or 2 s for a time in whole seconds). Older entries are what
//   the tree held before and are not news.
// - A new folder (created or moved in while watched): everything in it is reported.
// - Recovery after lost changes (the system's queue overflowed, or the port's own): the whole
//   tree is walked again; a folder that was watched all along reports the entries changed since
//   the queue was last seen empty (before that, no change was lost), and a folder that was not
//   watched yet is new (or, while the first arming had not finished, is armed as above).
// Entries a listing reported are remembered until the system's queue is next read empty, so that
// their own creation events, queued meanwhile, are not reported twice.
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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/zepText.h"
#include "watch/ChangeBatchWriter.h"
#include "watch/ChangePort.h"

namespace sonavire {
namespace {

// How long an unpaired "moved from" waits for its "moved to" before it counts as moved out.
constexpr int kMovePairingMs = 10;

// Records the port keeps for a reader that is not reading (about 30 MB of names); past this
// the changes are counted as lost, as when the system's own queue overflows.
constexpr std::size_t kMaxPending = 262144;
// The walk waits while this many records are queued, so that a large new folder is handed
// over in batches as it is listed rather than piled up.
constexpr std::size_t kWalkPendingLimit = 1024;
// Entries a walk step lists before it looks at the system's events and the reader again.
constexpr int kEntriesPerStep = 256;

// An entry changed just after a moment may carry a time a little before it: file systems stamp
// inodes from a clock that advances in ticks of a few milliseconds, and some keep whole seconds
// only (or two). A time with no fraction of a second may have been cut down to one.
constexpr std::int64_t kFineSlackNs = 50'000'000;
constexpr std::int64_t kCoarseSlackNs = 2'000'000'000;

// Events every watch needs: names come and go, and folders must be followed.
constexpr std::uint32_t kBaseMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
// The watched folder itself is also watched for going away.
constexpr std::uint32_t kRootMask = IN_DELETE_SELF | IN_MOVE_SELF;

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

// The real-time clock as file systems stamp inodes with it (nanoseconds since the epoch).
std::int64_t CoarseNowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t ChangeTimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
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

// Why the walk visits a folder (see the top of this file).
enum class TWalkKind {
    ArmRoot, // the watched folder at arming: watched already, its entries are not news
    Arm,     // a folder found while arming
    New,     // a folder created or moved in while watched, or found inside one
    Recover, // a folder found while looking the tree over after lost changes
};

struct TWalkItem {
    std::string Path; // relative to the watched folder
    TWalkKind Kind;
};

// The folder the walk is listing now.
struct TListing {
    DIR* Dir = nullptr;
    std::string Path;
    TWalkKind ChildKind = TWalkKind::New;
    enum { ReportNothing, ReportChangedSince, ReportAll } Report = ReportNothing;
    std::int64_t SinceNs = 0;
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
    void RootWentAway(const inotify_event& event);
    void FlushMovedFrom();
    void Push(std::uint32_t action, const std::string& path, bool pairedWithNext = false);
    bool Wants(bool isFolder) const;

    bool Walking() const { return listing_.Dir != nullptr || !newWalk_.empty() || !walk_.empty(); }
    // One step of the walk: starts the next folder or lists some entries of the current one.
    void WalkStep();
    void StartFolder(const TWalkItem& item);
    void ListSome();
    void StopWalk();
    void CloseListing();
    void NoteEvented(const std::string& folder, std::string_view name);
    // Watches the folder open at `fd` (relative path `path`): false when it cannot be watched.
    // `known` tells whether it was watched already.
    bool AddWatch(int fd, const std::string& path, bool& known);
    void ReportLimit(const std::string& path);
    void ForgetTree(const std::string& path);
    void RenameTree(const std::string& from, const std::string& to);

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
    int rootWd_ = -1;
    std::unordered_set<int> aboveWds_; // the folders above the watched one, watched for moves
    std::uint32_t mask_ = kBaseMask;
    bool limitReported_ = false;
    bool deepReported_ = false;
    std::unordered_map<int, std::string> folders_; // watch -> folder relative to root_
    std::deque<TPendingRecord> pending_;
    std::optional<TMovedFrom> movedFrom_;
    // Names a listing reported: their own creation events may still be queued in the kernel and
    // are dropped when they arrive. All of them have arrived once the queue is next read empty.
    std::unordered_set<std::string> scanned_;
    // The folder being listed, then new folders (before anything else, so that a folder's own
    // event always decides how it is listed), then the rest of the walk.
    TListing listing_;
    // Names in the folder being listed that came with events of their own meanwhile: the system
    // lists a folder in chunks, so an entry may be listed after its event was taken in.
    std::unordered_set<std::string> evented_;
    std::vector<TWalkItem> newWalk_;
    std::vector<TWalkItem> walk_;
    bool treeArmed_ = false;         // the first arming walk has been completed
    std::int64_t armSinceNs_ = 0;    // entries changed since this are news while arming
    bool recovering_ = false;
    std::int64_t recoverSinceNs_ = 0; // entries changed since this may have lost their events
    std::int64_t quietSinceNs_ = 0;   // the system's queue was last read empty then
    std::optional<TWatchProblem> gone_; // the watched folder went away: the port is ending
};

TInotifyPort::~TInotifyPort() {
    StopWalk();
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
    quietSinceNs_ = CoarseNowNs();
    // The watched folder may itself be a link to a folder; links below it are not followed.
    rootWd_ = ::inotify_add_watch(inotifyFd_, root_.c_str(), mask_ | kRootMask);
    if (rootWd_ < 0) {
        const int error = errno;
        errorText_ = root_ + ": " + std::strerror(error);
        if (error == ENOSPC) {
            errorText_ = "the system's limit of watched folders is reached (raise "
                         "fs.inotify.max_user_watches): cannot watch " + root_;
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
            // The first read fixes what is watched. The watched folder learns the events the
            // filter asks for before this returns; the walk that arms the folders below it runs
            // in Wait(), and no Wait() can run before this.
            subTree_ = subTree;
            filter_ = filter;
            configured_ = true;
            mask_ = InotifyMask(filter_);
            ::inotify_add_watch(inotifyFd_, root_.c_str(), mask_ | kRootMask);
            armSinceNs_ = CoarseNowNs();
            treeArmed_ = !subTree_;
            if (subTree_) {
                walk_.push_back(TWalkItem{"", TWalkKind::ArmRoot});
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
    // Whatever changed since the queue was last seen empty may have gone unreported: look the
    // tree over again from the top (an earlier look not yet finished is folded into this one).
    recoverSinceNs_ = recovering_ ? std::min(recoverSinceNs_, quietSinceNs_) : quietSinceNs_;
    recovering_ = true;
    StopWalk();
    walk_.push_back(TWalkItem{"", TWalkKind::Recover});
    ReportProblem(TWatchProblem{TWatchProblemKind::Rescanning,
                                std::string("changes below ") + root_ + " were lost (" + why +
                                    "); looking the tree over again",
                                root_, true});
}

void TInotifyPort::Kick() const {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

TCompletion TInotifyPort::Wait() {
    for (;;) {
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
            if (gone_ && pending_.empty()) {
                // Everything from before the folder went away has been delivered: end here.
                closed_ = true;
                armed_ = false;
                buffer_ = {};
            }
        }
        if (gone_ && pending_.empty()) {
            ReportProblem(*gone_);
            TCompletion ended;
            ended.Ended = true;
            return ended;
        }
        if (Walking() && !movedFrom_ && pending_.size() < kWalkPendingLimit) {
            DrainEvents(); // the walk never runs ahead of the events
            if (Walking()) { // the events may have ended or restarted it
                WalkStep();
            }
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
            if (writer.Empty() && need > buffer_.size()) {
                // Too long for any batch of the reader's: alone, in a batch of its own size.
                completion.Oversized.assign(need, 0);
                TChangeBatchWriter own(completion.Oversized);
                for (int k = 0; k < (pair ? 2 : 1); ++k) {
                    own.Append(pending_.front().Action, pending_.front().Name);
                    pending_.pop_front();
                }
                completion.Key = key_;
                completion.Bytes = static_cast<std::uint32_t>(own.Size());
                return true;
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
    completion.Key = key_;
    completion.Bytes = static_cast<std::uint32_t>(writer.Size());
    return true;
}

void TInotifyPort::DrainEvents() {
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(inotifyFd_, events, sizeof events);
        if (got <= 0) {
            // EAGAIN: drained. Every change made before now has been taken in.
            scanned_.clear();
            quietSinceNs_ = CoarseNowNs();
            return;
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

void TInotifyPort::RootWentAway(const inotify_event& event) {
    FlushMovedFrom();
    StopWalk();
    const bool moved = (event.mask & IN_MOVE_SELF) != 0;
    gone_ = TWatchProblem{moved ? TWatchProblemKind::FolderMoved : TWatchProblemKind::FolderGone,
                          "the watched folder " + root_ +
                              (moved ? " was moved or renamed" : " no longer exists") +
                              "; watching stopped",
                          root_, false};
    Kick();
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
        return; // an event about a watched folder itself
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
        NoteEvented(folder->second, event.name);
        if (isFolder) {
            RenameTree(movedFrom_->Path, path);
        }
        movedFrom_.reset();
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        const bool listed = scanned_.erase(path) != 0;
        if (listed && !isFolder) {
            return; // already reported by the listing of its folder
        }
        NoteEvented(folder->second, event.name);
        if (Wants(isFolder) && !listed) {
            Push(kActionAdded, path);
        }
        if (isFolder && subTree_) {
            newWalk_.push_back(TWalkItem{path, TWalkKind::New});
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

bool TInotifyPort::AddWatch(int fd, const std::string& path, bool& known) {
    // Through the open descriptor: the watch is on the very folder that will be listed.
    // (Adding a watch again replaces its mask: the watched folder keeps its own.)
    const std::uint32_t mask = path.empty() ? mask_ | kRootMask : mask_;
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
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
        return false;
    }
    const auto [it, added] = folders_.try_emplace(wd, path);
    known = !added;
    if (known) {
        it->second = path; // it may have moved while its events were lost
    }
    return true;
}

void TInotifyPort::CloseListing() {
    if (listing_.Dir != nullptr) {
        ::closedir(listing_.Dir);
    }
    listing_ = TListing{};
    evented_.clear();
}

void TInotifyPort::StopWalk() {
    CloseListing();
    newWalk_.clear();
    walk_.clear();
}

void TInotifyPort::NoteEvented(const std::string& folder, std::string_view name) {
    if (listing_.Dir != nullptr && folder == listing_.Path) {
        evented_.insert(std::string(name));
    }
}

void TInotifyPort::WalkStep() {
    if (listing_.Dir != nullptr) {
        ListSome();
    } else {
        std::vector<TWalkItem>& from = newWalk_.empty() ? walk_ : newWalk_;
        const TWalkItem item = std::move(from.back());
        from.pop_back();
        StartFolder(item);
    }
    if (!Walking()) {
        treeArmed_ = true; // any arming walk has reached its end, and so has any recovery
        recovering_ = false;
    }
}

void TInotifyPort::StartFolder(const TWalkItem& item) {
    const bool isRoot = item.Path.empty();
    const std::string full = root_ + item.Path;
    const int fd = ::open(full.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENAMETOOLONG && !deepReported_) {
            deepReported_ = true;
            ReportProblem(TWatchProblem{TWatchProblemKind::TooDeep,
                                        "folders below " + full.substr(0, 200) +
                                            "... lie too deep to be watched",
                                        full, true});
        }
        return; // gone meanwhile, or cannot be opened: nothing to watch there
    }
    bool known = false;
    if (!AddWatch(fd, item.Path, known)) {
        ::close(fd);
        return;
    }
    TWalkKind kind = item.Kind;
    if (kind == TWalkKind::Recover && !known) {
        kind = treeArmed_ ? TWalkKind::New : TWalkKind::Arm;
    } else if (known && !isRoot && kind != TWalkKind::Recover) {
        // Watched already: it came with an event of its own, which listed it.
        ::close(fd);
        return;
    }
    listing_.Dir = ::fdopendir(fd);
    if (listing_.Dir == nullptr) {
        ::close(fd);
        return;
    }
    listing_.Path = item.Path;
    // The root's sub-folders are armed as any other folder below it.
    listing_.ChildKind = kind == TWalkKind::ArmRoot ? TWalkKind::Arm : kind;
    switch (kind) {
    case TWalkKind::ArmRoot:
        listing_.Report = TListing::ReportNothing;
        break;
    case TWalkKind::Arm:
    case TWalkKind::Recover:
        listing_.Report = TListing::ReportChangedSince;
        listing_.SinceNs = kind == TWalkKind::Arm ? armSinceNs_ : recoverSinceNs_;
        break;
    case TWalkKind::New:
        listing_.Report = TListing::ReportAll;
        break;
    }
}

void TInotifyPort::ListSome() {
    const int dirFd = ::dirfd(listing_.Dir);
    for (int n = 0; n < kEntriesPerStep; ++n) {
        const dirent* d = ::readdir(listing_.Dir);
        if (d == nullptr) {
            CloseListing();
            return;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
            continue;
        }
        // A link to a folder is a name like a file's, and is not followed.
        bool isFolder = d->d_type == DT_DIR;
        struct stat st {};
        bool statted = false;
        if (d->d_type == DT_UNKNOWN) {
            // Some file systems leave the kind to a lookup of its own.
            if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue; // gone meanwhile
            }
            statted = true;
            isFolder = S_ISDIR(st.st_mode);
        }
        const std::string path = Join(listing_.Path, d->d_name);
        if (isFolder && subTree_) {
            std::vector<TWalkItem>& to =
                listing_.ChildKind == TWalkKind::New ? newWalk_ : walk_;
            to.push_back(TWalkItem{path, listing_.ChildKind});
        }
        if (evented_.erase(d->d_name) != 0) {
            continue; // its event reported it already
        }
        if (!Wants(isFolder) || listing_.Report == TListing::ReportNothing) {
            continue;
        }
        if (listing_.Report == TListing::ReportChangedSince) {
            // Its times are looked up only here, where they decide.
            if (!statted && ::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            const std::int64_t slack = st.st_ctim.tv_nsec == 0 ? kCoarseSlackNs : kFineSlackNs;
            if (ChangeTimeNs(st) < listing_.SinceNs - slack) {
                continue; // older than the news: what the tree held before
            }
        }
        scanned_.insert(path);
        Push(kActionAdded, path);
    }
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
    const auto below = [&](const TWalkItem& item) { return IsAtOrUnder(item.Path, path); };
    std::erase_if(walk_, below);
    std::erase_if(newWalk_, below);
    if (listing_.Dir != nullptr && IsAtOrUnder(listing_.Path, path)) {
        CloseListing();
    }
}

void TInotifyPort::RenameTree(const std::string& from, const std::string& to) {
    // The watches below keep their identity; only the paths they stand for change. So do the
    // folders the walk has yet to visit.
    for (auto& [wd, relative] : folders_) {
        Rebase(relative, from, to);
    }
    for (TWalkItem& item : walk_) {
        Rebase(item.Path, from, to);
    }
    for (TWalkItem& item : newWalk_) {
        Rebase(item.Path, from, to);
    }
    if (listing_.Dir != nullptr) {
        Rebase(listing_.Path, from, to);
    }
}

} // namespace

std::shared_ptr<TChangePort> CreateChangePort() { return std::make_shared<TInotifyPort>(); }

} // namespace sonavire
