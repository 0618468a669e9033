#include "watch/FileSystemWatcher.h"

#include <thread>

#include "util/zepText.h"

namespace sonavire {
namespace {

constexpr std::size_t kRecordHeaderSize = 12; // NextEntryOffset, Action, FileNameLength

std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

void WriteU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        bytes[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

} // namespace

std::string MakeFullPath(std::string_view directory, std::string_view name) {
    const std::string trimmed = Trim(name);
    if (trimmed.empty()) {
        return {};
    }
    std::string full;
    full.reserve(directory.size() + trimmed.size());
    full.append(directory).append(trimmed);
    return full;
}

void DispatchChanges(std::span<const std::uint8_t> batch, std::string_view directory,
                     bool active, const TFileDealMethod& callback) {
    // The pending operation; a new-name record only pairs with a pending rename.
    TFileOperation pending = opAdded;
    bool renamePending = false;
    std::string fileName1;
    std::u16string name;
    const auto raise = [&](const std::string& fileName2) {
        if (callback && active) {
            callback(pending, fileName1, fileName2);
        }
    };
    for (std::size_t offset = 0;;) {
        if (batch.size() - offset < kRecordHeaderSize) {
            return;
        }
        const std::uint32_t next = ReadU32(batch, offset);
        const std::uint32_t action = ReadU32(batch, offset + 4);
        const std::uint32_t nameLength = ReadU32(batch, offset + 8);
        const std::size_t room = batch.size() - offset - kRecordHeaderSize;
        if (nameLength > room || (next != 0 && next < kRecordHeaderSize + nameLength)) {
            return; // the name runs past the buffer or into the next record
        }
        const std::uint8_t* text = batch.data() + offset + kRecordHeaderSize;
        name.resize(nameLength / 2);
        for (std::size_t k = 0; k < name.size(); ++k) {
            name[k] = static_cast<char16_t>(text[2 * k] | (text[2 * k + 1] << 8));
        }
        std::string full = MakeFullPath(directory, Utf16ToUtf8(name));
        switch (action) {
        case kActionAdded:
        case kActionRemoved:
        case kActionModified:
            fileName1 = std::move(full);
            pending = static_cast<TFileOperation>(action - 1);
            renamePending = false;
            raise({});
            break;
        case kActionRenamedOldName:
            fileName1 = std::move(full);
            pending = opRenamed;
            renamePending = true;
            break;
        case kActionRenamedNewName:
            if (renamePending) {
                raise(full);
                renamePending = false; // one old name pairs with one new name only
            }
            break;
        default:
            break;
        }
        if (next == 0 || next > batch.size() - offset) {
            return;
        }
        offset += next;
    }
}

std::size_t TChangeBatchWriter::RecordSize(std::size_t nameUnits) {
    return (kRecordHeaderSize + nameUnits * 2 + 3) & ~std::size_t{3};
}

bool TChangeBatchWriter::Append(std::uint32_t action, std::u16string_view name) {
    const std::size_t size = RecordSize(name.size());
    if (size > buffer_.size() - used_) {
        return false;
    }
    if (used_ != 0) {
        WriteU32(buffer_, last_, static_cast<std::uint32_t>(used_ - last_));
    }
    WriteU32(buffer_, used_, 0);
    WriteU32(buffer_, used_ + 4, action);
    WriteU32(buffer_, used_ + 8, static_cast<std::uint32_t>(name.size() * 2));
    std::size_t at = used_ + kRecordHeaderSize;
    for (char16_t unit : name) {
        buffer_[at++] = static_cast<std::uint8_t>(unit);
        buffer_[at++] = static_cast<std::uint8_t>(unit >> 8);
    }
    while (at < used_ + size) {
        buffer_[at++] = 0;
    }
    last_ = used_;
    used_ += size;
    return true;
}

} // namespace sonavire

// ---------------------------------------------------------------------------------------------
// TShellChangeThread

namespace sonavire {

std::shared_ptr<TShellChangeThread> TShellChangeThread::Create(TFileDealMethod callback,
                                                               TPostToMainThread postToMain,
                                                               TChangePortFactory portFactory) {
    return std::shared_ptr<TShellChangeThread>(new TShellChangeThread(
        std::move(callback), std::move(postToMain), std::move(portFactory)));
}

TShellChangeThread::TShellChangeThread(TFileDealMethod callback, TPostToMainThread postToMain,
                                       TChangePortFactory portFactory)
    : Callback(std::move(callback)), postToMain_(std::move(postToMain)),
      portFactory_(portFactory ? std::move(portFactory) : TChangePortFactory(CreateChangePort)) {}

TShellChangeThread::~TShellChangeThread() {
    if (Port) {
        Port->Close();
    }
}

void TShellChangeThread::Configure(const std::string& dir, bool active, std::uint32_t filter,
                                   bool subTree) {
    {
        std::lock_guard lock(Lock);
        SubTree = subTree;
        Filter = filter;
    }
    Directory = IncludeTrailingPathDelimiter(dir);
    Active = active;
    OpenDirectory();
}

bool TShellChangeThread::OpenDirectory() {
    std::shared_ptr<TChangePort> old;
    {
        std::lock_guard lock(Lock);
        old = std::move(Port);
        Port.reset();
    }
    if (old) {
        // The worker may be waiting on the old port: wake it so it picks up the new one.
        old->PostWakeup();
        old->Close();
    }
    auto port = portFactory_();
    lastOpen_ = port->Open(Directory);
    lastOpenError_ = port->ErrorText();
    if (lastOpen_ != TOpenResult::Ok || !port->Bind(reinterpret_cast<std::uintptr_t>(this))) {
        Wake(); // the worker now waits without a port until it is reconfigured or ends
        return false;
    }
    port->SetProblemHandler(
        [weak = weak_from_this(), post = postToMain_](const std::string& text) {
            post([weak, text] {
                const auto self = weak.lock();
                if (self && !self->Terminated() && self->problemHandler_) {
                    self->problemHandler_(text, true);
                }
            });
        });
    bool subTree = false;
    std::uint32_t filter = 0;
    {
        std::lock_guard lock(Lock);
        Buffer.fill(0);
        subTree = SubTree;
        filter = Filter;
    }
    // Read before the worker can see the port: the first read sets the port up.
    const bool reading = port->Read(Buffer, subTree, filter);
    {
        std::lock_guard lock(Lock);
        Port = std::move(port);
    }
    Wake();
    return reading;
}

void TShellChangeThread::Resume() {
    if (started_.exchange(true)) {
        return;
    }
    std::thread([self = shared_from_this()] { self->Execute(); }).detach();
}

void TShellChangeThread::Terminate() {
    terminated_.store(true);
    std::shared_ptr<TChangePort> port;
    {
        std::lock_guard lock(Lock);
        port = Port;
    }
    if (port) {
        port->PostWakeup();
    }
    Wake();
}

void TShellChangeThread::Wake() {
    {
        std::lock_guard lock(wakeMutex_);
        ++wakeCount_;
    }
    wake_.notify_all();
}

void TShellChangeThread::Execute() {
    const auto key = reinterpret_cast<std::uintptr_t>(this);
    std::shared_ptr<TChangePort> port;
    while (!Terminated()) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(wakeMutex_);
            seen = wakeCount_;
        }
        {
            std::lock_guard lock(Lock);
            port = Port;
        }
        if (!port) {
            // No folder is open: sleep until reconfigured or told to end (never spin).
            std::unique_lock lock(wakeMutex_);
            wake_.wait(lock, [&] { return Terminated() || wakeCount_ != seen; });
            continue;
        }
        const TCompletion completion = port->Wait();
        if (completion.Key != key) {
            continue; // a wake-up: look at the settings and the flag again
        }
        Synchronize(*port);
        if (Terminated()) {
            break;
        }
        bool subTree = false;
        std::uint32_t filter = 0;
        {
            std::lock_guard lock(Lock);
            subTree = SubTree;
            filter = Filter;
        }
        // Re-arm the port that completed; if it was replaced meanwhile this fails harmlessly.
        port->Read(Buffer, subTree, filter);
    }
    // Release the folder now: a hand-over still queued may keep this object alive a while.
    {
        std::lock_guard lock(Lock);
        Port.reset();
    }
    if (port) {
        port->PostWakeup();
        port->Close();
    }
}

