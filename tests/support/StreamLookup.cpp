#include "StreamLookup.h"

#include "TestSupport.h"

#include <filesystem>

namespace sonavire::test {

TFolderLookup::TFolderLookup(const std::string& folder) {
    for (const auto& item : std::filesystem::directory_iterator(
             std::filesystem::path(std::u8string(folder.begin(), folder.end())))) {
        if (!item.is_regular_file()) {
            continue;
        }
        const std::u8string name = item.path().u8string();
        const TCacheEntry entry = ReadCacheEntry(std::string(name.begin(), name.end()));
        if (entry.IsEntry() && !entry.Url.empty()) {
            entries_.emplace(entry.Url, entry);
        }
    }
}

bool TFolderLookup::Find(const std::string& url, TCacheEntry& entry) {
    ++finds_;
    if (forgotten_.count(url) != 0) {
        return false;
    }
    const auto it = entries_.find(url);
    if (it == entries_.end()) {
        return false;
    }
    entry = it->second;
    return true;
}

void TMemoryLookup::Add(const std::string& url, const std::string& body,
                        const std::string& contentType, TEntryState state,
                        const std::string& contentEncoding) {
    TCacheEntry entry;
    entry.Layout = TEntryLayout::ChromiumSimple;
    entry.State = state;
    entry.Url = url;
    entry.ContentType = contentType;
    entry.ContentEncoding = contentEncoding;
    entry.FilePath = folder_ + "/body" + std::to_string(files_++);
    WriteFile(entry.FilePath, body);
    if (!body.empty()) {
        entry.Body.push_back({0, static_cast<std::int64_t>(body.size()), 0});
    }
    entry.TotalSize = static_cast<std::int64_t>(body.size());
    entries_[url] = entry;
}

bool TMemoryLookup::Find(const std::string& url, TCacheEntry& entry) {
    const auto it = entries_.find(url);
    if (it == entries_.end()) {
        return false;
    }
    entry = it->second;
    return true;
}

} // namespace sonavire::test
