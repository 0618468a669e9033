// The cache the stream fuzz targets describe against: a few made-up parts under the URLs the
// fuzzers' dictionaries name (segments "s0.ts"..., "0.aac", "init.mp4", a key "k"), each in
// a file of its own, so that slot choice, key look-ups, probes and joins all run.
#pragma once

#include "cache/BodyCopy.h"
#include "stream/ResourceLookup.h"

#include <map>
#include <string>

namespace sonavire::fuzz {

class TStreamFuzzLookup final : public TResourceLookup {
public:
    TStreamFuzzLookup();
    ~TStreamFuzzLookup() override;
    bool Find(const std::string& url, TCacheEntry& entry) override;

private:
    std::string folder_;
    std::map<std::string, TCacheEntry> entries_;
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