void TShellChangeThread::Synchronize(TChangePort& port) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(wakeMutex_);
        ticket = handOversDone_ + 1;
    }
    postToMain_([self = shared_from_this()] {
        if (!self->Terminated()) {
            self->HandOver();
        }
        {
            std::lock_guard lock(self->wakeMutex_);
            ++self->handOversDone_;
        }
        self->wake_.notify_all();
    });
    // While the main thread is busy, keep taking in the system's queued changes now and then.
    constexpr auto kCollectInterval = std::chrono::milliseconds(20);
    std::unique_lock lock(wakeMutex_);
    const auto done = [&] { return Terminated() || handOversDone_ >= ticket; };
    while (!wake_.wait_for(lock, kCollectInterval, done)) {
        lock.unlock();
        port.Collect();
        lock.lock();
    }
}

void TShellChangeThread::HandOver() {
    std::array<std::uint8_t, kChangeBatchSize> batch;
    {
        std::lock_guard lock(Lock);
        batch = Buffer;
        Buffer.fill(0);
    }
    DispatchChanges(batch, Directory, Active, Callback);
}

// ---------------------------------------------------------------------------------------------
// TFileSystemWatcher

std::uint32_t NotifyMask(TNotifyFilters filters) {
    std::uint32_t mask = 0;
    for (int f = nfFileNameChange; f <= nfCreationDateChange; ++f) {
        if (filters.Contains(static_cast<TNotifyFilter>(f))) {
            mask |= 1u << f;
        }
    }
    if (filters.Contains(nfSecurityChange)) {
        mask |= kNotifySecurity;
    }
    return mask;
}

TFileSystemWatcher::TFileSystemWatcher(TPostToMainThread postToMain,
                                       TChangePortFactory portFactory)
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
    if (SameText(value, watchedDir_)) {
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
    if (worker_->LastOpenResult() != TOpenResult::Ok && onProblem_) {
        const std::string& error = worker_->LastOpenError();
        onProblem_(error.empty() ? "cannot watch " + watchedDir_ : error, false);
    }
}

void TFileSystemWatcher::StartWorker() {
    if (!onChange_) {
        return;
    }
    // A worker nobody holds would run on unseen: the one running now ends first.
    StopWorker();
    worker_ = TShellChangeThread::Create(onChange_, postToMain_, portFactory_);
    worker_->SetProblemHandler([this](const std::string& text, bool watching) {
        if (onProblem_) {
            onProblem_(text, watching);
        }
    });
    ApplySettings();
    worker_->Resume();
}

void TFileSystemWatcher::StopWorker() {
    if (worker_) {
        worker_->Terminate();
        worker_.reset();
    }
}

} // namespace sonavire
