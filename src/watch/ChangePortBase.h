// What both change ports do the same way, whatever the system: the hand-off of records to the
// reader. The port keeps the system's changes as records in its queue (TChangeQueue), which packs
// them into the reader's batches; the reader's buffer is armed by Read() and filled by the
// waiting thread, one batch per read. Wait() hands over a batch, a posted wake-up, or the end of
// a watch that broke (once every record from before it is delivered), and in between steps the
// tree walk (TTreeWalk) and takes in the system's changes. Closing lets go of the reader's buffer
// and releases any waiter.
//
// A port of a system derives from it and does only what the system does: opening and binding the
// folder, starting the system's watch at the first read, taking the system's changes into the
// queue (TakeChanges), interrupting a wait (Kick), and letting the folder go (Release).
//
// Threads: Wait() and Collect() run on the worker, which alone takes the system's changes and
// owns the queue and the walk (the first Read() sets them up before any Wait()). Read(),
// PostWakeup() and Close() may come from any thread; they meet the worker under `mutex_`, which
// is never held while the worker waits for the system.
#pragma once

#include "watch/ChangeBatchWriter.h"
#include "watch/ChangePort.h"
#include "watch/TreeWalk.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace sonavire {

class TChangePortBase : public TChangePort, protected TTreeWalk::THost {
public:
    bool Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) final;
    TCompletion Wait() final;
    void PostWakeup() final;
    void Close() final;
    void Collect() final;

protected:
    // The walk waits while this many records are queued, so that what it finds is handed over
    // in batches as it goes rather than piled up.
    static constexpr std::size_t kWalkPendingLimit = 1024;

    // Makes the walk of the folder `root` (ending in a separator); see TTreeWalk.
    void MakeWalk(std::string root, bool followNewFolders);
    // Completions carry `key` from now on.
    void BindKey(std::uintptr_t key);
    // Under mutex_: the watch broke (the folder went away or can no longer be watched). The
    // records queued before are still delivered; then `problem` is told and Wait() returns the
    // port's last completion, which says it ended.
    void EndWatch(TWatchProblem problem);
    // Under mutex_: the port was closed or its watch broke; nothing more is taken from the system.
    bool Stopped() const { return closed_ || end_.has_value(); }

    // Under mutex_, at the first read, after the walk is configured: starts the system's watch.
    // False when it cannot (the port then ends, having called EndWatch).
    virtual bool StartWatch(bool subTree, std::uint32_t filter) = 0;
    // On the worker: takes the system's changes into the queue. With `wait`, blocks until some
    // come or Kick() is called; without, takes only those the system holds now.
    virtual void TakeChanges(bool wait) = 0;
    // Any thread: makes a blocked TakeChanges(true) return.
    virtual void Kick() = 0;
    // Under mutex_, on Close(): lets the folder go; the system no longer writes to the port.
    virtual void Release() {}
    // On the worker: whether the walk may take a step now (false while the port holds a change
    // it has not queued yet, which the walk must not run ahead of).
    virtual bool MayWalk() const { return true; }

    // TTreeWalk::THost: a problem the walk met is told as the port's.
    void WalkProblem(const TWatchProblem& problem) override { ReportProblem(problem); }

    std::mutex mutex_;
    // Worker-side (see the threads above).
    TChangeQueue queue_;
    std::unique_ptr<TTreeWalk> walk_;

private:
    // Shared with other threads, under mutex_.
    bool closed_ = false;
    bool configured_ = false; // the first read fixed what is watched
    bool armed_ = false;      // the reader's read is outstanding: buffer_ is to be filled
    std::span<std::uint8_t> buffer_;
    unsigned wakeups_ = 0;
    std::uintptr_t key_ = 0;
    std::optional<TWatchProblem> end_; // the watch broke: the port is ending
};

} // namespace sonavire
