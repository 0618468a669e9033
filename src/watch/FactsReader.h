// Music facts read on a thread of their own: a body may be slow to read (a large or damaged
// cache entry), so the window asks here and goes on answering, and the facts reach its thread
// when they are read.
#pragma once

#include "inspect/MusicFacts.h"
#include "watch/ShellChangeThread.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sonavire {

class TFactsReader {
public:
    // Main thread: the facts of one file, as ReadMusicFacts gives them.
    using TFactsMethod = std::function<void(const std::string& path, const TMusicFacts& facts)>;

    explicit TFactsReader(TPostToMainThread postToMain);
    // Cancels what was asked and waits for the thread, which ends after the file it reads.
    ~TFactsReader();
    TFactsReader(const TFactsReader&) = delete;
    TFactsReader& operator=(const TFactsReader&) = delete;

    // Main thread: reads the facts of `path` (plain files by `lowerMask`, as ReadMusicFacts)
    // and hands them to `done` on the main thread. An urgent request (what the user is looking
    // at) goes before all others and replaces an urgent one not yet started; the others are
    // read in the order asked. `done` never runs after Cancel() or destruction.
    void Read(std::string path, std::string lowerMask, bool urgent, TFactsMethod done);
    // Main thread: nothing asked so far is read or handed over any more.
    void Cancel();
    // Main thread: requests not yet handed over.
    std::size_t Waiting() const;

private:
    struct TState;
    static void Work(const std::shared_ptr<TState>& state);
    static void HandOver(const std::shared_ptr<TState>& state);

    std::shared_ptr<TState> state_;
    std::thread worker_;
};

} // namespace sonavire
