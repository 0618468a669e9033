// Reading the parts of a stream (segments, initialization segments, keys) from the cache through
// a TResourceLookup: whether the cache holds a part, its bytes with their content coding undone
// and its byte range cut out, small parts as strings, and the AES keys by URL. Internal to the
// stream room.
#pragma once

#include "cache/BodyCopy.h"
#include "stream/AesCbc.h"
#include "stream/ResourceLookup.h"
#include "stream/StreamAssembler.h"
#include "util/zepError.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sonavire {

// Counts what it is given and keeps nothing.
class TCountingSink final : public TByteSink {
public:
    bool Write(const void*, std::size_t size) override {
        Bytes += static_cast<std::int64_t>(size);
        return true;
    }
    std::int64_t Bytes = 0;
};

// Ok: every byte was handed on. Missing: the cache does not hold the part. Stopped: the sink
// refused more. Failed: unreadable or undecodable (the error says which).
enum class TPartStatus { Ok, Missing, Stopped, Failed };

// Whether the entry's body is stored with a content coding.
bool HasCoding(const TCacheEntry& entry);

// Whether the cache holds all of the part; `found` gets its entry when it does.
bool PartPresent(TResourceLookup& lookup, const TStreamPart& part, TCacheEntry* found = nullptr);

// Hands the part's bytes (its content coding undone, its range cut out) to `sink`; `error` says
// why when it cannot (the part as its subject where reading it failed).
TPartStatus ReadPart(TResourceLookup& lookup, const TStreamPart& part, TByteSink& sink,
                     TError& error);
// The same, the error's text alone.
TPartStatus ReadPart(TResourceLookup& lookup, const TStreamPart& part, TByteSink& sink,
                     std::string& error);

// The part's bytes as a string, up to `limit`. False when missing, unreadable or larger.
bool ReadSmallPart(TResourceLookup& lookup, const TStreamPart& part, std::size_t limit,
                   std::string& bytes, std::string& error);

// Keys by URL, read once.
class TKeyStore {
public:
    explicit TKeyStore(TResourceLookup& lookup) : lookup_(lookup) {}
    // The 16-byte key at `url`; null when the cache does not hold one.
    const TAesKey* Get(const std::string& url);

private:
    TResourceLookup& lookup_;
    std::map<std::string, std::optional<TAesKey>> keys_;
};

} // namespace sonavire
