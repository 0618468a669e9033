// The search for music stored before watching began, run on a thread of its own: the tree is
// walked and each file judged there, and what it finds reaches the main thread in batches, so
// the window goes on answering while a whole cache (or file system) is searched.
#pragma once

#include "watch/ShellChangeThread.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonavire {

// What a finished search saw.
struct TSearchSummary {
    std::vector<std::string> Unreadable; // folders below the searched one that could not be listed
};

class TCacheSearch {
public:
    // Main thread: a batch of paths to list, in the order they were found.
    using TFoundMethod = std::function<void(const std::vector<std::string>& paths)>;
    // Main thread: the search has ended and every batch has been handed over.
    using TDoneMethod = std::function<void(const TSearchSummary& summary)>;

    explicit TCacheSearch(TPostToMainThread postToMain);
    // Cancels a search under way and waits for its thread, which ends within one file.
    ~TCacheSearch();
    TCacheSearch(const TCacheSearch&) = delete;
    TCacheSearch& operator=(const TCacheSearch&) = delete;

    // Main thread: cancels any search under way, then searches `folder` and every folder below
    // it. A file is found when its extension is in `mask` (as FindFiles matches it), or when it
    // is a browser cache entry holding music (by the path that holds its body), whatever its
    // name. `found` and `done` run on the main thread, never after Cancel() or destruction.
    void Start(const std::string& folder, const std::string& mask, TFoundMethod found,
               TDoneMethod done) {
        Start(std::vector<std::string>{folder}, mask, std::move(found), std::move(done));
    }
    // The same for each of `folders` in turn, as one search.
    void Start(std::vector<std::string> folders, const std::string& mask, TFoundMethod found,
               TDoneMethod done);
    // Main thread: nothing more of the search under way is handed over; its thread ends soon.
    void Cancel();
    // Main thread: a search has started and has not yet told its end (nor been cancelled).
    bool Running() const;

private:
    struct TState;
    // The worker: walks the tree, judges the files and queues what it finds.
    static void Search(const std::shared_ptr<TState>& state,
                       const std::vector<std::string>& folders, const std::string& mask);
    // Worker: queues a found path, or (with `summary`) the end of the search, and posts a
    // hand-over when none is waiting.
    static void Queue(const std::shared_ptr<TState>& state, std::string* path,
                      TSearchSummary* summary);
    // Main thread: hands one batch to `found`; posts itself again while more are queued.
    static void HandOver(const std::shared_ptr<TState>& state);

    TPostToMainThread postToMain_;
    std::shared_ptr<TState> state_; // the current search's
    std::thread worker_;
};

} // namespace sonavire
