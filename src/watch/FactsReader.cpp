#include "watch/FactsReader.h"

#include "cache/CacheEntry.h"
#include "util/zepFile.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace sonavire {
namespace {

// The most facts one hand-over gives the main thread, so that the events waiting meanwhile
// (the user's among them) run between two batches.
constexpr std::size_t kBatchLimit = 200;

struct TRequest {
    std::string Path;
    std::string LowerMask;
    TFactsReader::TFactsMethod Done;
    std::uint64_t Generation = 0;
    bool Anew = false; // what was kept of the file is not given
};

struct TResult {
    TRequest Request;
    TMusicFacts Facts;
};

// What changes when the facts of `path` may have changed: the size and last write of the file
// that holds it, the last write of its folder (a stream's parts are other entries there, and a
// new entry changes the folder) and, for a locator, its container's stamp. Empty when that
// cannot be told: such facts are not kept.
std::string ChangeKey(const std::string& path) {
    std::string file = path;
    std::string container, id;
    const bool located = !RegularFileExists(path) && SplitLocator(path, container, id);
    if (located) {
        file = container;
    }
    std::error_code error;
    const std::filesystem::path name(std::u8string(file.begin(), file.end()));
    const std::uintmax_t size = std::filesystem::file_size(name, error);
    if (error) {
        return {};
    }
    const auto written = std::filesystem::last_write_time(name, error);
    if (error) {
        return {};
    }
    const auto folderWritten = std::filesystem::last_write_time(name.parent_path(), error);
    if (error) {
        return {};
    }
    std::string key = std::to_string(size) + ':' +
                      std::to_string(written.time_since_epoch().count()) + ':' +
                      std::to_string(folderWritten.time_since_epoch().count());
    if (located) {
        const TContainerStamp stamp = ReadContainerStamp(file);
        if (stamp.State != TContainerStamp::Readable) {
            return {};
        }
        key += ':' + stamp.Stamp;
    }
    return key;
}

// About the bytes the facts take: a stream's description is most of them.
std::size_t FactsBytes(const TMusicFacts& facts) {
    std::size_t bytes = sizeof facts + facts.Entry.Url.capacity() +
                        facts.Entry.Body.capacity() * sizeof(TBodySpan) +
                        facts.Entry.Checks.capacity() * sizeof(TBodyCheck) +
                        facts.Tags.Title.capacity() + facts.Tags.Artist.capacity() +
                        facts.Tags.Album.capacity() + facts.Stream.Note.capacity();
    const TStreamDescription& stream = facts.Stream;
    bytes += stream.Segments.capacity() * sizeof(TStreamSegment);
    for (const TStreamSegment& segment : stream.Segments) {
        bytes += segment.Url.capacity() + segment.KeyUrl.capacity();
    }
    bytes += stream.Inits.capacity() * sizeof(TStreamPart);
    for (const TStreamPart& init : stream.Inits) {
        bytes += init.Url.capacity();
    }
    bytes += stream.Tracks.capacity() * sizeof(TStreamTrack);
    for (const TStreamTrack& track : stream.Tracks) {
        bytes += track.PlaylistUrl.capacity() + track.Codecs.capacity();
    }
    bytes += stream.MemberUrls.capacity() * sizeof(std::string);
    for (const std::string& url : stream.MemberUrls) {
        bytes += url.capacity();
    }
    return bytes;
}

// The facts read last, the newest first; the reader's thread alone uses them.
class TKeptFacts {
public:
    // The facts kept of `path` read by `lowerMask`, if `key` still says they hold.
    const TMusicFacts* Find(const std::string& path, const std::string& lowerMask,
                            const std::string& key) {
        const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const TKept& k) {
            return k.Path == path && k.LowerMask == lowerMask;
        });
        if (it == kept_.end()) {
            return nullptr;
        }
        if (key.empty() || it->Key != key) {
            Drop(it);
            return nullptr;
        }
        kept_.splice(kept_.begin(), kept_, it);
        return &kept_.front().Facts;
    }

    void Keep(const std::string& path, const std::string& lowerMask, const std::string& key,
              const TMusicFacts& facts) {
        const std::size_t bytes = FactsBytes(facts);
        if (key.empty() || bytes > TFactsReader::kKeptBytes) {
            return;
        }
        while (!kept_.empty() && (kept_.size() >= TFactsReader::kKeptFacts ||
                                  bytes_ + bytes > TFactsReader::kKeptBytes)) {
            Drop(std::prev(kept_.end()));
        }
        kept_.push_front({path, lowerMask, key, facts, bytes});
        bytes_ += bytes;
    }

