// The cache the stream fuzz targets describe against: a few made-up parts under the URLs the
// fuzzers' dictionaries name (segments "s0.ts"..., "0.aac", "init.mp4", a key "k"), each in
// a file of its own, so that slot choice, key look-ups, probes and joins all run.
#pragma once

#include "cache/BodyCopy.h"
#include "stream/ResourceLookup.h"

#include <map>
#include <string>
#include <vector>

namespace sonavire::fuzz {

class TStreamFuzzLookup final : public TResourceLookup {
public:
    TStreamFuzzLookup();
    ~TStreamFuzzLookup() override;
    bool Find(const std::string& url, TCacheEntry& entry) override;

    // Playlists made for one input: `body` cached under each of `urls` (one file for all), in
    // place of those of the input before.
    void Compose(const std::string& body, const std::vector<std::string>& urls);
    // The bytes of every made-up part (not the composed playlists): what a join may draw on.
    std::int64_t PartBytes() const { return partBytes_; }

private:
    std::string folder_;
    std::map<std::string, TCacheEntry> entries_;
    std::map<std::string, TCacheEntry> composed_;
    std::int64_t partBytes_ = 0;
};

TStreamFuzzLookup& StreamFuzzLookup();

class TCountingSink final : public TByteSink {
public:
    bool Write(const void*, std::size_t size) override {
        Total += static_cast<std::int64_t>(size);
        return true;
    }
    std::int64_t Total = 0;
};

} // namespace sonavire::fuzz
