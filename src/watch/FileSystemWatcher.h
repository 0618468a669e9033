// Folder watching: the component (TFileSystemWatcher) that runs a worker thread over the
// platform's change port and raises a change event on the main thread. This header gathers the
// units the component is made of, so that one include serves its users: the change records and
// their decoding, the worker thread and the notify filters.
#pragma once

#include "watch/ChangePort.h"
#include "watch/ChangeRecords.h"
#include "watch/NotifyFilters.h"
#include "watch/ShellChangeThread.h"

#include <memory>
#include <string>
#include <string_view>

namespace sonavire {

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