private:
    struct TKept {
        std::string Path, LowerMask, Key;
        TMusicFacts Facts;
        std::size_t Bytes = 0;
    };
    void Drop(std::list<TKept>::iterator it) {
        bytes_ -= it->Bytes;
        kept_.erase(it);
    }

    std::list<TKept> kept_;
    std::size_t bytes_ = 0;
};

} // namespace

struct TFactsReader::TState {
    std::mutex Lock;
    std::condition_variable Wake;
    std::optional<TRequest> Urgent;
    std::deque<TRequest> Queue;
    std::deque<TResult> Results;
    std::uint64_t Generation = 0; // requests of older generations are dropped
    bool HandOverQueued = false;
    bool Stopping = false;
    std::size_t Asked = 0; // main thread: asked and not yet handed over (or dropped)
    TPostToMainThread PostToMain;
    TReadMethod ReadFacts;
    TKeptFacts Kept; // the reader's thread only
};

TFactsReader::TFactsReader(TPostToMainThread postToMain, TReadMethod read)
    : state_(std::make_shared<TState>()) {
    state_->PostToMain = std::move(postToMain);
    state_->ReadFacts = read ? std::move(read) : TReadMethod(ReadMusicFacts);
}

TFactsReader::~TFactsReader() {
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        state_->Stopping = true;
        ++state_->Generation;
        state_->Urgent.reset();
        state_->Queue.clear();
    }
    state_->Wake.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void TFactsReader::Read(std::string path, std::string lowerMask, bool urgent, TFactsMethod done,
                        bool anew) {
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        TRequest request{std::move(path), std::move(lowerMask), std::move(done), state_->Generation,
                         anew};
        if (urgent) {
            state_->Asked -= state_->Urgent ? 1 : 0;
            state_->Urgent = std::move(request);
        } else {
            state_->Queue.push_back(std::move(request));
        }
        ++state_->Asked;
    }
    if (!worker_.joinable()) {
        worker_ = std::thread(&TFactsReader::Work, state_);
    }
    state_->Wake.notify_one();
}

void TFactsReader::Cancel() {
    const std::lock_guard<std::mutex> lock(state_->Lock);
    ++state_->Generation;
    state_->Urgent.reset();
    state_->Queue.clear();
    state_->Results.clear();
    state_->Asked = 0;
}

std::size_t TFactsReader::Waiting() const {
    const std::lock_guard<std::mutex> lock(state_->Lock);
    return state_->Asked;
}

void TFactsReader::Work(const std::shared_ptr<TState>& state) {
    for (;;) {
        TRequest request;
        {
            std::unique_lock<std::mutex> lock(state->Lock);
            state->Wake.wait(
                lock, [&] { return state->Stopping || state->Urgent || !state->Queue.empty(); });
            if (state->Stopping) {
                return;
            }
            if (state->Urgent) {
                request = std::move(*state->Urgent);
                state->Urgent.reset();
            } else {
                request = std::move(state->Queue.front());
                state->Queue.pop_front();
            }
        }
        const std::string key = ChangeKey(request.Path);
        TMusicFacts facts;
        if (const TMusicFacts* kept =
                state->Kept.Find(request.Path, request.LowerMask, request.Anew ? "" : key)) {
            facts = *kept;
        } else {
            facts = state->ReadFacts(request.Path, request.LowerMask);
            state->Kept.Keep(request.Path, request.LowerMask, key, facts);
        }
        bool post = false;
        {
            const std::lock_guard<std::mutex> lock(state->Lock);
            if (request.Generation != state->Generation) {
                continue; // cancelled meanwhile
            }
            state->Results.push_back({std::move(request), std::move(facts)});
            post = !state->HandOverQueued;
            state->HandOverQueued = true;
        }
        if (post) {
            state->PostToMain([state] { HandOver(state); });
        }
    }
}

void TFactsReader::HandOver(const std::shared_ptr<TState>& state) {
    std::vector<TResult> batch;
    bool more = false;
    {
        const std::lock_guard<std::mutex> lock(state->Lock);
        while (!state->Results.empty() && batch.size() < kBatchLimit) {
            batch.push_back(std::move(state->Results.front()));
            state->Results.pop_front();
        }
        more = !state->Results.empty();
        state->HandOverQueued = more; // still queued while more wait: the worker posts no more
        state->Asked -= std::min(state->Asked, batch.size());
    }
    if (more) {
        // Posted again rather than looped here, so that the events waiting meanwhile run first.
        state->PostToMain([state] { HandOver(state); });
    }
    for (TResult& result : batch) {
        // The generation changes on this thread only (Cancel, destruction), also from within a
        // call made here.
        if (result.Request.Generation == state->Generation && result.Request.Done) {
            result.Request.Done(result.Request.Path, result.Facts);
        }
    }
}

} // namespace sonavire
