// Folder watching: the change kinds and change event that cross from the watcher into the
// window, the decoding of one batch of change records into those events, the worker thread
// that waits for batches (TShellChangeThread) and the component that runs it
// (TFileSystemWatcher).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "watch/ChangePort.h"

namespace sonavire {

enum TFileOperation { opAdded, opRemoved, opModified, opRenamed };

// FileName1 is the full path of the affected file (for a rename, the old path); FileName2 is
// empty except for a rename, where it holds the new path.
using TFileDealMethod = std::function<void(TFileOperation fileOperation,
                                           const std::string& fileName1,
                                           const std::string& fileName2)>;

// Change-record actions, as the operating system numbers them.
enum TChangeAction : std::uint32_t {
    kActionAdded = 1,
    kActionRemoved = 2,
    kActionModified = 3,
    kActionRenamedOldName = 4,
    kActionRenamedNewName = 5,
};

// The size of one batch of change records.
inline constexpr std::size_t kChangeBatchSize = 4096;

// `directory` (ending in a separator) followed by the trimmed name; empty for an empty name.
std::string MakeFullPath(std::string_view directory, std::string_view name);

// Decodes one batch of FILE_NOTIFY_INFORMATION records (little-endian: NextEntryOffset, Action,
// FileNameLength in bytes, then the UTF-16 name relative to `directory`) and raises `callback`
// for each change, in record order, when `active` is true and `callback` is assigned. A rename
// is raised once, from its old-name record and the new-name record that follows it.
// A damaged batch (a record or name that runs past the buffer or into the next record) raises
// the records that were whole before the damage and stops there.
void DispatchChanges(std::span<const std::uint8_t> batch, std::string_view directory,
                     bool active, const TFileDealMethod& callback);

// Writes change records into a batch buffer in the layout DispatchChanges reads, each record
// 4-byte aligned and linked to the one before it.
class TChangeBatchWriter {
public:
    explicit TChangeBatchWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

    // The bytes one record with a name of `nameUnits` UTF-16 units takes, padding included.
    static std::size_t RecordSize(std::size_t nameUnits);
    // Appends a record; false (and nothing written) when it does not fit.
    bool Append(std::uint32_t action, std::u16string_view name);
    // Bytes used so far.
    std::size_t Size() const { return used_; }
    bool Empty() const { return used_ == 0; }

private:
    std::span<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::size_t last_ = 0; // offset of the last record written
};

// Runs a call on the main thread, later; must not block. The GUI posts to its event loop; the
// command-line companion and the tests post to a TMainQueue.
using TPostToMainThread = std::function<void(std::function<void()>)>;
// A problem met while watching (told on the main thread): what happened, and whether watching
// goes on (partly) or the folder is not watched at all.
using TWatchProblemMethod = std::function<void(const std::string& text, bool watching)>;
// Makes the change port a worker uses (the platform's, unless a test gives its own).
using TChangePortFactory = std::function<std::shared_ptr<TChangePort>()>;

// The worker thread behind TFileSystemWatcher. It keeps one read of change records outstanding
// on the watched folder, waits for its completion, hands each batch to the main thread (where
// it is decoded and its events raised) and waits for that to finish before reading again.
//
// Created suspended; Configure() (main thread) opens the folder; Resume() starts the thread;
// Terminate() makes it end at once. The thread owns a reference to the worker while it runs,
// so the worker frees itself when both the thread and its owner are done with it.
class TShellChangeThread : public std::enable_shared_from_this<TShellChangeThread> {
public:
    static std::shared_ptr<TShellChangeThread> Create(TFileDealMethod callback,
                                                      TPostToMainThread postToMain,
                                                      TChangePortFactory portFactory = {});
    ~TShellChangeThread();
    TShellChangeThread(const TShellChangeThread&) = delete;
    TShellChangeThread& operator=(const TShellChangeThread&) = delete;

    // Main thread: takes new settings and reopens the folder. `dir` gets a trailing separator.
    void Configure(const std::string& dir, bool active, std::uint32_t filter, bool subTree);
    // Main thread: (re)opens `Directory` and issues the first read; false when the folder cannot
    // be watched (see LastOpenResult).
    bool OpenDirectory();
    void Resume();
    // Any thread: the worker stops waiting (also for a pending hand-over), raises nothing more
    // and ends.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }

