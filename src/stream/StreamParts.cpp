#include "stream/StreamParts.h"

#include "cache/BodyReader.h"
#include "cache/HttpHeaders.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace sonavire {
namespace {

constexpr std::size_t kReadBlock = 256 * 1024;

// Passes on bytes [offset, offset + length) of what it is given (length -1: to the end).
class TWindowSink final : public TByteSink {
public:
    TWindowSink(TByteSink& out, std::int64_t offset, std::int64_t length)
        : out_(out), skip_(offset), left_(length) {}
    bool Write(const void* data, std::size_t size) override {
        auto* bytes = static_cast<const unsigned char*>(data);
        if (skip_ > 0) {
            const auto drop = static_cast<std::size_t>(
                std::min<std::int64_t>(skip_, static_cast<std::int64_t>(size)));
            skip_ -= static_cast<std::int64_t>(drop);
            bytes += drop;
            size -= drop;
        }
        if (size == 0) {
            return true;
        }
        if (left_ >= 0) {
            const auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(left_, static_cast<std::int64_t>(size)));
            left_ -= static_cast<std::int64_t>(take);
            if (!out_.Write(bytes, take)) {
                outStopped_ = true;
                return false;
            }
            return left_ > 0;
        }
        if (!out_.Write(bytes, size)) {
            outStopped_ = true;
            return false;
        }
        return true;
    }
    bool Filled() const { return left_ == 0; }
    bool OutStopped() const { return outStopped_; }

private:
    TByteSink& out_;
    std::int64_t skip_;
    std::int64_t left_;
    bool outStopped_ = false;
};

} // namespace

bool HasCoding(const TCacheEntry& entry) {
    return !ContentCodings(entry.ContentEncoding).empty();
}

// Whether the cache holds all of the part.
bool PartPresent(TResourceLookup& lookup, const TStreamPart& part, TCacheEntry* found) {
    TCacheEntry entry;
    if (part.Url.empty() || !lookup.Find(part.Url, entry)) {
        return false;
    }
    bool present;
    if (HasCoding(entry)) {
        present = entry.State == TEntryState::Complete && CanDecode(entry.ContentEncoding);
    } else if (part.Range.Whole()) {
        present = entry.State == TEntryState::Complete;
    } else {
        present = entry.ContiguousSize() >= part.Range.Offset + part.Range.Length;
    }
    if (present && found != nullptr) {
        *found = std::move(entry);
    }
    return present;
}

// Hands the part's bytes (its content coding undone, its range cut out) to `sink`.
TPartStatus ReadPart(TResourceLookup& lookup, const TStreamPart& part, TByteSink& sink,
                     TError& error) {
    TCacheEntry entry;
    if (!PartPresent(lookup, part, &entry)) {
        error = ReaderError(TErrorCode::NotFound, "not in the cache: " + part.Url);
        return TPartStatus::Missing;
    }
    TBodyReader reader;
    if (!reader.Open(entry)) {
        error = MakeError(TErrorCode::Io, TErrorStep::Read, part.Url, reader.ErrorText());
        return TPartStatus::Failed;
    }
    if (HasCoding(entry)) {
        TWindowSink window(sink, part.Range.Whole() ? 0 : part.Range.Offset, part.Range.Length);
        const TCopyResult copy = CopyBody(reader, entry.ContentEncoding, window);
        if (window.OutStopped()) {
            return TPartStatus::Stopped;
        }
        if (copy.Status == TCopyStatus::Complete ||
            (copy.Status == TCopyStatus::Stopped && window.Filled())) {
            if (!part.Range.Whole() && !window.Filled()) {
                error = ReaderError(TErrorCode::Other, "the decoded body of " + part.Url +
                                                           " ends before the range does");
                return TPartStatus::Failed;
            }
            return TPartStatus::Ok;
        }
        error =
            ReaderError(copy.Error.Code, "cannot decode " + part.Url + ": " + copy.Error.Text());
        return TPartStatus::Failed;
    }
    const std::int64_t begin = part.Range.Whole() ? 0 : part.Range.Offset;
    const std::int64_t end = part.Range.Whole() ? reader.Size() : begin + part.Range.Length;
    // One block for all the parts of a join (thread-local: the room keeps no other state),
    // not zeroed: each read fills what it hands on.
    thread_local std::unique_ptr<unsigned char[]> block;
    if (block == nullptr) {
        block.reset(new unsigned char[kReadBlock]);
    }
    for (std::int64_t at = begin; at < end;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(end - at, static_cast<std::int64_t>(kReadBlock)));
        const std::int64_t got = reader.ReadAt(at, block.get(), want);
        if (got <= 0) {
            error = MakeError(TErrorCode::Io, TErrorStep::Read, part.Url,
                              got < 0 ? reader.ErrorText() : "the file is shorter than its entry");
            return TPartStatus::Failed;
        }
        at += got;
        if (!sink.Write(block.get(), static_cast<std::size_t>(got))) {
            return at >= end ? TPartStatus::Ok : TPartStatus::Stopped;
        }
    }
    return TPartStatus::Ok;
}

TPartStatus ReadPart(TResourceLookup& lookup, const TStreamPart& part, TByteSink& sink,
                     std::string& error) {
    TError why;
    const TPartStatus status = ReadPart(lookup, part, sink, why);
    if (why) {
        error = why.Text();
    }
    return status;
}

// The part's bytes as a string, up to `limit`. False when missing, unreadable or larger.
bool ReadSmallPart(TResourceLookup& lookup, const TStreamPart& part, std::size_t limit,
                   std::string& bytes, std::string& error) {
    bytes.clear();
    TStringSink sink(bytes, limit + 1);
    const TPartStatus status = ReadPart(lookup, part, sink, error);
    if (status == TPartStatus::Ok && bytes.size() <= limit) {
        return true;
    }
    if (status == TPartStatus::Ok || (status == TPartStatus::Stopped && bytes.size() > limit)) {
        error = part.Url + " is larger than " + std::to_string(limit) + " bytes";
    }
    bytes.clear();
    return false;
}

const TAesKey* TKeyStore::Get(const std::string& url) {
    auto it = keys_.find(url);
    if (it == keys_.end()) {
        std::optional<TAesKey> key;
        std::string bytes, error;
        if (ReadSmallPart(lookup_, {url, {}, true}, 16, bytes, error) && bytes.size() == 16) {
            key.emplace();
            std::memcpy(key->data(), bytes.data(), 16);
        }
        it = keys_.emplace(url, key).first;
    }
    return it->second ? &*it->second : nullptr;
}

} // namespace sonavire
