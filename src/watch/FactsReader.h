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

    // How the facts of a file are read (on the reader's thread); empty: ReadMusicFacts.
    using TReadMethod =
        std::function<TMusicFacts(const std::string& path, const std::string& lowerMask)>;

    explicit TFactsReader(TPostToMainThread postToMain, TReadMethod read = {});
    // Cancels what was asked and waits for the thread, which ends after the file it reads.
    ~TFactsReader();
    TFactsReader(const TFactsReader&) = delete;
    TFactsReader& operator=(const TFactsReader&) = delete;

    // Main thread: reads the facts of `path` (plain files by `lowerMask`, as ReadMusicFacts)
    // and hands them to `done` on the main thread. The facts of the files read last are kept
    // (as many as fit kKeptFacts and kKeptBytes) and given again as long as the file has not
    // changed: its size and last write, its folder's last write (a stream's parts are other
    // files there) and, for a locator, its container's stamp. An urgent request (what the user is
    // looking at) goes before all others and replaces an urgent one not yet started; the others are
    // read in the order asked. `done` never runs after Cancel() or destruction.
    // With `anew`, what was kept of the file is read again (its parts may have changed in place).
    void Read(std::string path, std::string lowerMask, bool urgent, TFactsMethod done,
              bool anew = false);
    // Main thread: nothing asked so far is read or handed over any more.
    void Cancel();
    // Main thread: requests not yet handed over.
    std::size_t Waiting() const;

    // The most facts kept, and the most bytes they may take (as far as they can be told).
    static constexpr std::size_t kKeptFacts = 64;
    static constexpr std::size_t kKeptBytes = 64 * 1024 * 1024;

private:
    struct TState;
    static void Work(const std::shared_ptr<TState>& state);
    static void HandOver(const std::shared_ptr<TState>& state);

    std::shared_ptr<TState> state_;
    std::thread worker_;
};

} // namespace sonavire
