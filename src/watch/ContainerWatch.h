// The live side of caches that keep many downloads in one file (Chromium's SQL cache shards, its
// blockfile cache): a new download there is a new row or record in a file that already exists,
// which no file-name change reports. The container files below a watched folder are found on a
// thread of this component's, looked at again whenever their change counters move (checked
// every second while they move, at the cost of one small read each; less often while none does,
// until a change event in a container's folder), and what is new in them is judged there too;
// what is music reaches the main thread to be listed.
#pragma once

#include "util/zepError.h"
#include "watch/CacheJudge.h"
#include "watch/ShellChangeThread.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sonavire {

// How often the container watch looks at its containers: every `quick` while any changes; while
// none does, after waits that double up to `longest` (a browser that maps its index into memory
// writes it without any change event, so looking stays the only way to see those writes). A
// change event in a container's folder brings the quick looks back, the next one at once, though
// no sooner than `quick` (at most a second) after the last, so that a download's stream of
// writes costs no more looks than a changing container does. Portable; used by one thread.
class TLookPace {
public:
    using TClock = std::chrono::steady_clock;

    TLookPace(TClock::duration quick, TClock::duration longest, TClock::time_point now);
    // A look over the containers at `now`: whether any of them changed, and how long the
    // next look may wait at most whatever the pace (a container holding resources still
    // written is looked at again within its own turn).
    void Looked(TClock::time_point now, bool changed,
                TClock::duration atMost = TClock::duration::max());
    // A change event at `now` in a container's folder.
    void Named(TClock::time_point now);
    // When the next look is due.
    TClock::time_point Next() const { return next_; }
    // The wait the pace is at (`quick` while the containers change).
    TClock::duration Wait() const { return wait_; }

private:
    TClock::duration quick_;
    TClock::duration longest_;
    TClock::duration wait_;
    TClock::time_point last_;
    TClock::time_point next_;
};

class TContainerWatch {
public:
    // How many intervals apart the looks get at most while no container changes.
    static constexpr int kLongestWait = 8;

    // Main thread: resources that became music (to be listed as the judge says).
    using TFoundMethod = std::function<void(const std::vector<TEntryJudgement>& found)>;
    // Main thread: a container is held by another program (`held`), or no longer (`!held`).
    using THeldMethod =
        std::function<void(const std::string& path, bool held, const std::string& why)>;
    // Main thread: a container, or a resource in it, could not be read for want of a resource
    // of the system (no file descriptor or memory left: code OutOfResources); it is looked at
    // again later. Told once until a look at that container succeeds again.
    using TShortMethod = std::function<void(const TError& error)>;

    explicit TContainerWatch(TPostToMainThread postToMain);
    // Stops and waits for the thread, which ends after the container it reads.
    ~TContainerWatch();
    TContainerWatch(const TContainerWatch&) = delete;
    TContainerWatch& operator=(const TContainerWatch&) = delete;

    // Main thread: finds the containers below `folder` (what they hold now is what the tree held
    // before: not news, except what the browser is still writing) and watches them, and any
    // added later, until Stop(). `found` and `held` run on the main thread, never after Stop().
    // They are looked at every `interval` while they change, and at most kLongestWait times as
    // far apart while they do not.
    void Start(const std::string& folder, TFoundMethod found, THeldMethod held,
               std::chrono::milliseconds interval = std::chrono::seconds(1));
    // Main thread, before Start: who is told of what could not be read for want of resources.
    void SetOnShortOfResources(TShortMethod shortOfResources) {
        onShort_ = std::move(shortOfResources);
    }
    // Main thread: a file made or moved in while watched; watched when it is a container,
    // everything in it news.
    void Add(const std::string& path);
    // Main thread: a change event named `path` (made, written, renamed or removed); one in a
    // container's folder, or of a container itself, brings the quick looks back.
    void Changed(const std::string& path);
    void Stop();
    bool Running() const { return state_ != nullptr; }

private:
    struct TState;
    static void Work(const std::shared_ptr<TState>& state, std::string folder);
    static void HandOver(const std::shared_ptr<TState>& state);

    TPostToMainThread postToMain_;
    TShortMethod onShort_;
    std::shared_ptr<TState> state_;
    std::thread worker_;
};

} // namespace sonavire
