#include "watch/FileSystemWatcher.h"

#include "util/zepText.h"

#include <filesystem>
#include <system_error>

namespace sonavire {
namespace {

// Why the folder could not be opened for watching, as a code and the port's words apart. The
// port says "<folder>: <the system's words>"; the folder is the error's subject already.
TError OpenError(TOpenResult opened, const std::string& portText, const std::string& folder) {
    TError error{TErrorCode::Other, TErrorStep::Watch, folder, portText};
    const std::string prefix = folder + ": ";
    if (error.SystemText.compare(0, prefix.size(), prefix) == 0) {
        error.SystemText.erase(0, prefix.size());
    }
    // A file where the folder should be: said so, whatever the port made of it (a name with a
    // separator after it is "not found" to the system).
    std::string bare = folder;
    while (bare.size() > 1 && (bare.back() == '/' || bare.back() == kPathSeparator)) {
        bare.pop_back();
    }
    std::error_code ec;
    const std::u8string name(bare.begin(), bare.end());
    const auto status = std::filesystem::status(std::filesystem::path(name), ec);
    if (opened != TOpenResult::LimitReached && std::filesystem::exists(status) &&
        !std::filesystem::is_directory(status)) {
        error.Code = TErrorCode::NotRegularFile;
        error.SystemText.clear();
        return error;
    }
    switch (opened) {
    case TOpenResult::FileNotFound:
    case TOpenResult::PathNotFound:
        error.Code = TErrorCode::NotFound;
        break;
    case TOpenResult::LimitReached:
        error.Code = TErrorCode::OutOfResources;
        break;
    default:
        break;
    }
    return error;
}

} // namespace

TFileSystemWatcher::TFileSystemWatcher(TPostToMainThread postToMain, TChangePortFactory portFactory)
    : postToMain_(std::move(postToMain)), portFactory_(std::move(portFactory)) {}

TFileSystemWatcher::~TFileSystemWatcher() {
    if (worker_) {
        worker_->Terminate();
    }
}

void TFileSystemWatcher::SetActived(bool value) {
    if (value == actived_) {
        return;
    }
    actived_ = value;
    if (value) {
        StartWorker();
    } else {
        // The worker is told to end at once: it raises nothing more from here on. (Pushing
        // the inactive settings into it first would only reopen, and rewatch, the whole tree
        // just before it ends.)
        StopWorker();
    }
}

void TFileSystemWatcher::SetWatchedDir(const std::string& value) {
    if (SamePath(value, watchedDir_)) {
        return;
    }
    watchedDir_ = value;
    ApplySettings();
}

void TFileSystemWatcher::SetWatchSubTree(bool value) {
    if (value == watchSubTree_) {
        return;
    }
    watchSubTree_ = value;
    ApplySettings();
}

void TFileSystemWatcher::SetNotifyFilters(TNotifyFilters value) {
    if (value == notifyFilters_) {
        return;
    }
    notifyFilters_ = value;
    ApplySettings();
}

void TFileSystemWatcher::SetOnChange(TFileDealMethod value) {
    onChange_ = std::move(value);
    // A new worker is configured as it starts; a stopped one needs no settings.
    if (onChange_ && actived_) {
        StartWorker();
    } else {
        StopWorker();
    }
}

void TFileSystemWatcher::ApplySettings() {
    if (!worker_) {
        return;
    }
    worker_->Configure(watchedDir_, actived_, NotifyMask(), watchSubTree_);
    const TOpenResult opened = worker_->LastOpenResult();
    if (opened != TOpenResult::Ok && onProblem_) {
        const std::string& error = worker_->LastOpenError();
        onProblem_(TWatchProblem{opened == TOpenResult::LimitReached
                                     ? TWatchProblemKind::WatchLimit
                                     : TWatchProblemKind::CannotWatch,
                                 error.empty() ? "cannot watch " + watchedDir_ : error, watchedDir_,
                                 false, OpenError(opened, error, watchedDir_)});
    }
}

void TFileSystemWatcher::StartWorker() {
    if (!onChange_) {
        return;
    }
    // A worker nobody holds would run on unseen: the one running now ends first.
    StopWorker();
    worker_ = TShellChangeThread::Create(onChange_, postToMain_, portFactory_);
    worker_->SetProblemHandler([this](const TWatchProblem& problem) {
        if (onProblem_) {
            onProblem_(problem);
        }
    });
    ApplySettings();
    // The problem handler may have stopped watching meanwhile (a folder that cannot be watched).
    if (worker_) {
        worker_->Resume();
    }
}

void TFileSystemWatcher::StopWorker() {
    if (worker_) {
        worker_->Terminate();
        worker_.reset();
    }
}

} // namespace sonavire