    TOpenResult LastOpenResult() const { return lastOpen_; }
    const std::string& LastOpenError() const { return lastOpenError_; }
    void SetProblemHandler(TWatchProblemMethod handler) { problemHandler_ = std::move(handler); }

private:
    TShellChangeThread(TFileDealMethod callback, TPostToMainThread postToMain,
                       TChangePortFactory portFactory);
    void Execute();
    // Runs the hand-over on the main thread and waits until it ran or the worker is told to end.
    void Synchronize(TChangePort& port);
    // Main thread: copies the batch out of the buffer, clears it and decodes the copy.
    void HandOver();
    void Wake();

    // Main-thread settings (the worker reads SubTree and Filter under Lock).
    bool Active = false;
    TFileDealMethod Callback;
    std::string Directory;
    bool SubTree = true;
    std::uint32_t Filter = 0;

    std::mutex Lock; // guards Port, SubTree/Filter as the worker reads them, and Buffer
    std::shared_ptr<TChangePort> Port; // the open folder bound to its queue; none when closed
    std::array<std::uint8_t, kChangeBatchSize> Buffer{};

    TPostToMainThread postToMain_;
    TChangePortFactory portFactory_;
    TWatchProblemMethod problemHandler_;
    TOpenResult lastOpen_ = TOpenResult::Failed;
    std::string lastOpenError_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    // Wakes the worker while it has no port, or while it waits for a hand-over.
    std::condition_variable wake_;
    std::mutex wakeMutex_;
    std::uint64_t wakeCount_ = 0;
    std::uint64_t handOversDone_ = 0;
};

enum TNotifyFilter {
    nfFileNameChange,
    nfDirNameChange,
    nfAttributeChange,
    nfSizeChange,
    nfWriteChange,
    nfAccessChange,
    nfCreationDateChange,
    nfSecurityChange,
};

// A set of TNotifyFilter: bit i stands for the value with ordinal i.
class TNotifyFilters {
public:
    constexpr TNotifyFilters() = default;
    constexpr TNotifyFilters(std::initializer_list<TNotifyFilter> filters) {
        for (TNotifyFilter f : filters) {
            bits_ = static_cast<std::uint8_t>(bits_ | (1u << f));
        }
    }
    constexpr bool Contains(TNotifyFilter f) const { return (bits_ & (1u << f)) != 0; }
    constexpr std::uint8_t Bits() const { return bits_; }
    friend constexpr bool operator==(TNotifyFilters, TNotifyFilters) = default;

private:
    std::uint8_t bits_ = 0;
};

// The operating system's notify-filter mask of a set: ordinals 0..6 are bits 0..6, and
// nfSecurityChange is 0x100.
std::uint32_t NotifyMask(TNotifyFilters filters);

#ifdef _WIN32
inline constexpr std::string_view kDefaultWatchedDir = "C:\\";
#else
inline constexpr std::string_view kDefaultWatchedDir = "/";
#endif

// The folder watcher: settings as properties (a write of the unchanged value is ignored), a
// change event raised on the main thread, and one worker while active.
class TFileSystemWatcher {
public:
    explicit TFileSystemWatcher(TPostToMainThread postToMain, TChangePortFactory portFactory = {});
    ~TFileSystemWatcher();
    TFileSystemWatcher(const TFileSystemWatcher&) = delete;
    TFileSystemWatcher& operator=(const TFileSystemWatcher&) = delete;

    bool Actived() const { return actived_; }
    void SetActived(bool value);
    const std::string& WatchedDir() const { return watchedDir_; }
    void SetWatchedDir(const std::string& value);
    bool WatchSubTree() const { return watchSubTree_; }
    void SetWatchSubTree(bool value);
    TNotifyFilters NotifyFilters() const { return notifyFilters_; }
    void SetNotifyFilters(TNotifyFilters value);
    const TFileDealMethod& OnChange() const { return onChange_; }
    void SetOnChange(TFileDealMethod value);
    // Told when the folder cannot be watched, or only partly (e.g. a system limit is reached).
    void SetOnProblem(TWatchProblemMethod value) { onProblem_ = std::move(value); }

    std::uint32_t NotifyMask() const { return sonavire::NotifyMask(notifyFilters_); }
    // The running worker, if any (for tests and diagnostics).
    const std::shared_ptr<TShellChangeThread>& Worker() const { return worker_; }

private:
    void ApplySettings();
    void StartWorker();
    void StopWorker();

    bool actived_ = false;
    std::string watchedDir_{kDefaultWatchedDir};
    bool watchSubTree_ = true;
    TNotifyFilters notifyFilters_{nfFileNameChange, nfDirNameChange};
    TFileDealMethod onChange_;
    TWatchProblemMethod onProblem_;

    TPostToMainThread postToMain_;
    TChangePortFactory portFactory_;
    std::shared_ptr<TShellChangeThread> worker_;
};

} // namespace sonavire
