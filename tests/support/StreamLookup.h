// Lookups of stream parts for the stream tests, the fixture tool and the benchmarks: over a
// cache folder (every entry of it, read once) and over bodies written to files by the test.
#pragma once

#include "cache/CacheEntry.h"
#include "stream/ResourceLookup.h"

#include <map>
#include <set>
#include <string>

namespace sonavire::test {

// Every cache entry in a folder (not below it), by URL.
class TFolderLookup : public TResourceLookup {
public:
    explicit TFolderLookup(const std::string& folder);
    bool Find(const std::string& url, TCacheEntry& entry) override;

    const std::map<std::string, TCacheEntry>& Entries() const { return entries_; }
    // Leaves an entry out from now on, as if the browser had not cached it.
    void Forget(const std::string& url) { forgotten_.insert(url); }
    int Finds() const { return finds_; }

private:
    std::map<std::string, TCacheEntry> entries_;
    std::set<std::string> forgotten_;
    int finds_ = 0;
};

// Bodies the test gives, each written to a file of its own in `folder` and handed out as a
// one-span entry (a plain file read as a body), with the response facts given.
class TMemoryLookup : public TResourceLookup {
public:
    explicit TMemoryLookup(std::string folder) : folder_(std::move(folder)) {}
    void Add(const std::string& url, const std::string& body, const std::string& contentType = {},
             TEntryState state = TEntryState::Complete, const std::string& contentEncoding = {});
    bool Find(const std::string& url, TCacheEntry& entry) override;

private:
    std::string folder_;
    std::map<std::string, TCacheEntry> entries_;
    int files_ = 0;
};

} // namespace sonavire::test
